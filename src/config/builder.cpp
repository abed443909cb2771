#include "src/config/builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/nodes/methods.hpp"

namespace tolm::config::builder {
namespace {

using nlohmann::json;
namespace utf8 = base::utf8;

constexpr std::string_view kTarget = "tolm_lib::config::builder";

base::Unexpected<RuntimeError> config_error(std::string message) {
    return base::err(RuntimeError::config(std::move(message)));
}

bool blank(std::string_view s) {
    return utf8::trim(s).empty();
}

bool illegal_host_char(char32_t c) {
    return utf8::is_whitespace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\';
}

std::string log_level_from_env() {
    const char* raw = std::getenv("TOLM_SINGBOX_LOG");
    if (raw == nullptr || !utf8::is_valid(raw))
        return "warn";
    std::string v = utf8::to_ascii_lower(utf8::trim(raw));
    if (v == "info" || v == "warn" || v == "debug" || v == "error")
        return v;
    return "warn";
}

RuntimeError undialable_method(std::string_view method) {
    RuntimeError e = RuntimeError::config_invalid(
        fmt::format("随包运行时不支持加密方式 {}，这个节点连不上，换一个节点再试", method));
    e.details = {{"reason", "unsupported_method"}, {"method", method}};
    return e;
}

}  // namespace

std::optional<RuntimeError> refuse_undialable(std::string_view method) {
    if (!nodes::is_shadowsocks_method(method) || nodes::bundled_core_dials(method))
        return std::nullopt;
    return undialable_method(method);
}

BuildInput BuildInput::create(NodeDescriptor node, std::uint16_t mixed_port, std::uint16_t clash_port,
                              std::string clash_secret) {
    BuildInput in;
    in.node = std::move(node);
    in.mixed_port = mixed_port;
    in.clash_port = clash_port;
    in.clash_secret = std::move(clash_secret);
    in.log_level = log_level_from_env();
    return in;
}

base::Result<void, RuntimeError> validate_input(const BuildInput& in) {
    if (in.clash_port == 0)
        return config_error("clash_port must not be zero");
    if (in.tun) {
        if (in.tun_excludes.empty())
            return config_error("TUN 模式必须给出排除网段，否则内网流量会全部进隧道");
    } else {
        if (in.mixed_port == 0)
            return config_error("mixed_port must not be zero");
        if (in.mixed_port == in.clash_port)
            return config_error("mixed_port and clash_port must differ");
    }
    if (blank(in.clash_secret))
        return config_error("clash secret must not be empty");
    return {};
}

base::Result<void, RuntimeError> validate_node(const NodeDescriptor& node) {
    const std::string& s = node.server;
    if (s.empty() || s.size() > 253)
        return config_error("server host is invalid");
    if (s.find("://") != std::string::npos)
        return config_error("server must be a bare host, not a URL");
    for (std::size_t i = 0; i < s.size();) {
        const auto d = utf8::decode_at(s, i);
        if (!d.valid || illegal_host_char(d.scalar))
            return config_error("server host contains illegal characters");
        i += d.length;
    }
    if (node.server_port == 0)
        return config_error("server_port must not be zero");
    return {};
}

base::Result<nlohmann::json, RuntimeError> node_outbound(const NodeDescriptor& node, const std::string& tag) {
    json out = {{"server", node.server}, {"server_port", node.server_port}, {"tag", tag}};
    if (const auto* ss = std::get_if<Shadowsocks>(&node.protocol)) {
        if (blank(ss->password))
            return config_error("password must not be empty");
        if (blank(ss->method))
            return config_error("method must not be empty");
        if (!nodes::is_shadowsocks_method(ss->method)) {
            return base::err(RuntimeError::unsupported(
                "shadowsocks method " + ss->method + " is not supported",
                json{{"method", ss->method}, {"supported", nodes::kShadowsocksMethods}}));
        }
        out["type"] = "shadowsocks";
        out["method"] = ss->method;
        out["password"] = ss->password;
    } else if (const auto* v = std::get_if<Vless>(&node.protocol)) {
        if (blank(v->uuid))
            return config_error("uuid must not be empty");
        if (blank(v->server_name))
            return config_error("server_name must not be empty");
        if (blank(v->public_key))
            return config_error("public_key must not be empty");
        out["type"] = "vless";
        out["uuid"] = v->uuid;
        if (v->flow && !blank(*v->flow))
            out["flow"] = *v->flow;
        out["tls"] = {
            {"enabled", true},
            {"server_name", v->server_name},
            {"reality", {{"enabled", true}, {"public_key", v->public_key}, {"short_id", v->short_id}}},
            {"utls", {{"enabled", true}, {"fingerprint", v->fingerprint.value_or("chrome")}}}};
    } else if (const auto* h = std::get_if<Hysteria2>(&node.protocol)) {
        if (blank(h->password))
            return config_error("password must not be empty");
        if (blank(h->server_name))
            return config_error("server_name must not be empty");
        out["type"] = "hysteria2";
        out["password"] = h->password;
        out["tls"] = {{"enabled", true}, {"insecure", h->insecure}, {"server_name", h->server_name}};
    }
    return out;
}

nlohmann::json inbound(const BuildInput& in) {
    if (!in.tun) {
        return {
            {"listen", "127.0.0.1"}, {"listen_port", in.mixed_port}, {"tag", "mixed-in"}, {"type", "mixed"}};
    }
    return {{"address", json::array({kTunAddress})},
            {"auto_route", true},
            {"dns_mode", "hijack"},
            {"mtu", 9000},
            {"route_exclude_address", in.tun_excludes},
            {"stack", "gvisor"},
            {"tag", "tun-in"},
            {"type", "tun"}};
}

namespace {

// A route rule's conditions on names and on addresses, as two rules with the same action (either may be
// nothing). A rule-set condition splits by what each set holds.
std::pair<std::optional<json>, std::optional<json>> split_by_condition(
    const json& rule, const std::vector<std::string>& domain_sets) {
    static constexpr std::array<std::string_view, 3> kNameKeys = {"domain", "domain_suffix",
                                                                  "domain_keyword"};
    static constexpr std::array<std::string_view, 2> kAddressKeys = {"ip_is_private", "ip_cidr"};
    json by_name = rule;
    json by_address = rule;
    bool has_name = false;
    bool has_address = false;
    for (auto key : kNameKeys) {
        by_address.erase(std::string(key));
        has_name |= rule.contains(std::string(key));
    }
    for (auto key : kAddressKeys) {
        by_name.erase(std::string(key));
        has_address |= rule.contains(std::string(key));
    }
    by_name.erase("rule_set");
    by_address.erase("rule_set");
    if (auto sets = rule.find("rule_set"); sets != rule.end() && sets->is_array()) {
        json names = json::array();
        json addresses = json::array();
        for (const auto& tag : *sets) {
            const bool domains = tag.is_string() && std::find(domain_sets.begin(), domain_sets.end(),
                                                              tag.get<std::string>()) != domain_sets.end();
            (domains ? names : addresses).push_back(tag);
        }
        if (!names.empty()) {
            by_name["rule_set"] = std::move(names);
            has_name = true;
        }
        if (!addresses.empty()) {
            by_address["rule_set"] = std::move(addresses);
            has_address = true;
        }
    }
    if (!has_name && !has_address)
        return {rule, std::nullopt};  // no condition at all: it stays where it is
    return {has_name ? std::optional<json>(std::move(by_name)) : std::nullopt,
            has_address ? std::optional<json>(std::move(by_address)) : std::nullopt};
}

// The plan's rules for a proxy-mode document. HTTP and SOCKS clients send host names, so an address condition
// never sees one unless the name is looked up: the name conditions come first, then one "resolve" rule
// (through the first local DNS server), then the address conditions, each group in the plan's order. Names
// a name rule decides are never looked up, and an address literal meets the same rules in the same order as
// before, since no name condition matches it. Without address conditions the rules stay as they are.
json proxy_mode_rules(const rules::plan::RoutePlan& plan) {
    json by_name = json::array();
    json by_address = json::array();
    for (const auto& rule : plan.rules) {
        auto [name_part, address_part] = split_by_condition(rule, plan.domain_rule_set_tags);
        if (name_part)
            by_name.push_back(std::move(*name_part));
        if (address_part)
            by_address.push_back(std::move(*address_part));
    }
    if (by_address.empty())
        return by_name;
    by_name.push_back({{"action", "resolve"}, {"server", plan.default_domain_resolver()}});
    for (auto& rule : by_address)
        by_name.push_back(std::move(rule));
    return by_name;
}

}  // namespace

base::Result<nlohmann::json, RuntimeError> build_routed_multi(const BuildInput& in,
                                                              const std::vector<NodeDescriptor>& nodes,
                                                              std::string_view selected,
                                                              const rules::plan::RoutePlan& plan) {
    if (auto ok = validate_input(in); !ok)
        return base::err(std::move(ok).error());
    if (nodes.empty())
        return config_error("配置里没有节点");

    json outbounds = json::array();
    std::vector<std::string> tags;
    std::vector<std::string> left_out;
    std::optional<RuntimeError> first_refusal;
    std::optional<RuntimeError> selected_refusal;
    for (const auto& node : nodes) {
        if (auto ok = validate_node(node); !ok)
            return base::err(std::move(ok).error());
        std::string tag = "node-" + node.id;
        auto ob = node_outbound(node, tag);
        if (!ob)
            return base::err(std::move(ob).error());
        // The core's check refuses a whole configuration for one such outbound: the profile's other nodes
        // stay usable only when it is left out.
        const auto* ss = std::get_if<Shadowsocks>(&node.protocol);
        if (auto refused = ss ? refuse_undialable(ss->method) : std::nullopt) {
            left_out.push_back(fmt::format("{} ({})", node.id, ss->method));
            if (node.id == selected)
                selected_refusal = refused;
            if (!first_refusal)
                first_refusal = std::move(refused);
            continue;
        }
        outbounds.push_back(std::move(*ob));
        tags.push_back(std::move(tag));
    }
    if (!left_out.empty())
        base::log::warn(kTarget, "随包运行时不支持这些节点的加密方式，配置里不放它们：{}",
                        fmt::join(left_out, ", "));
    // Starting on another node than the one asked for would carry traffic through a node the user did not
    // choose.
    if (selected_refusal)
        return base::err(std::move(*selected_refusal));
    if (tags.empty())
        return base::err(std::move(*first_refusal));

    const std::string wanted = "node-" + std::string(selected);
    const std::string& fallback = tags.front();
    const std::string& chosen = std::find(tags.begin(), tags.end(), wanted) != tags.end() ? wanted : fallback;
    outbounds.push_back({{"default", chosen}, {"outbounds", tags}, {"tag", "proxy"}, {"type", "selector"}});
    outbounds.push_back({{"tag", "direct"}, {"type", "direct"}});
    if (plan.route_local_default) {
        outbounds.push_back({{"default", *plan.route_local_default},
                             {"outbounds", {"direct", "proxy"}},
                             {"tag", "route-local"},
                             {"type", "selector"}});
    }

    json route_rules = json::array();
    if (in.tun) {
        route_rules.push_back(
            {{"action", "sniff"}, {"sniffer", {"http", "tls", "quic", "dns"}}, {"timeout", "300ms"}});
        route_rules.push_back({{"action", "hijack-dns"}, {"protocol", "dns"}});
    }
    if (in.tun) {
        for (const auto& r : plan.rules)
            route_rules.push_back(r);
    } else {
        route_rules = proxy_mode_rules(plan);
    }
    if (in.tun)
        route_rules.push_back({{"action", "reject"}, {"protocol", "quic"}});

    json route = {{"default_domain_resolver", plan.default_domain_resolver()},
                  {"final", plan.final_outbound},
                  {"rule_set", json(plan.rule_sets)},
                  {"rules", std::move(route_rules)}};
    if (in.tun)
        route["auto_detect_interface"] = true;

    json dns = plan.dns;
    if (in.tun && dns.is_object())
        dns["strategy"] = "ipv4_only";

    return json{{"log", {{"level", in.log_level}, {"timestamp", true}}},
                {"inbounds", json::array({inbound(in)})},
                {"outbounds", std::move(outbounds)},
                {"route", std::move(route)},
                {"dns", std::move(dns)},
                {"experimental",
                 {{"clash_api",
                   {{"external_controller", "127.0.0.1:" + std::to_string(in.clash_port)},
                    {"secret", in.clash_secret}}}}}};
}

std::string route_local_member(std::string_view routing_mode) {
    return routing_mode == "direct" ? "direct" : "proxy";
}

base::Result<void, std::string> reselect(json& config, std::string_view node_id,
                                         std::string_view routing_mode) {
    json* proxy = nullptr;
    json* route_local = nullptr;
    if (auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
        for (auto& ob : *outbounds) {
            if (!ob.is_object() || ob.value("type", "") != "selector")
                continue;
            const std::string tag = ob.value("tag", "");
            if (tag == "proxy")
                proxy = &ob;
            else if (tag == "route-local")
                route_local = &ob;
        }
    }
    if (proxy == nullptr)
        return base::err(std::string("配置里没有节点选择器"));
    const std::string member = "node-" + std::string(node_id);
    const json members = proxy->value("outbounds", json::array());
    if (!members.is_array() || std::find(members.begin(), members.end(), member) == members.end())
        return base::err(fmt::format("节点 {} 不在这次连接的配置里", node_id));
    (*proxy)["default"] = member;
    if (route_local != nullptr && (routing_mode == "direct" || routing_mode == "proxy_all"))
        (*route_local)["default"] = route_local_member(routing_mode);
    return {};
}

}  // namespace tolm::config::builder
