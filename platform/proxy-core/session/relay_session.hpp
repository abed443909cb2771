// What every client connection of the core does once it knows where it goes, whichever inbound accepted it:
// dial the routed outbound, list itself with the tracker, relay both directions until both are done, and
// close on request. The inbounds' sessions derive from it and add their own handshakes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/deadlines.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {

class Router;
struct Decision;

struct SessionEnv {
    const Router& router;
    Tracker& tracker;
    std::string inbound;            // "mixed/mixed-in"
    Deadlines& handshakes;          // from the first byte until the request has been read
    Deadlines& dials;               // outbound connections
    std::size_t live_sessions = 0;  // touched on the io thread only
    std::function<void()> on_idle;  // called on the io thread when the last session ends
    std::uint64_t last_id = 0;      // of the last connection accepted by any inbound
};

class RelaySession : public std::enable_shared_from_this<RelaySession>,
                     protected Deadlines::Entry,
                     protected TrackedConnection,
                     private RelayOwner {
  public:
    // Closes both sides; the relays then end on their own. Call on the io thread.
    void close();

  protected:
    // `client` is non-blocking at the system level; `source` is where it came from; `inbound` names the
    // inbound in logs and in the Clash API, and outlives the session.
    RelaySession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& source, SessionEnv& env,
                 const std::string& inbound, std::uint64_t id);
    ~RelaySession();

    // Dials the outbound `decision` chose for `target` (after the lookup a "resolve" rule asks for, where
    // the route stopped at one) and lists the connection under `shown_host` (the target's host when empty);
    // null (after logging why) when the route rejects or the dial fails.
    asio::awaitable<std::unique_ptr<Stream>> open_remote(const proto::Target& target, Decision decision,
                                                         std::span<const std::uint8_t> early,
                                                         const std::string& shown_host = {});
    // Relays between client_ and remote_ until both directions are done, on callbacks that keep the
    // session alive: the caller's coroutine may end right after.
    void start_relay();
    const std::string& inbound_name() const { return *inbound; }

    std::unique_ptr<TcpStream> client_;
    std::unique_ptr<Stream> remote_;
    SessionEnv& env_;

  private:
    void close_connection() override;
    void resume(bool upstream, const asio::error_code& ec) override;
    // Moves what one direction can without waiting, then arms the wait it needs.
    void pump(bool upstream);
    // One direction has ended: half-close the other side while the other direction still runs.
    void direction_done(bool upstream);

    bool up_done_ = false;
    bool down_done_ = false;
};

}  // namespace tolm::proxycore
