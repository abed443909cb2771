/*
 * Takes a client connection from its first bytes to the start of relaying in one coroutine.
 * serve() may first collect bytes through first_bytes(), which also yields a sniffed host name,
 * then routes, dials and hands over to the relay. Bytes read while sniffing are gone from the
 * client's socket, so they travel on to open_remote(). expired() interrupts only the sniffing
 * wait, and sniff_expired_ tells that interruption from a real socket failure.
 */
#include "platform/proxy-core/session/tun_session.hpp"

#include <arpa/inet.h>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/proto/sniff.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {
namespace {

// A ClientHello with a large key share fits comfortably; a request head that does not name its host in
// this much is not worth waiting for.
constexpr std::size_t kMaxSniffBytes = 16384;
constexpr std::size_t kSniffStep = 4096;

Address address_of(const std::string& literal) {
    Address a;
    if (inet_pton(AF_INET, literal.c_str(), a.bytes.data()) != 1) {
        a.v6 = true;
        inet_pton(AF_INET6, literal.c_str(), a.bytes.data());
    }
    return a;
}

}  // namespace

TunTcpSession::TunTcpSession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& source,
                             proto::Target destination, SessionEnv& env, const std::string& inbound,
                             std::uint64_t id, TunSniffing sniffing, std::function<void()> on_end)
    : RelaySession(std::move(client), source, env, inbound, id),
      destination_(std::move(destination)),
      sniffing_(sniffing),
      on_end_(std::move(on_end)) {}

TunTcpSession::~TunTcpSession() {
    if (on_end_)
        on_end_();
}

// `self` lives in this coroutine's frame, which keeps the session alive until serve() is done.
asio::awaitable<void> TunTcpSession::run(std::shared_ptr<TunTcpSession> self) {
    co_await self->serve();
}

// The sniff time is up: the wait for the client's bytes is cancelled and the session goes on without a name.
void TunTcpSession::expired() {
    // Set before the cancel, so the resumed wait finds it and ends sniffing instead of rethrowing.
    sniff_expired_ = true;
    asio::error_code ec;
    client_->socket().cancel(ec);
}

// Dereferences sniffing_.first_bytes, so call it only when sniffing_.enabled() holds.
asio::awaitable<std::vector<std::uint8_t>> TunTcpSession::first_bytes(std::string& domain) {
    std::vector<std::uint8_t> buf;
    DeadlineScope waiting(*sniffing_.first_bytes, *this);
    while (buf.size() < kMaxSniffBytes) {
        if (client_->drained()) {
            try {
                co_await client_->wait_readable();
            } catch (const asio::system_error&) {
                if (sniff_expired_)
                    break;
                throw;
            }
        }
        const std::size_t had = buf.size();
        buf.resize(had + kSniffStep);
        std::ptrdiff_t n = client_->read_now(std::span(buf.data() + had, kSniffStep));
        // Trims to what arrived: with 100 bytes held, a read of 517 leaves 617, and -1 leaves 100.
        buf.resize(had + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
        if (n == 0)
            break;
        if (n < 0)
            continue;
        auto sniffed = proto::sniff::any(buf, sniffing_.http, sniffing_.tls);
        // The next round parses the whole buffer again from its start.
        if (sniffed.status == proto::ParseStatus::NeedMore)
            continue;
        domain = std::move(sniffed.domain);
        break;
    }
    co_return buf;
}

asio::awaitable<void> TunTcpSession::serve() {
    try {
        std::string domain;
        std::vector<std::uint8_t> early;
        if (sniffing_.enabled())
            early = co_await first_bytes(domain);
        // The destination stays the address the client chose; a sniffed name only routes.
        Decision d = domain.empty() ? env_.router.route(destination_)
                                    : env_.router.route_resolved(proto::Target{domain, destination_.port},
                                                                 {address_of(destination_.host)}, 0);
        remote_ = co_await open_remote(destination_, std::move(d), early, domain);
    } catch (const std::exception& e) {
        log::debug("inbound/{} connection {}: {}", inbound_name(), id, e.what());
    }
    // An exception above skips the assignment, leaving remote_ empty and the client to be closed
    // here.
    if (remote_)
        start_relay();
    else
        close();
}

}  // namespace tolm::proxycore
