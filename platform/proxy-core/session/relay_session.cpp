#include "platform/proxy-core/session/relay_session.hpp"

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/session/outbound.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {

RelaySession::RelaySession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& source,
                           SessionEnv& env, const std::string& inbound_name, std::uint64_t id)
    : client_(std::make_unique<TcpStream>(std::move(client), false)), env_(env) {
    ++env_.live_sessions;
    this->id = id;
    inbound = &inbound_name;
    this->source = source;
}

RelaySession::~RelaySession() {
    env_.tracker.remove(*this);
    if (--env_.live_sessions == 0 && env_.on_idle)
        env_.on_idle();
}

void RelaySession::close() {
    client_->close();
    if (remote_)
        remote_->close();
}

void RelaySession::close_connection() {
    close();
}

asio::awaitable<std::unique_ptr<Stream>> RelaySession::open_remote(const proto::Target& target, Decision d,
                                                                   std::span<const std::uint8_t> early,
                                                                   const std::string& shown_host) {
    if (d.lookup_from)
        d = co_await route_after_lookup(env_.router, target, std::move(d));
    // Only for the log: most connections format nothing.
    auto shown = [&] {
        return shown_host.empty() ? target.to_string() : proto::Target{shown_host, target.port}.to_string();
    };
    if (d.outbound == nullptr) {
        log::info("inbound/{} connection to {} rejected by {}", *inbound, shown(), d.rule);
        co_return nullptr;
    }
    const Outbound* leaf_outbound = d.outbound->leaf();
    try {
        auto stream = co_await d.outbound->dial(env_.dials, target, early);
        if (log::enabled(log::Level::Info))
            log::info("inbound/{} connection to {} via outbound/{}[{}]", *inbound, shown(),
                      leaf_outbound->type(), leaf_outbound->tag());
        host = shown_host.empty() ? target.host : shown_host;
        port = target.port;
        leaf = &leaf_outbound->tag();
        chain = leaf_outbound != d.outbound ? &d.outbound->tag() : nullptr;
        rule = std::move(d.rule);
        start = std::chrono::system_clock::now();
        upload = early.size();
        env_.tracker.add(*this);
        co_return stream;
    } catch (const std::exception& e) {
        log::error("outbound/{}[{}]: connection to {}: {}", leaf_outbound->type(), leaf_outbound->tag(),
                   target.to_string(), e.what());
    }
    co_return nullptr;
}

void RelaySession::direction_done(bool upstream) {
    (upstream ? up_done_ : down_done_) = true;
    if (up_done_ && down_done_)
        close();
    else if (upstream)
        remote_->shutdown_send();
    else
        client_->shutdown_send();
}

// Both directions start at once, upstream first (a tunnel's request header goes out ahead of everything).
// Whichever direction fails closes both; the one that ends cleanly first half-closes, and the second closes.
void RelaySession::start_relay() {
    pump(true);
    pump(false);
}

void RelaySession::pump(bool upstream) {
    try {
        RelayStep step =
            upstream ? remote_->relay_up(*client_, upload) : remote_->relay_down(*client_, download);
        if (step == RelayStep::Ended) {
            direction_done(upstream);
            return;
        }
        TcpStream& source = upstream ? *client_ : remote_->transport();
        TcpStream& sink = upstream ? remote_->transport() : *client_;
        if (step == RelayStep::WaitSource) {
            // Nothing more to send for now: nothing written may stay held.
            sink.push();
            source.wait_readable(*this, upstream, shared_from_this());
        } else {
            sink.wait_writable(*this, upstream, shared_from_this());
        }
    } catch (const std::exception& e) {
        log::debug("inbound/{} connection {}: {}: {}", *inbound, id, upstream ? "upstream" : "downstream",
                   e.what());
        close();
    }
}

void RelaySession::resume(bool upstream, const asio::error_code& ec) {
    if (ec) {
        log::debug("inbound/{} connection {}: {}: {}", *inbound, id, upstream ? "upstream" : "downstream",
                   ec.message());
        close();
        return;
    }
    pump(upstream);
}

}  // namespace tolm::proxycore
