#include "platform/proxy-core/session/outbound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tolm::proxycore {

using namespace asio::experimental::awaitable_operators;

AddressPreference preference_from_strategy(const std::string& strategy) {
    if (strategy == "prefer_ipv4")
        return AddressPreference::PreferV4;
    if (strategy == "prefer_ipv6")
        return AddressPreference::PreferV6;
    if (strategy == "ipv4_only")
        return AddressPreference::V4Only;
    if (strategy == "ipv6_only")
        return AddressPreference::V6Only;
    return AddressPreference::Any;
}

asio::awaitable<asio::ip::tcp::socket> connect_tcp(const proto::Target& target, AddressPreference pref,
                                                   std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::error_code ec;
    auto literal = asio::ip::make_address(target.host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, target.port);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, timeout);
        auto r = co_await (resolver.async_resolve(target.host, std::to_string(target.port), use_tuple) ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() == 1)
            throw DialError(fmt::format("lookup {}: timed out", target.host));
        auto [rec, results] = std::get<0>(r);
        if (rec)
            throw DialError(fmt::format("lookup {}: {}", target.host, rec.message()));
        for (const auto& e : results)
            endpoints.push_back(e.endpoint());
    }
    auto is_v4 = [](const asio::ip::tcp::endpoint& e) { return e.address().is_v4(); };
    if (pref == AddressPreference::V4Only)
        std::erase_if(endpoints, [&](auto& e) { return !is_v4(e); });
    if (pref == AddressPreference::V6Only)
        std::erase_if(endpoints, is_v4);
    if (pref == AddressPreference::PreferV4)
        std::stable_partition(endpoints.begin(), endpoints.end(), is_v4);
    if (pref == AddressPreference::PreferV6)
        std::stable_partition(endpoints.begin(), endpoints.end(), [&](auto& e) { return !is_v4(e); });
    if (endpoints.empty())
        throw DialError(fmt::format("lookup {}: no suitable address", target.host));

    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, timeout);
    auto r =
        co_await (asio::async_connect(socket, endpoints, use_tuple) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1)
        throw DialError(fmt::format("dial tcp {}: i/o timeout", target.to_string()));
    auto [cec, ep] = std::get<0>(r);
    if (cec)
        throw DialError(fmt::format("dial tcp {}: {}", target.to_string(), cec.message()));
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return socket;
}

namespace {

constexpr std::chrono::seconds kConnectTimeout{10};

class ShadowsocksStream : public Stream {
  public:
    ShadowsocksStream(asio::ip::tcp::socket socket, proto::shadowsocks::CipherInfo cipher,
                      std::span<const std::uint8_t> key)
        : socket_(std::move(socket)), sealer_(cipher, key), opener_(cipher, key) {
        rbuf_.resize(32 * 1024);
    }

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
        while (plain_pos_ == plain_.size()) {
            plain_.clear();
            plain_pos_ = 0;
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_), use_tuple);
            if (ec == asio::error::eof) {
                if (opener_.mid_chunk() && seen_any_)
                    throw asio::system_error(asio::error::connection_aborted);
                co_return 0;
            }
            if (ec)
                throw asio::system_error(ec);
            seen_any_ = true;
            if (!opener_.open(std::span(rbuf_.data(), n), plain_))
                throw DialError(fmt::format("shadowsocks: {}", opener_.error()));
        }
        std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
        std::copy_n(plain_.data() + plain_pos_, n, buf.data());
        plain_pos_ += n;
        co_return n;
    }

    asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
        wbuf_.clear();
        sealer_.seal(data, wbuf_);
        co_await asio::async_write(socket_, asio::buffer(wbuf_), asio::use_awaitable);
    }

    void shutdown_send() override {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    void close() override {
        asio::error_code ec;
        socket_.close(ec);
    }

  private:
    asio::ip::tcp::socket socket_;
    proto::shadowsocks::Sealer sealer_;
    proto::shadowsocks::Opener opener_;
    std::vector<std::uint8_t> rbuf_;
    std::vector<std::uint8_t> plain_;
    std::size_t plain_pos_ = 0;
    std::vector<std::uint8_t> wbuf_;
    bool seen_any_ = false;
};

}  // namespace

std::string Outbound::clash_type() const {
    if (type_ == "direct")
        return "Direct";
    if (type_ == "block")
        return "Reject";
    if (type_ == "shadowsocks")
        return "Shadowsocks";
    if (type_ == "selector")
        return "Selector";
    if (type_ == "vless")
        return "VLESS";
    if (type_ == "hysteria2")
        return "Hysteria2";
    return type_;
}

asio::awaitable<std::unique_ptr<Stream>> DirectOutbound::dial(const proto::Target& target,
                                                              std::span<const std::uint8_t> early) {
    auto socket = co_await connect_tcp(target, pref_, kConnectTimeout);
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    if (!early.empty())
        co_await stream->write_all(early);
    co_return stream;
}

asio::awaitable<std::unique_ptr<Stream>> BlockOutbound::dial(const proto::Target&,
                                                             std::span<const std::uint8_t>) {
    throw DialError("blocked");
    co_return nullptr;
}

asio::awaitable<std::unique_ptr<Stream>> RefusingOutbound::dial(const proto::Target&,
                                                                std::span<const std::uint8_t>) {
    throw DialError(reason_);
    co_return nullptr;
}

ShadowsocksOutbound::ShadowsocksOutbound(std::string tag, proto::Target server,
                                         proto::shadowsocks::CipherInfo cipher, std::string_view password,
                                         AddressPreference pref)
    : Outbound("shadowsocks", std::move(tag)),
      server_(std::move(server)),
      cipher_(cipher),
      key_(proto::shadowsocks::password_key(password, cipher.key_len)),
      pref_(pref) {}

asio::awaitable<std::unique_ptr<Stream>> ShadowsocksOutbound::dial(const proto::Target& target,
                                                                   std::span<const std::uint8_t> early) {
    if (!target.host_is_ip() && target.host.size() > 255)
        throw DialError(fmt::format("host name too long: {} bytes", target.host.size()));
    auto socket = co_await connect_tcp(server_, pref_, kConnectTimeout);
    auto stream = std::make_unique<ShadowsocksStream>(std::move(socket), cipher_, key_);
    // The request header travels in the first chunk together with the client's first bytes, if any.
    std::vector<std::uint8_t> first = proto::encode_address(target);
    first.insert(first.end(), early.begin(), early.end());
    co_await stream->write_all(first);
    co_return stream;
}

asio::awaitable<std::unique_ptr<Stream>> SelectorOutbound::dial(const proto::Target& target,
                                                                std::span<const std::uint8_t> early) {
    co_return co_await current()->dial(target, early);
}

bool SelectorOutbound::select(const std::string& tag) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->tag() == tag) {
            now_ = i;
            return true;
        }
    }
    return false;
}

}  // namespace tolm::proxycore
