#include "platform/proxy-core/core/router.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace tolm::proxycore {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool in_cidr(const ruleset::Cidr& c, const std::array<std::uint8_t, 16>& ip, bool v6) {
    if (c.v6 != v6)
        return false;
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

}  // namespace

bool is_private_address(const std::array<std::uint8_t, 16>& ip, bool v6) {
    return std::any_of(private_blocks().begin(), private_blocks().end(),
                       [&](const ruleset::Cidr& c) { return in_cidr(c, ip, v6); });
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

bool Matcher::matches(const std::string& host, bool is_ip, const std::array<std::uint8_t, 16>& ip,
                      bool ip_v6) const {
    if (is_ip) {
        return std::any_of(cidrs_.begin(), cidrs_.end(),
                           [&](const ruleset::Cidr& c) { return in_cidr(c, ip, ip_v6); });
    }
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
        rule.conditionless = rule.own.empty() && r.rule_set.empty() && !r.ip_is_private;
        if (!rule.reject)
            rule.outbound = outbounds.at(r.outbound);
        rule.description = fmt::format("rules[{}] => {}", i, rule.reject ? "reject" : r.outbound);
        rules_.push_back(std::move(rule));
    }
}

Decision Router::route(const proto::Target& target) const {
    std::string host = lower(target.host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    std::array<std::uint8_t, 16> ip{};
    bool v6 = false;
    bool is_ip = false;
    if (inet_pton(AF_INET, host.c_str(), ip.data()) == 1) {
        is_ip = true;
    } else if (inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) {
        is_ip = v6 = true;
        // An IPv4-mapped address is matched as the IPv4 address it carries.
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, ip.begin())) {
            std::copy(ip.begin() + 12, ip.end(), ip.begin());
            std::fill(ip.begin() + 4, ip.end(), 0);
            v6 = false;
        }
    }
    for (const Rule& r : rules_) {
        bool hit = r.conditionless || (r.ip_is_private && is_ip && is_private_address(ip, v6)) ||
                   r.own.matches(host, is_ip, ip, v6) ||
                   std::any_of(r.sets.begin(), r.sets.end(),
                               [&](const Matcher* m) { return m->matches(host, is_ip, ip, v6); });
        if (hit != r.invert)
            return Decision{r.outbound, r.description};
    }
    return Decision{final_, "final"};
}

}  // namespace tolm::proxycore
