// The routing plan: a profile's routing mode and targets, the user's region and the installed rules set
// turned into the routing-dependent sections of one proxy-core configuration (dns, route rules, rule sets,
// final outbound and the "route-local" default). Pure computation; it borrows its inputs and logs one warning
// when the local layer's rule sets are missing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/rules/install.hpp"
#include "src/rules/region.hpp"

namespace tolm::rules::plan {

inline constexpr std::size_t kMaxRuleSets = 32;
// The second remote resolver: a public DNS-over-HTTPS host.
inline constexpr const char* kRemoteResolverHost = "dns.google";

struct PlanInput {
    std::string_view mode;
    const Region& region;
    const std::vector<std::string>& targets;
    const InstalledRules& installed;
    const std::vector<std::string>& direct_suffixes;
};

struct RoutePlan {
    nlohmann::json dns;
    std::vector<nlohmann::json> rules;
    std::vector<nlohmann::json> rule_sets;
    std::vector<std::string> rule_set_tags;
    // The tags of rule_set_tags that hold domains ("geosite" sets); the others hold addresses.
    std::vector<std::string> domain_rule_set_tags;
    std::string final_outbound;
    std::optional<std::string> route_local_default;

    // The tag of the first "dns-local" server, else the first server's tag, else "dns-local-1".
    std::string default_domain_resolver() const;
};

enum class PlanErrorKind {
    InvalidRoutingMode,
    RouteTargetsEmpty,
    CategoryUnknown,
    RuleSetMissing,
    TooManyRuleSets
};

struct PlanError {
    PlanErrorKind kind;
    std::string value;  // the mode, the category id or the rule-set tag
    std::size_t count = 0;

    std::string display() const;
    // "invalid_routing_mode", ...
    const char* reason() const;
    // "INVALID_ARGUMENT" or "PRECONDITION_FAILED".
    const char* code() const;
};

base::Result<RoutePlan, PlanError> build(const PlanInput& input);

}  // namespace tolm::rules::plan
