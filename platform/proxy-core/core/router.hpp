// Picks the outbound for a destination from the configuration's route rules, in order, first match wins.
// Domain conditions look at host names, address conditions at IP literals only (no lookup is made to route).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore {

class Outbound;

// The compiled form of a list of domain and address conditions (one rule, or one rule set).
class Matcher {
  public:
    void add(const ruleset::RuleSet& set);
    bool matches(const std::string& host_lower, bool is_ip, const std::array<std::uint8_t, 16>& ip,
                 bool ip_v6) const;
    bool empty() const;

  private:
    std::unordered_set<std::string> exact_;
    std::unordered_set<std::string> suffix_;      // "example.com": the name and every name below it
    std::unordered_set<std::string> dot_suffix_;  // ".example.com": names below it only
    std::vector<std::string> keywords_;
    std::vector<ruleset::Cidr> cidrs_;
};

bool is_private_address(const std::array<std::uint8_t, 16>& ip, bool v6);

struct Decision {
    Outbound* outbound = nullptr;  // nullptr: rejected
    std::string rule;              // for the Clash API: "final", or the rule's index and kind
};

class Router {
  public:
    // `outbounds` maps tags to outbounds that outlive the router.
    Router(const RouteConfig& route, const std::map<std::string, Outbound*>& outbounds, Outbound* fallback);
    Decision route(const proto::Target& target) const;

  private:
    struct Rule {
        Matcher own;
        std::vector<const Matcher*> sets;
        bool ip_is_private = false;
        bool invert = false;
        bool reject = false;
        bool conditionless = false;
        Outbound* outbound = nullptr;
        std::string description;
    };
    std::map<std::string, std::unique_ptr<Matcher>> sets_;
    std::vector<Rule> rules_;
    Outbound* final_ = nullptr;
};

}  // namespace tolm::proxycore
