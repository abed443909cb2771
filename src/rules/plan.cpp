/*
 * Turns a routing mode, the user's region and the installed rule sets into the JSON sections of
 * one proxy configuration. build checks the mode first, then picks rule-set tags either from the
 * chosen categories or from the region's own layer, and those tags feed the rule-set entries, the
 * route rules and the DNS rules in turn. The DNS servers come last, because the remote pair is
 * added only when the rules or the final server need it. Errors end the build early and return no
 * plan, while an incomplete regional layer merely logs a warning and is left out. Besides its
 * input, the result depends on the TOLM_LOCAL_RESOLVERS environment variable.
 */
#include "src/rules/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::rules::plan {

namespace utf8 = base::utf8;
namespace {

using nlohmann::json;

// Linear search where the first matching id wins. The pointer refers into the caller's manifest,
// so it must not be kept beyond the life of that InstalledRules; null means the tag has no item.
const ManifestItem* find_item(const InstalledRules& installed, std::string_view tag) {
    for (const auto& item : installed.manifest.items) {
        if (item.id == tag)
            return &item;
    }
    return nullptr;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i)
            out += sep;
        out += v[i];
    }
    return out;
}

// Without a detour the key is left out altogether rather than set to an empty value. With it, the
// server is reached through the outbound tagged "proxy".
json dns_server(const char* type, std::string tag, std::string_view server, bool detour) {
    json s = {{"type", type}, {"tag", std::move(tag)}, {"server", std::string(server)}};
    if (detour)
        s["detour"] = "proxy";
    return s;
}

}  // namespace

std::string PlanError::display() const {
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // that lacks a text. The return after the switch serves only values outside the enum.
    switch (kind) {
        case PlanErrorKind::InvalidRoutingMode:
            return "不支持的分流模式：" + value;
        case PlanErrorKind::RouteTargetsEmpty:
            return "指定服务走 VPN 时至少要选一个分类";
        case PlanErrorKind::CategoryUnknown:
            return "未知分类：" + value;
        case PlanErrorKind::RuleSetMissing:
            return "规则数据里缺少规则集：" + value;
        case PlanErrorKind::TooManyRuleSets:
            return fmt::format("单套配置引用了 {} 个规则集，超过上限 {}", count, kMaxRuleSets);
    }
    return value;
}

const char* PlanError::reason() const {
    switch (kind) {
        case PlanErrorKind::InvalidRoutingMode:
            return "invalid_routing_mode";
        case PlanErrorKind::RouteTargetsEmpty:
            return "route_targets_empty";
        case PlanErrorKind::CategoryUnknown:
            return "category_unknown";
        case PlanErrorKind::RuleSetMissing:
            return "rule_set_missing";
        case PlanErrorKind::TooManyRuleSets:
            return "too_many_rule_sets";
    }
    return "";
}

// Only a bad mode counts as a wrong argument; the other kinds depend on the targets or on the
// installed data.
const char* PlanError::code() const {
    return kind == PlanErrorKind::InvalidRoutingMode ? "INVALID_ARGUMENT" : "PRECONDITION_FAILED";
}

std::string RoutePlan::default_domain_resolver() const {
    const json* servers = nullptr;
    if (dns.is_object()) {
        auto it = dns.find("servers");
        if (it != dns.end())
            servers = &*it;
    }
    // A freshly made RoutePlan has a null dns value and ends here, as does one whose server list
    // is empty.
    if (servers == nullptr || !servers->is_array() || servers->empty())
        return "dns-local-1";
    // Entries that are not objects or lack a string tag are skipped, so hand-made JSON does not
    // throw. The prefix test accepts "dns-local-9" but not "my-dns-local".
    for (const auto& s : *servers) {
        if (!s.is_object())
            continue;
        auto tag = s.find("tag");
        if (tag != s.end() && tag->is_string() &&
            tag->get_ref<const std::string&>().rfind("dns-local", 0) == 0) {
            return tag->get<std::string>();
        }
    }
    // With no local server, the first entry decides alone: if its tag is missing or not a string,
    // later entries are not tried and the fixed name is returned.
    const json& first = servers->front();
    if (first.is_object()) {
        auto tag = first.find("tag");
        if (tag != first.end() && tag->is_string())
            return tag->get<std::string>();
    }
    return "dns-local-1";
}

