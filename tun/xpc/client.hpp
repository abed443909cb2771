// The application's side of the channel to the privileged helper: one request is one new connection to the
// helper's socket, one message, a bounded wait for the reply and the end of the connection; the presence
// lease is a connection left open for as long as its Lease lives. Before anything is sent the other end must
// be root's: the socket a root-owned file in a directory only root can write, and the peer of the connection
// root; and the request goes out only after the helper's greeting, carrying the nonce it gave (message.hpp).
// A connection the helper ends before its greeting was refused: the error is Connect ("Connection invalid").
// Blocking calls; any thread, never the UI's. Log target "tolm_tun::xpc".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/guard.hpp"
#include "base/result.hpp"
#include "tun/xpc/message.hpp"

namespace tolm::tun::xpc {

// What a successful start hands back.
struct StartReply {
    std::uint32_t pid = 0;
    std::string clash_addr;
    std::string clash_secret;
    std::string since;
    bool dns_applied = false;
    std::optional<std::string> dns_reason;
};

struct StatusReply {
    bool running = false;
    std::optional<std::uint32_t> pid;  // only while running, and only above 0
    std::optional<std::string> clash_addr;
    std::optional<std::string> clash_secret;
    std::optional<std::string> since;
    bool dns_applied = false;
    std::optional<std::string> dns_reason;
    std::optional<std::string> helper_build;
    std::optional<std::string> helper_version;
};

enum class ReplyKind { Start, Stop, Restart, Leased, Done, Status };

struct Reply {
    ReplyKind kind = ReplyKind::Done;
    StartReply start;    // kind Start
    StatusReply status;  // kind Status
};

enum class XpcErrorKind { Connect, Remote, Protocol, Interrupted, Timeout };

struct XpcError {
    XpcErrorKind kind = XpcErrorKind::Connect;
    std::string text;     // Connect, Protocol, Interrupted
    std::string code;     // Remote: the helper's code, "unknown" when it sent none
    std::string message;  // Remote: the helper's message
    std::string display() const;
};

// What arrived in place of a reply: a message, the connection's end ("interrupted": it broke after the
// request went out; otherwise it never worked), or bytes that are no message.
struct ConnectionEvent {
    bool interrupted = false;
    std::string description;
};
struct Unreadable {
    std::string description;
};
using Received = std::variant<Dictionary, ConnectionEvent, Unreadable>;

// Decodes what arrived for `method`.
base::Result<Reply, XpcError> parse_reply(std::string_view method, const Received& received);

struct Answer {
    Reply reply;
    std::uint32_t peer_pid = 0;  // 0 when the system tells none
};

// One request to the helper's mach service (its socket under /run/tolm).
base::Result<Answer, XpcError> call_with_timeout_peer(std::string_view mach_service, std::string_view method,
                                                      const std::optional<Bytes>& config,
                                                      std::chrono::milliseconds timeout);
// The same on a socket at `socket`.
base::Result<Answer, XpcError> call_socket(const std::filesystem::path& socket, std::string_view method,
                                           const std::optional<Bytes>& config,
                                           std::chrono::milliseconds timeout);

// The open presence lease; dropping it ends the lease. Movable, one owner; an empty one holds nothing.
class Lease {
  public:
    Lease() = default;
    explicit Lease(base::UniqueFd connection) : connection_(std::move(connection)) {}
    bool held() const { return connection_.valid(); }

  private:
    base::UniqueFd connection_;
};

base::Result<Lease, XpcError> open_lease(std::string_view mach_service, std::chrono::milliseconds timeout);
base::Result<Lease, XpcError> open_lease_socket(const std::filesystem::path& socket,
                                                std::chrono::milliseconds timeout);

}  // namespace tolm::tun::xpc
