// The Unix sockets that stand in for XPC connections: where a mach service listens, who is on the other end,
// and one framed message read or written within a deadline. Used by the application's client and by the
// helper's side alike. Blocking calls; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tun/xpc/message.hpp"

namespace tolm::tun::xpc {

// Root's directory of service sockets (root-owned, 0755).
inline constexpr const char* kSocketDirectory = "/run/tolm";

// /run/tolm/<mach_service>.
std::filesystem::path service_socket(std::string_view mach_service);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The process on the other end of a connected Unix socket (for a connection to a listener: the process that
// made the listener).
std::optional<PeerCredentials> peer_credentials(int fd);

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadStatus {
    Message,    // one whole message
    Closed,     // the peer ended the connection before a message began
    Truncated,  // the peer ended it in the middle of one
    TimedOut,
    Malformed,  // a frame too long, or bytes that are no message
    Failed,     // the system refused the read
};

struct ReadResult {
    ReadStatus status = ReadStatus::Failed;
    Dictionary message;
    std::string error;  // Malformed and Failed
    // The process that sent every byte of the message, where the socket passes credentials (SO_PASSCRED);
    // 0 when that cannot be told (no credentials, or bytes from more than one process).
    pid_t sender = 0;
};

// Reads one message; waits at most until the deadline.
ReadResult read_message(int fd, Deadline deadline);
// Writes one message within the deadline; the error is the reason.
base::Result<void, std::string> write_message(int fd, const Dictionary& message, Deadline deadline);

}  // namespace tolm::tun::xpc
