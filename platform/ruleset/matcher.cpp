// Judging a connection against the rules of a set. A default rule holds when every condition present in it
// holds, the values within one condition being alternatives; the destination items (domain, keyword,
// regular expression and address) together form one condition.
#include <algorithm>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset {
namespace {

using namespace detail;

// Any one of these four satisfies the single destination condition, so rule_matches() tests them
// with one mask and not item by item.
constexpr std::uint32_t kDestinationItems =
    (1u << kDomain) | (1u << kDomainKeyword) | (1u << kDomainRegex) | (1u << kIpCidr);
constexpr std::uint32_t kPortItems = (1u << kPort) | (1u << kPortRange);

// With no domain known, the three name lists are skipped and only the addresses can decide; with
// neither, the answer is no.
bool destination_holds(const Rule& r, const Connection& c) {
    if (!c.domain.empty()) {
        if (r.domain && r.domain->matches(c.domain))
            return true;
        for (const auto& k : r.keywords) {
            if (c.domain.find(k) != std::string_view::npos)
                return true;
        }
        for (const auto& re : r.regexes) {
            if (RE2::PartialMatch(c.domain, *re))
                return true;
        }
    }
    return std::any_of(c.destinations.begin(), c.destinations.end(),
                       [&](const Address& a) { return r.ip.contains(a); });
}

// Single ports and ranges are alternatives. A connection without a port fails even against a range
// of 0 to 65535.
bool port_holds(const Rule& r, const Connection& c) {
    if (!c.port)
        return false;
    const std::uint16_t p = *c.port;
    return std::find(r.ports.begin(), r.ports.end(), p) != r.ports.end() ||
           std::any_of(r.port_ranges.begin(), r.port_ranges.end(),
                       [&](const PortRange& range) { return range.from <= p && p <= range.to; });
}

bool network_holds(const Rule& r, const Connection& c) {
    return !c.network.empty() &&
           std::find(r.networks.begin(), r.networks.end(), c.network) != r.networks.end();
}

// Recurses through logical rules. A default rule without items has nothing to fail and hits every
// connection; an "and" without sub-rules hits too, an "or" without sub-rules does not.
bool rule_matches(const Rule& r, const Connection& c) {
    bool hit = false;
    if (r.logical) {
        auto sub = [&](const Rule& s) { return rule_matches(s, c); };
        hit = r.any_of ? std::any_of(r.rules.begin(), r.rules.end(), sub)
                       : std::all_of(r.rules.begin(), r.rules.end(), sub);
    } else {
        // An item that cannot be judged denies the hit, whatever the other items say. A condition
        // the rule does not hold counts as met.
        hit = r.first_unsupported == kEndOfRule &&
              ((r.items & kDestinationItems) == 0 || destination_holds(r, c)) &&
              (!r.has(kNetwork) || network_holds(r, c)) && ((r.items & kPortItems) == 0 || port_holds(r, c));
    }
    return hit != r.invert;
}

// Depth first, in stored order. An empty result can mean "none" because the reader refuses codes
// without a name before a rule can carry one.
std::string_view first_unsupported(const std::vector<Rule>& rules) {
    for (const auto& r : rules) {
        if (r.first_unsupported != kEndOfRule)
            return item_name(r.first_unsupported);
        if (auto inner = first_unsupported(r.rules); !inner.empty())
            return inner;
    }
    return {};
}

}  // namespace

namespace detail {

// ".example.com" becomes "\r.example.com" in every version. "example.com" becomes "\nexample.com"
// from version 2 on; version 1 gets two keys instead, "example.com" for the name itself and
// "\r.example.com" for those below it. Repeated keys are left in, as Trie::build() accepts them.
std::vector<std::string> domain_keys(const RuleSet& set, std::uint8_t version) {
    std::vector<std::string> keys = set.domain;
    for (const auto& s : set.domain_suffix) {
        if (!s.empty() && s.front() == '.') {
            keys.push_back(kDotSuffix + s);
        } else if (version >= 2) {
            keys.push_back(kSuffix + s);
        } else {
            keys.push_back(s);
            keys.push_back(std::string{kDotSuffix, '.'} + s);
        }
    }
    return keys;
}

}  // namespace detail

Matcher::Matcher() = default;

Matcher::Matcher(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

// A default-constructed matcher holds no rules pointer and matches nothing, just like one with an
// empty rule list.
bool Matcher::matches(const Connection& connection) const {
    return rules_ && std::any_of(rules_->rules.begin(), rules_->rules.end(),
                                 [&](const Rule& r) { return rule_matches(r, connection); });
}

std::string_view Matcher::unsupported_item() const {
    return rules_ ? first_unsupported(rules_->rules) : std::string_view();
}

bool Matcher::empty() const {
    return !rules_ || rules_->rules.empty();
}

Matcher compile(const RuleSet& set) {
    auto rules = std::make_shared<Rules>();
    // An empty set must give no rule at all: a rule without items would match every connection.
    if (set == RuleSet{})
        return Matcher(std::move(rules));
    Rule r;
    if (auto keys = domain_keys(set, kWriteVersion); !keys.empty()) {
        r.items |= 1u << kDomain;
        r.domain = std::make_unique<Trie>(Trie::build(std::move(keys)));
    }
    if (!set.domain_keyword.empty()) {
        r.items |= 1u << kDomainKeyword;
        r.keywords = set.domain_keyword;
    }
    if (!set.ip_cidr.empty()) {
        r.items |= 1u << kIpCidr;
        r.ip = IpSet::from_cidrs(set.ip_cidr);
    }
    rules->rules.push_back(std::move(r));
    return Matcher(std::move(rules));
}

}  // namespace tolm::ruleset
