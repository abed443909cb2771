// The service manager's control channel: one JSON object per line on a Unix socket in root's directory,
// one request per connection. The daemon knows each caller by the socket's peer credentials and, for a
// bundle's requests, by the program its process ran when it connected, unless that process is traced, open
// to the other processes of its user (base/process_hold.hpp), started with a variable that loads code or
// TOLM_DEBUGGABLE, or runs code mapped from elsewhere than its program and the system's libraries
// (base/peer_check.hpp) when it connected or when its request comes; it greets the connection with
// {"nonce": text} once it has looked, and serves only a request that carries that nonce and was sent by
// that very process (so not what a process wrote before it became a bundle's program); a process in pid or
// user namespaces other than the daemon's, where it may name any of their processes as the sender, is served
// nothing. Requests:
//   {"verb": "status"|"register"|"unregister", "kind": "daemon"|"agent", "plist": name}  (from a bundle's
//       program; answers "status", or "error" {"domain", "code", "description"})
//   {"verb": "print", "target": "system/<label>"|"gui/<uid>/<label>"}  (answers "exit" and "output")
//   {"verb": "kickstart", "target": ..., "kill": bool} (root, or a user for the agents of gui/<own uid>),
//   {"verb": "approve", "target": "system/<label>"} (root)
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace tolm::launchd {

inline constexpr const char* kControlSocket = "/run/tolm/launchd";

// One request on the control socket; the error says why no answer came.
base::Result<nlohmann::json, std::string> request(
    const nlohmann::json& message, std::chrono::milliseconds timeout = std::chrono::seconds(10),
    const std::filesystem::path& socket = kControlSocket);

// Whether a service manager runs: its control socket is a root-owned socket in a root-owned directory.
bool manager_available(const std::filesystem::path& socket = kControlSocket);

// One line, read or written within the deadline (the daemon's side and the client's).
base::Result<std::string, std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline);
base::Result<void, std::string> write_line(int fd, const std::string& line,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace tolm::launchd
