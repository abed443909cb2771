#include "platform/proxy-core/session/dns_hijack.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/proto/dns_message.hpp"
#include "platform/proxy-core/session/interface_binding.hpp"
#include "platform/proxy-core/session/outbound.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {
namespace {

using namespace asio::experimental::awaitable_operators;

// How long one query may take, whichever way it goes.
constexpr std::chrono::seconds kQueryTimeout{5};

using Message = std::vector<std::uint8_t>;

std::uint16_t server_port(const DnsServer& s) {
    if (s.server_port)
        return *s.server_port;
    return 53;
}

asio::awaitable<std::optional<Message>> over_udp(const asio::ip::address& address, std::uint16_t port,
                                                 const Message& query) {
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    asio::error_code ec;
    socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec || !bind_outgoing(socket.native_handle(), address))
        co_return std::nullopt;
    const asio::ip::udp::endpoint to(address, port);
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(query), to, use_tuple);
    if (sec)
        co_return std::nullopt;
    Message buf(65536);
    while (true) {
        asio::ip::udp::endpoint from;
        auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_tuple);
        if (rec)
            co_return std::nullopt;
        // Only the server's answer to this query counts; anything else is dropped.
        if (from == to && n >= 12 &&
            proto::dns::message_id(std::span(buf.data(), n)) == proto::dns::message_id(query)) {
            buf.resize(n);
            co_return buf;
        }
    }
}

// DNS over a stream: two bytes of length, then the message, both ways.
asio::awaitable<std::optional<Message>> over_stream(Stream& stream, const Message& query) {
    Message framed = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    co_await stream.write_all(framed);
    Message got;
    std::uint8_t chunk[4096];
    while (true) {
        if (got.size() >= 2) {
            const std::size_t length = (std::size_t{got[0]} << 8) | got[1];
            if (got.size() >= 2 + length)
                co_return Message(got.begin() + 2, got.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        }
        std::size_t n = co_await stream.read_some(chunk);
        if (n == 0)
            co_return std::nullopt;
        got.insert(got.end(), chunk, chunk + n);
    }
}

}  // namespace

DnsHijack::DnsHijack(const DnsConfig& dns, const Router& router,
                     const std::map<std::string, Outbound*>& outbounds, Deadlines& dials)
    : dns_(dns), outbounds_(outbounds), dials_(dials) {
    auto server_of = [&](const std::string& tag) -> const DnsServer* {
        for (const auto& s : dns_.servers) {
            if (s.tag == tag)
                return &s;
        }
        return nullptr;
    };
    for (const auto& r : dns_.rules) {
        Rule rule;
        rule.own = own_conditions(r.domain, r.domain_suffix, r.domain_keyword, {});
        for (const auto& tag : r.rule_set) {
            if (const ruleset::Matcher* m = router.rule_set(tag))
                rule.sets.push_back(m);
        }
        rule.server = server_of(r.server);
        rules_.push_back(std::move(rule));
    }
    final_ = !dns_.final_server.empty() ? server_of(dns_.final_server)
                                        : (dns_.servers.empty() ? nullptr : &dns_.servers.front());
}

const DnsServer* DnsHijack::pick(const std::string& name) const {
    for (const auto& r : rules_) {
        if (r.server == nullptr)
            continue;
        const ruleset::Connection query{name, {}, {}, {}};
        if (r.own.matches(query) || std::any_of(r.sets.begin(), r.sets.end(),
                                                [&](const ruleset::Matcher* m) { return m->matches(query); }))
            return r.server;
    }
    return final_;
}

asio::awaitable<std::optional<Message>> DnsHijack::exchange(const DnsServer& server, const Message& query) {
    try {
        co_return co_await exchange_once(server, query);
    } catch (const std::exception& e) {
        log::debug("dns: via {}: {}", server.tag, e.what());
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Message>> DnsHijack::exchange_once(const DnsServer& server,
                                                                 const Message& query) {
    const proto::Target target{server.server, server_port(server)};
    Outbound* detour = nullptr;
    if (!server.detour.empty()) {
        auto it = outbounds_.find(server.detour);
        if (it != outbounds_.end())
            detour = it->second;
    }
    if (server.type == "udp" && detour == nullptr) {
        asio::error_code ec;
        auto address = asio::ip::make_address(server.server, ec);
        if (ec) {
            log::warn("dns: server {} is not an address; a udp server must be", server.tag);
            co_return std::nullopt;
        }
        co_return co_await over_udp(address, target.port, query);
    }
    if (server.type != "udp" && server.type != "tcp") {
        log::warn("dns: server {} of type {} is not supported by this build", server.tag, server.type);
        co_return std::nullopt;
    }
    std::unique_ptr<Stream> stream;
    if (detour != nullptr) {
        stream = co_await detour->dial(dials_, target, {});
    } else {
        auto socket = co_await connect_tcp(target, AddressPreference::Any, dials_);
        stream = std::make_unique<DirectStream>(std::move(socket));
    }
    auto answer = co_await over_stream(*stream, query);
    stream->close();
    co_return answer;
}

asio::awaitable<std::optional<Message>> DnsHijack::answer(Message query) {
    auto question = proto::dns::parse_query(query);
    if (!question)
        co_return std::nullopt;
    if (question->type == proto::dns::kTypeAaaa && dns_.strategy == "ipv4_only")
        co_return proto::dns::empty_answer(query, *question, proto::dns::kNoError);
    const DnsServer* server = pick(question->name);
    if (server != nullptr) {
        asio::steady_timer limit(co_await asio::this_coro::executor, kQueryTimeout);
        auto raced = co_await (exchange(*server, query) || limit.async_wait(asio::use_awaitable));
        if (raced.index() == 0 && std::get<0>(raced))
            co_return std::move(*std::get<0>(raced));
        log::debug("dns: {} via {}: no answer", question->name, server->tag);
    }
    co_return proto::dns::empty_answer(query, *question, proto::dns::kServFail);
}

}  // namespace tolm::proxycore
