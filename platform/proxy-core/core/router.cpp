#include "platform/proxy-core/core/router.hpp"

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

std::vector<std::string> lower_all(std::vector<std::string> names) {
    for (auto& n : names)
        n = lower(std::move(n));
    return names;
}

}  // namespace

ruleset::Matcher own_conditions(const std::vector<std::string>& domain,
                                const std::vector<std::string>& suffix,
                                const std::vector<std::string>& keyword,
                                const std::vector<ruleset::Cidr>& cidrs) {
    return ruleset::compile(
        ruleset::RuleSet{lower_all(domain), lower_all(suffix), lower_all(keyword), cidrs});
}

bool is_private_address(const Address& address) {
    static const ruleset::Matcher blocks = [] {
        ruleset::RuleSet set;
        for (const char* t : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                              "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                              "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"})
            set.ip_cidr.push_back(ruleset::parse_cidr(t).value());
        return ruleset::compile(set);
    }();
    return blocks.matches(ruleset::Connection{{}, std::span(&address, 1), {}, {}});
}

Router::Router(const RouteConfig& route, const std::map<std::string, Outbound*>& outbounds,
               Outbound* fallback)
    : final_(fallback) {
    for (const auto& rs : route.rule_sets)
        sets_[rs.tag] = rs.content;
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
        rule.own = own_conditions(r.domain, r.domain_suffix, r.domain_keyword, r.ip_cidr);
        for (const auto& t : r.rule_set)
            rule.sets.push_back(&sets_.at(t));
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

const ruleset::Matcher* Router::rule_set(const std::string& tag) const {
    auto it = sets_.find(tag);
    return it == sets_.end() ? nullptr : &it->second;
}

Decision Router::route(const proto::Target& target) const {
    std::string host = lower(target.host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    std::vector<Address> addresses;
    if (auto literal = ruleset::parse_address(host))
        addresses.push_back(*literal);
    return decide(host, target.port, addresses.empty(), addresses, 0, false);
}

Decision Router::route_resolved(const proto::Target& target, const std::vector<Address>& addresses,
                                std::size_t lookup_from) const {
    std::string host = lower(target.host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    return decide(host, target.port, true, addresses, lookup_from, true);
}

Decision Router::decide(const std::string& host, std::uint16_t port, bool is_name,
                        const std::vector<Address>& addresses, std::size_t from, bool resolved) const {
    // Every connection routed here is a TCP one.
    const ruleset::Connection connection{is_name ? std::string_view(host) : std::string_view(), addresses,
                                         port, "tcp"};
    const auto holds = [&](const ruleset::Matcher* m) { return m->matches(connection); };
    for (std::size_t i = from; i < rules_.size(); ++i) {
        const Rule& r = rules_[i];
        bool hit = r.conditionless ||
                   (r.ip_is_private && std::any_of(addresses.begin(), addresses.end(),
                                                   [](const Address& a) { return is_private_address(a); })) ||
                   holds(&r.own) || std::any_of(r.sets.begin(), r.sets.end(), holds);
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
            return ruleset::parse_address(std::string(entry.substr(eq + 1)));
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Decision> route_after_lookup(const Router& router, const proto::Target& target, Decision d) {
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
            if (auto a = ruleset::parse_address(entry.endpoint().address().to_string()))
                addresses.push_back(*a);
        }
    }
    co_return router.route_resolved(target, addresses, *d.lookup_from);
}

}  // namespace tolm::proxycore
