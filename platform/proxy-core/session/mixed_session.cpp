#include "platform/proxy-core/session/mixed_session.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/proto/http_proxy.hpp"
#include "platform/proxy-core/proto/socks5.hpp"
#include "platform/proxy-core/session/outbound.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

MixedSession::MixedSession(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer, SessionEnv& env,
                           std::uint64_t id)
    : RelaySession(std::move(client), peer, env, env.inbound, id) {}

void MixedSession::expired() {
    log::debug("inbound/{} connection {}: handshake not finished in time", env_.inbound, id);
    close();
}

// The completion handler holds the session, so that the handshake runs in one coroutine frame rather than
// under a second one that only holds it.
void MixedSession::start(std::shared_ptr<MixedSession> self) {
    MixedSession& session = *self;
    asio::co_spawn(session.client_->socket().get_executor(), session.serve(),
                   [keep = std::move(self)](const std::exception_ptr&) {});
}

asio::awaitable<void> MixedSession::serve() {
    env_.handshakes.add(*this);
    bool connected = false;
    try {
        std::vector<std::uint8_t> buf;
        if (co_await read_more(buf))
            connected =
                buf[0] == proto::socks5::kVersion ? co_await serve_socks(buf) : co_await serve_http(buf);
    } catch (const std::exception& e) {
        log::debug("inbound/{} connection {}: {}", env_.inbound, id, e.what());
    }
    env_.handshakes.remove(*this);
    // The handshake's buffers are gone by now: a long connection keeps only what relaying needs.
    if (connected)
        start_relay();
    else
        close();
}

asio::awaitable<bool> MixedSession::read_more(std::vector<std::uint8_t>& buf) {
    constexpr std::size_t kStep = 2048;
    std::size_t had = buf.size();
    buf.resize(had + kStep);
    std::ptrdiff_t n;
    while ((n = client_->try_read(std::span(buf.data() + had, kStep))) < 0)
        co_await client_->wait_readable();
    buf.resize(had + static_cast<std::size_t>(n));
    co_return n > 0;
}

asio::awaitable<bool> MixedSession::serve_socks(std::vector<std::uint8_t>& buf) {
    namespace s5 = proto::socks5;
    s5::Greeting g;
    while ((g = s5::parse_greeting(buf)).status == proto::ParseStatus::NeedMore) {
        if (!co_await read_more(buf))
            co_return false;
    }
    if (g.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} socks: {}", env_.inbound, g.error);
        co_return false;
    }
    const auto choice = s5::encode_method_choice(g.offers_no_auth);
    if (std::span<const std::uint8_t> left = choice; !client_->send_now(left))
        co_await client_->send(left);
    if (!g.offers_no_auth)
        co_return false;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(g.consumed));

    s5::Request r;
    while ((r = s5::parse_request(buf)).status == proto::ParseStatus::NeedMore) {
        if (!co_await read_more(buf))
            co_return false;
    }
    env_.handshakes.remove(*this);
    if (r.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} socks: {}", env_.inbound, r.error);
        co_await client_->write_all(s5::encode_reply(r.error_reply));
        co_return false;
    }
    std::span<const std::uint8_t> rest(buf.data() + r.consumed, buf.size() - r.consumed);
    remote_ = co_await open_remote(r.target, env_.router.route(r.target), rest);
    if (!remote_) {
        co_await client_->write_all(s5::encode_reply(s5::Reply::GeneralFailure));
        co_return false;
    }
    const auto reply = s5::encode_reply(s5::Reply::Succeeded);
    if (std::span<const std::uint8_t> left = reply; !client_->send_now(left))
        co_await client_->send(left);
    co_return true;
}

asio::awaitable<bool> MixedSession::serve_http(std::vector<std::uint8_t>& buf) {
    namespace http = proto::http;
    http::ProxyRequest r;
    while (true) {
        r = http::parse_proxy_request(
            std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        if (r.status != proto::ParseStatus::NeedMore)
            break;
        if (!co_await read_more(buf))
            co_return false;
    }
    env_.handshakes.remove(*this);
    if (r.status == proto::ParseStatus::Error) {
        log::debug("inbound/{} http: {}", env_.inbound, r.error);
        co_await client_->write_all(bytes_of(http::status_response(400, "Bad Request")));
        co_return false;
    }
    std::span<const std::uint8_t> rest(buf.data() + r.consumed, buf.size() - r.consumed);
    if (r.is_connect) {
        remote_ = co_await open_remote(r.target, env_.router.route(r.target), rest);
        if (!remote_) {
            co_await client_->write_all(bytes_of(http::status_response(502, "Bad Gateway")));
            co_return false;
        }
        if (auto left = bytes_of("HTTP/1.1 200 Connection established\r\n\r\n"); !client_->send_now(left))
            co_await client_->send(left);
    } else {
        std::vector<std::uint8_t> early(r.forward_head.begin(), r.forward_head.end());
        early.insert(early.end(), rest.begin(), rest.end());
        remote_ = co_await open_remote(r.target, env_.router.route(r.target), early);
        if (!remote_) {
            co_await client_->write_all(bytes_of(http::status_response(502, "Bad Gateway")));
            co_return false;
        }
    }
    co_return true;
}

}  // namespace tolm::proxycore