namespace {

// The region code, trimmed and lower-cased; nothing when it is blank.
std::optional<std::string> region_code_of(const PlanInput& in) {
    if (auto code = in.region.code_text()) {
        std::string c = utf8::to_ascii_lower(utf8::trim(*code));
        if (!c.empty())
            return c;
    }
    return std::nullopt;
}

// The domains that stay direct inside the local layer: only China's, and only outside proxy_selected.
const std::vector<std::string>* direct_exceptions(const PlanInput& in, bool selected,
                                                  const std::optional<std::string>& region_code) {
    // An empty optional compares unequal to "cn", so an unknown region also leaves here.
    if (selected || region_code != "cn")
        return nullptr;
    // An empty list gives null just like a missing one, so callers need a single null test and
    // emit no rule with an empty domain list. The pointer borrows from in.installed.
    auto it = in.installed.direct_exceptions.find("cn");
    return it != in.installed.direct_exceptions.end() && !it->second.empty() ? &it->second : nullptr;
}

// Carries the tags together with the reason they may be empty: an unknown region has no layer and
// sets no flag, while a known region with missing items sets layer_missing.
struct RuleSetChoice {
    std::vector<std::string> tags;
    // The region's layer is not installed completely: no local direct routing this time, and no local DNS.
    bool layer_missing = false;
};

// direct and proxy_all: the region's own layer, whole or not at all.
RuleSetChoice local_layer(const PlanInput& in, const std::optional<std::string>& region_code) {
    std::vector<std::string> layer;
    if (region_code == "cn") {
        layer = {"geosite-cn", "geoip-cn"};
    } else if (region_code) {
        // Regions other than China have an address set only, so "jp" gives just "geoip-jp" and
        // therefore no domain set for DNS.
        layer = {"geoip-" + *region_code};
    }
    if (layer.empty())
        return {};
    // Presence is judged by id alone. An item with an unacceptable path passes here and later
    // makes add_rule_set_entries fail the whole build instead of falling back.
    const bool complete = std::all_of(layer.begin(), layer.end(), [&](const std::string& t) {
        return find_item(in.installed, t) != nullptr;
    });
    if (complete)
        return {std::move(layer), false};
    base::log::warn("tolm_lib::rules::plan", "本地层规则集缺失（region={}，rule_set={}），本次不做本地直连",
                    *region_code, join(layer, ","));
    return {{}, true};
}

// proxy_selected: the rule sets of the chosen categories, each once, in order.
base::Result<std::vector<std::string>, PlanError> selected_rule_sets(const PlanInput& in) {
    // Tested before the loop, since a chosen category may itself list no rule sets and still be
    // valid; only an empty choice is an error.
    if (in.targets.empty())
        return base::err(PlanError{PlanErrorKind::RouteTargetsEmpty, {}});
    std::vector<std::string> tags;
    for (const auto& target : in.targets) {
        // The first unknown target ends the search: {"ai", "nope", "gone"} reports "nope" and does
        // not reach "gone".
        auto cat = std::find_if(in.installed.categories.begin(), in.installed.categories.end(),
                                [&](const Category& c) { return c.id == target; });
        if (cat == in.installed.categories.end()) {
            return base::err(PlanError{PlanErrorKind::CategoryUnknown, target});
        }
        for (const auto& tag : cat->rule_sets) {
            // Categories may share a set. With video = {geosite-video, geoip-video, geosite-ai}
            // followed by ai = {geosite-ai}, three tags remain, in first-seen order.
            if (std::find(tags.begin(), tags.end(), tag) == tags.end())
                tags.push_back(tag);
        }
    }
    // The limit applies after duplicates are dropped, so 32 distinct tags pass and 33 fail. The
    // number travels in count, and value stays empty.
    if (tags.size() > kMaxRuleSets) {
        return base::err(PlanError{PlanErrorKind::TooManyRuleSets, {}, tags.size()});
    }
    return tags;
}

// Fills rule_sets and rule_set_tags in the same order. On failure the entries added so far remain
// in the plan, so the caller has to discard it, as build does.
base::Result<void, PlanError> add_rule_set_entries(RoutePlan& plan, const PlanInput& in,
                                                   const std::vector<std::string>& tags) {
    for (const auto& tag : tags) {
        const ManifestItem* item = find_item(in.installed, tag);
        // An item whose path would leave the version directory is treated as absent.
        if (item == nullptr || !is_safe_item_path(item->file)) {
            return base::err(PlanError{PlanErrorKind::RuleSetMissing, tag});
        }
        // The path is made valid UTF-8 because the JSON library throws when it serialises a string
        // with broken bytes, and a file system path may contain them.
        plan.rule_sets.push_back(
            {{"tag", tag},
             {"type", "local"},
             {"format", "binary"},
             {"path", utf8::lossy((in.installed.dir / item->file).string(), base::BadUtf8::PerByte)}});
    }
    plan.rule_set_tags = tags;
    return {};
}

// Appends from narrow to broad: private addresses, the user's suffixes, the exceptions, then the
// rule sets. The order is part of the result, so a new rule needs a deliberate place.
void add_route_rules(RoutePlan& plan, const PlanInput& in, const std::vector<std::string>* exceptions,
                     const std::vector<std::string>& tags, bool selected) {
    plan.rules.push_back({{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}});
    if (!in.direct_suffixes.empty()) {
        plan.rules.push_back(
            {{"action", "route"}, {"domain_suffix", in.direct_suffixes}, {"outbound", "direct"}});
    }
    if (exceptions != nullptr) {
        plan.rules.push_back({{"action", "route"}, {"domain", *exceptions}, {"outbound", "route-local"}});
    }
    if (!tags.empty()) {
        // The same kind of rule serves opposite purposes: chosen categories go to the proxy,
        // whereas a regional layer goes to "route-local", whose default build sets by mode.
        plan.rules.push_back(
            {{"action", "route"}, {"rule_set", tags}, {"outbound", selected ? "proxy" : "route-local"}});
    }
}

// The chosen rule sets that hold domains (geosite), which DNS rules can match.
std::vector<std::string> domain_rule_sets(const PlanInput& in, const std::vector<std::string>& tags) {
    // The manifest's kind decides, not the tag's prefix: a "geosite-cn" item of another kind is
    // left out.
    std::vector<std::string> domain_sets;
    for (const auto& tag : tags) {
        const ManifestItem* item = find_item(in.installed, tag);
        if (item != nullptr && item->kind == "geosite")
            domain_sets.push_back(tag);
    }
    return domain_sets;
}

// Follows the order of the route rules. cn_smart and selected exclude each other, so at most one
// of the two rule-set rules is added, and the array may be empty.
json dns_rules_for(const PlanInput& in, const std::vector<std::string>* exceptions,
                   const std::vector<std::string>& domain_sets, bool cn_smart, bool selected) {
    json dns_rules = json::array();
    if (!in.direct_suffixes.empty()) {
        dns_rules.push_back({{"domain_suffix", in.direct_suffixes}, {"server", "dns-local-1"}});
    }
    if (exceptions != nullptr)
        dns_rules.push_back({{"domain", *exceptions}, {"server", "dns-local-1"}});
    if (cn_smart && !domain_sets.empty()) {
        dns_rules.push_back({{"rule_set", domain_sets}, {"server", "dns-local-1"}});
    }
    if (selected && !domain_sets.empty()) {
        dns_rules.push_back({{"rule_set", domain_sets}, {"server", "dns-remote-1"}});
    }
    return dns_rules;
}

// The local resolvers a setting names in place of the region's pair: TOLM_LOCAL_RESOLVERS, one or two
// addresses separated by a comma (one serves as both).
std::optional<std::pair<std::string, std::string>> resolvers_setting() {
    // Read anew on each build, so a changed setting takes effect with the next plan.
    const char* value = std::getenv("TOLM_LOCAL_RESOLVERS");
    if (value == nullptr)
        return std::nullopt;
    const std::string_view text(value);
    // Only the first comma splits. Without one, substr takes the whole text and the single address
    // fills both places.
    const auto comma = text.find(',');
    const std::string first(utf8::trim(text.substr(0, comma)));
    const std::string second(comma == std::string_view::npos ? first : utf8::trim(text.substr(comma + 1)));
    if (first.empty() || second.empty())
        return std::nullopt;
    return std::pair(first, second);
}

// Two local resolvers (the setting's, else the region's own when it is China), and the two remote ones when
// anything asks for them.
json dns_servers(bool local_cn, bool remote) {
    // The setting wins whatever the region is; local_cn only chooses between the built-in pairs.
    const auto local = resolvers_setting().value_or(
        local_cn ? std::pair<std::string, std::string>("223.5.5.5", "119.29.29.29")
                 : std::pair<std::string, std::string>("1.1.1.1", "8.8.8.8"));
    json servers = json::array();
    servers.push_back(dns_server("udp", "dns-local-1", local.first, false));
    servers.push_back(dns_server("udp", "dns-local-2", local.second, false));
    if (remote) {
        servers.push_back(dns_server("https", "dns-remote-1", "1.1.1.1", true));
        servers.push_back(dns_server("https", "dns-remote-2", kRemoteResolverHost, true));
    }
    return servers;
}

}  // namespace

