// Picks the outbound for a destination from the configuration's route rules, in order, first match wins.
// Domain conditions look at host names, address conditions at IP literals, and after a "resolve" rule also
// at the addresses a host name resolved to through the system resolver.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore {

class Outbound;

// An IPv4 address in the first four bytes, or an IPv6 address.
using Address = ruleset::Address;

// A rule's own domain and address conditions, matched the way a rule set's are (entries in lower case).
ruleset::Matcher own_conditions(const std::vector<std::string>& domain,
                                const std::vector<std::string>& suffix,
                                const std::vector<std::string>& keyword,
                                const std::vector<ruleset::Cidr>& cidrs);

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
    // Stops at a "resolve" rule that a host name reaches (lookup_from set); see route_after_lookup.
    Decision route(const proto::Target& target) const;
    // Goes on from where `route` stopped, with the addresses the name resolved to: domain conditions still
    // look at the name, address conditions at these addresses (none after a failed lookup, so that only the
    // name's own rules can match).
    Decision route_resolved(const proto::Target& target, const std::vector<Address>& addresses,
                            std::size_t lookup_from) const;
    // The rule set of that tag, for the DNS rules that name it; null when there is none.
    const ruleset::Matcher* rule_set(const std::string& tag) const;

  private:
    struct Rule {
        ruleset::Matcher own;
        std::vector<const ruleset::Matcher*> sets;
        bool ip_is_private = false;
        bool invert = false;
        bool reject = false;
        bool resolve = false;
        bool conditionless = false;
        Outbound* outbound = nullptr;
        std::string description;
    };
    Decision decide(const std::string& host, std::uint16_t port, bool is_name,
                    const std::vector<Address>& addresses, std::size_t from, bool resolved) const;
    std::map<std::string, ruleset::Matcher> sets_;
    std::vector<Rule> rules_;
    Outbound* final_ = nullptr;
};

// The rest of a route that stopped at a "resolve" rule (`stopped.lookup_from` set): the host name is looked
// up through the system resolver, without blocking the loop, and the route goes on with its addresses. Most
// routes never stop, and so never start a coroutine for it.
asio::awaitable<Decision> route_after_lookup(const Router& router, const proto::Target& target,
                                             Decision stopped);

}  // namespace tolm::proxycore
