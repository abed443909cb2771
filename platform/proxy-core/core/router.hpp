// Picks the outbound for a destination from the configuration's route rules, in order, first match wins.
// Domain conditions look at host names, address conditions at IP literals, and after a "resolve" rule also
// at the addresses a host name resolved to through the system resolver.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore {

class Outbound;

// The compiled form of a list of domain and address conditions (one rule, or one rule set).
// An IPv4 address in the first four bytes, or an IPv6 address.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
};

class Matcher {
  public:
    void add(const ruleset::RuleSet& set);
    bool matches_name(const std::string& host_lower) const;
    bool matches_address(const Address& address) const;
    bool empty() const;

  private:
    std::unordered_set<std::string> exact_;
    std::unordered_set<std::string> suffix_;      // "example.com": the name and every name below it
    std::unordered_set<std::string> dot_suffix_;  // ".example.com": names below it only
    std::vector<std::string> keywords_;
    std::vector<ruleset::Cidr> cidrs_;
};

bool is_private_address(const Address& address);

struct Decision {
    Outbound* outbound = nullptr;  // nullptr: rejected (unless lookup_from is set)
    std::string rule;              // for the Clash API: "final", or the rule's index and kind
    // Set when a "resolve" rule met a host name: the route goes on with route_resolved once the name is
    // looked up; the value is where it goes on.
    std::optional<std::size_t> lookup_from;
};

class Router {
  public:
    // `outbounds` maps tags to outbounds that outlive the router.
    Router(const RouteConfig& route, const std::map<std::string, Outbound*>& outbounds, Outbound* fallback);
    // Stops at a "resolve" rule that a host name reaches (lookup_from set); see route_with_lookup.
    Decision route(const proto::Target& target) const;
    // Goes on from where `route` stopped, with the addresses the name resolved to: domain conditions still
    // look at the name, address conditions at these addresses (none after a failed lookup, so that only the
    // name's own rules can match).
    Decision route_resolved(const proto::Target& target, const std::vector<Address>& addresses,
                            std::size_t lookup_from) const;
    // The compiled rule set of that tag, for the DNS rules that name it; null when there is none.
    const Matcher* rule_set(const std::string& tag) const;

  private:
    struct Rule {
        Matcher own;
        std::vector<const Matcher*> sets;
        bool ip_is_private = false;
        bool invert = false;
        bool reject = false;
        bool resolve = false;
        bool conditionless = false;
        Outbound* outbound = nullptr;
        std::string description;
    };
    Decision decide(const std::string& host, bool is_name, const std::vector<Address>& addresses,
                    std::size_t from, bool resolved) const;
    std::map<std::string, std::unique_ptr<Matcher>> sets_;
    std::vector<Rule> rules_;
    Outbound* final_ = nullptr;
};

// The whole route of one connection: a host name that reaches a "resolve" rule is looked up through the
// system resolver, without blocking the loop, and the route goes on with its addresses.
asio::awaitable<Decision> route_with_lookup(const Router& router, const proto::Target& target);

}  // namespace tolm::proxycore