base::Result<RoutePlan, PlanError> build(const PlanInput& in) {
    // Surrounding spaces are dropped but case counts, so " proxy_all " is accepted and "Direct" is
    // refused.
    const std::string mode(utf8::trim(in.mode));
    const bool selected = mode == "proxy_selected";
    if (mode != "direct" && mode != "proxy_all" && !selected) {
        return base::err(PlanError{PlanErrorKind::InvalidRoutingMode, mode});
    }
    const std::optional<std::string> region_code = region_code_of(in);
    const std::vector<std::string>* exceptions = direct_exceptions(in, selected, region_code);

    RuleSetChoice choice;
    if (selected) {
        auto tags = selected_rule_sets(in);
        if (!tags)
            return base::err(std::move(tags).error());
        choice.tags = std::move(*tags);
    } else {
        choice = local_layer(in, region_code);
    }
    // A reference into choice, which must therefore stay unchanged until the plan is finished.
    const std::vector<std::string>& tags = choice.tags;

    RoutePlan plan;
    if (auto added = add_rule_set_entries(plan, in, tags); !added)
        return base::err(std::move(added).error());
    add_route_rules(plan, in, exceptions, tags, selected);
    // Traffic that no rule matches goes direct when categories were picked, and through the proxy
    // otherwise.
    plan.final_outbound = selected ? "direct" : "proxy";
    // Under proxy_selected route_local_default stays unset, since no rule then names
    // "route-local".
    if (mode == "direct")
        plan.route_local_default = "direct";
    if (mode == "proxy_all")
        plan.route_local_default = "proxy";

    // China's local resolvers serve whenever its layer is in use (or the user picks categories), and the
    // smart split sends its domains there and the rest to the remote resolvers.
    const bool local_cn = region_code == "cn" && (selected || !choice.layer_missing);
    // For China in direct mode with a complete layer both flags are true. If an item is missing
    // both are false, and the DNS part looks like that of any other region.
    const bool cn_smart = local_cn && !selected;
    plan.domain_rule_set_tags = domain_rule_sets(in, tags);
    json dns_rules = dns_rules_for(in, exceptions, plan.domain_rule_set_tags, cn_smart, selected);
    // Must run before dns_rules is moved into the plan below. The cn_smart half is needed because
    // there the remote server appears only as the final one, not in a rule.
    const bool remote = cn_smart || std::any_of(dns_rules.begin(), dns_rules.end(), [](const json& r) {
                            return r.value("server", "") == "dns-remote-1";
                        });
    plan.dns = {{"servers", dns_servers(local_cn, remote)},
                {"rules", std::move(dns_rules)},
                {"final", cn_smart ? "dns-remote-1" : "dns-local-1"},
                {"strategy", "prefer_ipv4"}};
    return plan;
}

}  // namespace tolm::rules::plan
