#include "src/config/builder.hpp"

#include <algorithm>
#include <cstdlib>

#include "src/rules/text.hpp"

namespace tolm::config::builder {
namespace {

using nlohmann::json;
namespace text = rules::text;

base::Unexpected<RuntimeError> config_error(std::string message) {
    return base::err(RuntimeError::config(std::move(message)));
}

bool blank(std::string_view s) {
    return text::trim(s).empty();
}

bool illegal_host_char(char32_t c) {
    return text::is_unicode_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\';
}

std::string log_level_from_env() {
    const char* raw = std::getenv("TOLM_SINGBOX_LOG");
    if (raw == nullptr || !text::is_valid_utf8(raw))
        return "warn";
    std::string v = text::ascii_lower(text::trim(raw));
    if (v == "info" || v == "warn" || v == "debug" || v == "error")
        return v;
    return "warn";
}

}  // namespace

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

const std::vector<std::string>& supported_ciphers() {
    static const std::vector<std::string> ciphers = {"aes-128-gcm",
                                                     "aes-192-gcm",
                                                     "aes-256-gcm",
                                                     "aes-128-ctr",
                                                     "aes-192-ctr",
                                                     "aes-256-ctr",
                                                     "chacha20-ietf-poly1305",
                                                     "xchacha20-ietf-poly1305",
                                                     "2022-blake3-aes-128-gcm",
                                                     "2022-blake3-aes-256-gcm",
                                                     "2022-blake3-chacha20-poly1305"};
    return ciphers;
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
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        if (!text::next_code_point(s, i, cp) || illegal_host_char(cp)) {
            return config_error("server host contains illegal characters");
        }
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
        const auto& ciphers = supported_ciphers();
        if (std::find(ciphers.begin(), ciphers.end(), ss->method) == ciphers.end()) {
            return base::err(
                RuntimeError::unsupported("shadowsocks method " + ss->method + " is not supported",
                                          json{{"method", ss->method}, {"supported", ciphers}}));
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
    for (const auto& node : nodes) {
        if (auto ok = validate_node(node); !ok)
            return base::err(std::move(ok).error());
        std::string tag = "node-" + node.id;
        auto ob = node_outbound(node, tag);
        if (!ob)
            return base::err(std::move(ob).error());
        outbounds.push_back(std::move(*ob));
        tags.push_back(std::move(tag));
    }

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
    for (const auto& r : plan.rules)
        route_rules.push_back(r);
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

}  // namespace tolm::config::builder
