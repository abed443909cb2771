#include "platform/proxy-core/session/mixed_session.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/proto/http_proxy.hpp"
#include "platform/proxy-core/proto/socks5.hpp"
#include "platform/proxy-core/session/outbound.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRelayBuffer = 16 * 1024;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> pipe(Stream& from, Stream& to, const std::function<void(std::size_t)>& count) {
    std::vector<std::uint8_t> buf(kRelayBuffer);
    while (true) {
        std::size_t n = co_await from.read_some(buf);
        if (n == 0)
            break;
        co_await to.write_all(std::span(buf.data(), n));
        count(n);
    }
    to.shutdown_send();
}

}  // namespace

asio::awaitable<void> relay(Stream& client, Stream& remote, std::function<void(std::size_t)> up,
                            std::function<void(std::size_t)> down) {
    co_await (pipe(client, remote, up) && pipe(remote, client, down));
}

MixedSession::MixedSession(asio::ip::tcp::socket client, SessionEnv& env, std::string id)
    : env_(env), id_(std::move(id)) {
    ++env_.live_sessions;
    asio::error_code ec;
    auto ep = client.remote_endpoint(ec);
    if (!ec)
        source_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    client.set_option(asio::ip::tcp::no_delay(true), ec);
    client_ = std::make_unique<TcpStream>(std::move(client));
}

MixedSession::~MixedSession() {
    if (tracked_)
        env_.tracker.remove(id_);
    if (--env_.live_sessions == 0 && env_.on_idle)
        env_.on_idle();
}

void MixedSession::close() {
    if (client_)
        client_->close();
    if (remote_)
        remote_->close();
}

asio::awaitable<bool> MixedSession::read_more(std::vector<std::uint8_t>& buf) {
    std::uint8_t chunk[4096];
    std::size_t n = co_await client_->read_some(chunk);
    if (n == 0)
        co_return false;
    buf.insert(buf.end(), chunk, chunk + n);
    co_return true;
}

asio::awaitable<void> MixedSession::run() {
    try {
        std::vector<std::uint8_t> buf;
        if (!co_await read_more(buf))
            co_return;
        if (buf[0] == proto::socks5::kVersion)
            co_await serve_socks(buf);
        else
            co_await serve_http(buf);
    } catch (const std::exception& e) {
        log::debug("inbound/{} connection {}: {}", env_.inbound, id_, e.what());
    }
    close();
}

asio::awaitable<std::unique_ptr<Stream>> MixedSession::open_remote(const proto::Target& target,
                                                                   std::span<const std::uint8_t> early) {
    Decision d = co_await route_with_lookup(env_.router, target);
    if (d.outbound == nullptr) {
        log::info("inbound/{} connection to {} rejected by {}", env_.inbound, target.to_string(), d.rule);
        co_return nullptr;
    }
    std::vector<std::string> chains;
    const Outbound* leaf = d.outbound->leaf();
    chains.push_back(leaf->tag());
    if (leaf != d.outbound)
        chains.push_back(d.outbound->tag());
    try {
        auto stream = co_await d.outbound->dial(target, early);
        log::info("inbound/{} connection to {} via outbound/{}[{}]", env_.inbound, target.to_string(),
                  leaf->type(), leaf->tag());
        tracked_ = std::make_shared<TrackedConnection>();
        tracked_->id = id_;
        tracked_->inbound = env_.inbound;
        tracked_->source = source_;
        tracked_->host = target.host;
        tracked_->port = target.port;
        tracked_->chains = std::move(chains);
        tracked_->rule = d.rule;
        auto ex = co_await asio::this_coro::executor;
        std::weak_ptr<MixedSession> weak = weak_from_this();
        tracked_->close = [ex, weak] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock())
                    self->close();
            });
        };
        env_.tracker.add(tracked_);
        env_.tracker.count_upload(*tracked_, early.size());
        co_return stream;
    } catch (const DialError& e) {
        log::error("outbound/{}[{}]: connection to {}: {}", leaf->type(), leaf->tag(), target.to_string(),
                   e.what());
    } catch (const std::exception& e) {
        log::error("outbound/{}[{}]: connection to {}: {}", leaf->type(), leaf->tag(), target.to_string(),
                   e.what());
    }
    co_return nullptr;
}

asio::awaitable<void> MixedSession::relay_tracked() {
    auto& t = *tracked_;
    auto& tracker = env_.tracker;
    co_await relay(
        *client_, *remote_, [&](std::size_t n) { tracker.count_upload(t, n); },
        [&](std::size_t n) { tracker.count_download(t, n); });
}

asio::awaitable<void> MixedSession::serve_socks(std::vector<std::uint8_t>& buf) {
    namespace s5 = proto::socks5;
    s5::Greeting g;
    while ((g = s5::parse_greeting(buf)).status == proto::ParseStatus::NeedMore) {
        if (!co_await read_more(buf))
            co_return;
    }
    if (g.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} socks: {}", env_.inbound, g.error);
        co_return;
    }
    co_await client_->write_all(s5::encode_method_choice(g.offers_no_auth));
    if (!g.offers_no_auth)
        co_return;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(g.consumed));

    s5::Request r;
    while ((r = s5::parse_request(buf)).status == proto::ParseStatus::NeedMore) {
        if (!co_await read_more(buf))
            co_return;
    }
    if (r.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} socks: {}", env_.inbound, r.error);
        co_await client_->write_all(s5::encode_reply(r.error_reply));
        co_return;
    }
    std::span<const std::uint8_t> rest(buf.data() + r.consumed, buf.size() - r.consumed);
    remote_ = co_await open_remote(r.target, rest);
    if (!remote_) {
        co_await client_->write_all(s5::encode_reply(s5::Reply::GeneralFailure));
        co_return;
    }
    co_await client_->write_all(s5::encode_reply(s5::Reply::Succeeded));
    co_await relay_tracked();
}

asio::awaitable<void> MixedSession::serve_http(std::vector<std::uint8_t>& buf) {
    namespace http = proto::http;
    http::ProxyRequest r;
    while (true) {
        r = http::parse_proxy_request(
            std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        if (r.status != proto::ParseStatus::NeedMore)
            break;
        if (!co_await read_more(buf))
            co_return;
    }
    if (r.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} http: {}", env_.inbound, r.error);
        co_await client_->write_all(bytes_of(http::status_response(400, "Bad Request")));
        co_return;
    }
    std::span<const std::uint8_t> rest(buf.data() + r.consumed, buf.size() - r.consumed);
    if (r.is_connect) {
        remote_ = co_await open_remote(r.target, rest);
        if (!remote_) {
            co_await client_->write_all(bytes_of(http::status_response(502, "Bad Gateway")));
            co_return;
        }
        co_await client_->write_all(bytes_of("HTTP/1.1 200 Connection established\r\n\r\n"));
    } else {
        std::vector<std::uint8_t> early(r.forward_head.begin(), r.forward_head.end());
        early.insert(early.end(), rest.begin(), rest.end());
        remote_ = co_await open_remote(r.target, early);
        if (!remote_) {
            co_await client_->write_all(bytes_of(http::status_response(502, "Bad Gateway")));
            co_return;
        }
    }
    co_await relay_tracked();
}

}  // namespace tolm::proxycore
