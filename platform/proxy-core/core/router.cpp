#include "platform/proxy-core/core/router.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>

#include "platform/proxy-core/core/log.hpp"

namespace tolm::proxycore {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool in_cidr(const ruleset::Cidr& c, const Address& address) {
    if (c.v6 != address.v6)
        return false;
    const auto& ip = address.bytes;
    int bits = c.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((ip[i] & mask) != c.addr[i])
            return false;
    }
    return true;
}

const std::vector<ruleset::Cidr>& private_blocks() {
    static const std::vector<ruleset::Cidr> blocks = [] {
        std::vector<ruleset::Cidr> out;
        for (const char* t : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                              "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                              "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"})
            out.push_back(ruleset::parse_cidr(t).value());
        return out;
    }();
    return blocks;
}

// An address literal; an IPv4-mapped IPv6 address is taken as the IPv4 address it carries.
std::optional<Address> parse_address(const std::string& text) {
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1)
        return a;
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    a.v6 = true;
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a.bytes.begin())) {
        std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        a.v6 = false;
    }
    return a;
}

}  // namespace

bool is_private_address(const Address& address) {
    return std::any_of(private_blocks().begin(), private_blocks().end(),
                       [&](const ruleset::Cidr& c) { return in_cidr(c, address); });
}

void Matcher::add(const ruleset::RuleSet& set) {
    for (const auto& d : set.domain)
        exact_.insert(lower(d));
    for (const auto& d : set.domain_suffix) {
        std::string s = lower(d);
        if (!s.empty() && s.front() == '.')
            dot_suffix_.insert(s.substr(1));
        else
            suffix_.insert(s);
    }
    for (const auto& k : set.domain_keyword)
        keywords_.push_back(lower(k));
    cidrs_.insert(cidrs_.end(), set.ip_cidr.begin(), set.ip_cidr.end());
}

bool Matcher::empty() const {
    return exact_.empty() && suffix_.empty() && dot_suffix_.empty() && keywords_.empty() && cidrs_.empty();
}

bool Matcher::matches_address(const Address& address) const {
    return std::any_of(cidrs_.begin(), cidrs_.end(),
                       [&](const ruleset::Cidr& c) { return in_cidr(c, address); });
}

bool Matcher::matches_name(const std::string& host) const {
    if (exact_.count(host) || suffix_.count(host))
        return true;
    // Walk the name's parents: "a.b.example.com" -> "b.example.com" -> "example.com" -> "com".
    for (std::size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
        std::string parent = host.substr(dot + 1);
        if (suffix_.count(parent) || dot_suffix_.count(parent))
            return true;
    }
    return std::any_of(keywords_.begin(), keywords_.end(),
                       [&](const std::string& k) { return host.find(k) != std::string::npos; });
}

Router::Router(const RouteConfig& route, const std::map<std::string, Outbound*>& outbounds,
               Outbound* fallback)
    : final_(fallback) {
    for (const auto& rs : route.rule_sets) {
        auto m = std::make_unique<Matcher>();
        m->add(rs.content);
        sets_[rs.tag] = std::move(m);
    }
    if (!route.final_outbound.empty())
        final_ = outbounds.at(route.final_outbound);
    for (std::size_t i = 0; i < route.rules.size(); ++i) {
        const RouteRule& r = route.rules[i];
        // Sniffing and DNS hijacking only mean something to a TUN inbound; a mixed inbound never sees them.
        if (r.action == "sniff" || r.action == "hijack-dns")
            continue;
        // Protocol conditions need sniffing, which a mixed inbound does not do: such rules never match here.
        if (!r.protocol.empty())
            continue;
        Rule rule;
        ruleset::RuleSet own{r.domain, r.domain_suffix, r.domain_keyword, r.ip_cidr};
        rule.own.add(own);
        for (const auto& t : r.rule_set)
            rule.sets.push_back(sets_.at(t).get());
        rule.ip_is_private = r.ip_is_private;
        rule.invert = r.invert;
        rule.reject = r.action == "reject";
        rule.resolve = r.action == "resolve";
        rule.conditionless = rule.own.empty() && r.rule_set.empty() && !r.ip_is_private;
        if (!rule.reject && !rule.resolve)
            rule.outbound = outbounds.at(r.outbound);
        rule.description =
            fmt::format("rules[{}] => {}", i, rule.reject || rule.resolve ? r.action : r.outbound);
        rules_.push_back(std::move(rule));
    }
}

const Matcher* Router::rule_set(const std::string& tag) const {
    auto it = sets_.find(tag);
    return it == sets_.end() ? nullptr : it->second.get();
}

Decision Router::route(const proto::Target& target) const {
    std::string host = lower(target.host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    std::vector<Address> addresses;
    if (auto literal = parse_address(host))
        addresses.push_back(*literal);
    return decide(host, addresses.empty(), addresses, 0, false);
}

Decision Router::route_resolved(const proto::Target& target, const std::vector<Address>& addresses,
                                std::size_t lookup_from) const {
    std::string host = lower(target.host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    return decide(host, true, addresses, lookup_from, true);
}

Decision Router::decide(const std::string& host, bool is_name, const std::vector<Address>& addresses,
                        std::size_t from, bool resolved) const {
    for (std::size_t i = from; i < rules_.size(); ++i) {
        const Rule& r = rules_[i];
        const auto by_name = [&](const Matcher* m) { return m->matches_name(host); };
        const auto by_address = [&](const Matcher* m) {
            return std::any_of(addresses.begin(), addresses.end(),
                               [&](const Address& a) { return m->matches_address(a); });
        };
        bool hit = r.conditionless ||
                   (r.ip_is_private && std::any_of(addresses.begin(), addresses.end(),
                                                   [](const Address& a) { return is_private_address(a); })) ||
                   (is_name && (by_name(&r.own) || std::any_of(r.sets.begin(), r.sets.end(), by_name))) ||
                   by_address(&r.own) || std::any_of(r.sets.begin(), r.sets.end(), by_address);
        if (hit == r.invert)
            continue;
        if (r.resolve) {
            // An address needs no lookup, and a name is looked up once.
            if (is_name && !resolved)
                return Decision{nullptr, r.description, i + 1};
            continue;
        }
        return Decision{r.outbound, r.description, std::nullopt};
    }
    return Decision{final_, "final", std::nullopt};
}

namespace {

// TOLM_STANDIN_HOSTS ("name=address,name=address"): answers for the lookups of a resolve rule, so that a test
// can route a name by any address without a query leaving the machine. Other names use the system resolver.
std::optional<Address> test_host(const std::string& host) {
    const char* hosts = std::getenv("TOLM_STANDIN_HOSTS");
    if (hosts == nullptr)
        return std::nullopt;
    std::string_view rest = hosts;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && lower(std::string(entry.substr(0, eq))) == lower(host))
            return parse_address(std::string(entry.substr(eq + 1)));
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Decision> route_with_lookup(const Router& router, const proto::Target& target) {
    Decision d = router.route(target);
    if (!d.lookup_from)
        co_return d;
    if (auto fixed = test_host(target.host))
        co_return router.route_resolved(target, {*fixed}, *d.lookup_from);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
    std::vector<Address> addresses;
    if (ec) {
        log::debug("router: lookup {} for {}: {}", target.host, d.rule, ec.message());
    } else {
        for (const auto& entry : results) {
            if (auto a = parse_address(entry.endpoint().address().to_string()))
                addresses.push_back(*a);
        }
    }
    co_return router.route_resolved(target, addresses, *d.lookup_from);
}

}  // namespace tolm::proxycore
