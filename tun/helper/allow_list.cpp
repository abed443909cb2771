#include "tun/helper/allow_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tolm::tun::helper {
namespace {

using nlohmann::json;
using Allowed = std::vector<std::string>;

const Allowed kTop = {"log", "dns", "inbounds", "outbounds", "route", "experimental"};
const Allowed kLog = {"level", "timestamp", "disabled", "output"};
const Allowed kInbound = {"type", "tag",   "address",      "auto_route", "route_exclude_address",
                          "mtu",  "stack", "strict_route", "dns_mode",   "interface_name"};
const Allowed kOutbound = {"type", "tag",  "server", "server_port", "method",  "password",
                           "uuid", "flow", "tls",    "outbounds",   "default", "multiplex"};
const Allowed kTls = {"enabled", "server_name", "insecure", "utls", "reality"};
const Allowed kMultiplex = {"enabled", "protocol", "max_connections"};
const Allowed kDns = {"servers", "rules", "final", "strategy", "independent_cache"};
const Allowed kDnsServer = {"type", "tag", "server", "detour"};
const Allowed kDnsRule = {"rule_set", "server", "action", "domain", "domain_suffix", "domain_keyword"};
const Allowed kRoute = {"rules", "rule_set", "final", "auto_detect_interface", "default_domain_resolver"};
const Allowed kRuleSet = {"tag", "type", "format", "path"};
const Allowed kRouteRule = {"action",         "outbound",      "protocol",   "sniffer", "timeout",
                            "rule_set",       "ip_is_private", "ip_version", "domain",  "domain_suffix",
                            "domain_keyword", "ip_cidr",       "port"};
const Allowed kExperimental = {"clash_api"};
const Allowed kOutboundTypes = {"shadowsocks", "vless", "hysteria2", "direct", "selector"};
const Allowed kDnsTypes = {"udp", "tcp", "tls", "https", "quic", "h3"};

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool listed(const Allowed& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string type_of(const json& element) {
    auto it = element.find("type");
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-empty array whose elements must all be objects, each checked against its list (then `each`).
template <typename Each>
base::Result<void, ProtocolError> check_array(const json& parent, const char* key, const Allowed& allowed,
                                              const std::string& section, Each each) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_array() || it->empty())
        return {};
    for (const auto& element : *it)
        if (!element.is_object())
            return base::err(protocol_error(kConfigInvalid, fmt::format("{} 的每一项都必须是对象", section)));
    for (const auto& element : *it) {
        if (auto ok = deny_unknown(element, allowed, section); !ok)
            return ok;
        if (auto ok = each(element); !ok)
            return ok;
    }
    return {};
}

base::Result<void, ProtocolError> nothing_more(const json&) {
    return {};
}

base::Result<void, ProtocolError> check_object(const json& parent, const char* key, const Allowed& allowed,
                                               const std::string& section) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object())
        return {};
    return deny_unknown(*it, allowed, section);
}

base::Result<void, ProtocolError> allow_list_pass(const json& config) {
    if (auto ok = deny_unknown(config, kTop, "顶层"); !ok)
        return ok;
    if (auto ok = check_object(config, "log", kLog, "log"); !ok)
        return ok;
    if (auto ok = check_array(config, "inbounds", kInbound, "inbounds", nothing_more); !ok)
        return ok;
    auto outbound = [](const json& o) -> base::Result<void, ProtocolError> {
        if (!listed(kOutboundTypes, type_of(o)))
            return base::err(
                protocol_error(kConfigForbidden, fmt::format("outbounds 不支持的类型：{}", type_of(o))));
        if (auto ok = check_object(o, "tls", kTls, "outbounds.tls"); !ok)
            return ok;
        return check_object(o, "multiplex", kMultiplex, "outbounds.multiplex");
    };
    if (auto ok = check_array(config, "outbounds", kOutbound, "outbounds", outbound); !ok)
        return ok;
    if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
        if (auto ok = deny_unknown(*dns, kDns, "dns"); !ok)
            return ok;
        auto server = [](const json& s) -> base::Result<void, ProtocolError> {
            if (!listed(kDnsTypes, type_of(s)))
                return base::err(protocol_error(kConfigForbidden,
                                                fmt::format("dns.servers 不支持的类型：{}", type_of(s))));
            return {};
        };
        if (auto ok = check_array(*dns, "servers", kDnsServer, "dns.servers", server); !ok)
            return ok;
        if (auto ok = check_array(*dns, "rules", kDnsRule, "dns.rules", nothing_more); !ok)
            return ok;
    }
    if (auto route = config.find("route"); route != config.end() && route->is_object()) {
        if (auto ok = deny_unknown(*route, kRoute, "route"); !ok)
            return ok;
        if (auto ok = check_array(*route, "rule_set", kRuleSet, "route.rule_set", nothing_more); !ok)
            return ok;
        if (auto ok = check_array(*route, "rules", kRouteRule, "route.rules", nothing_more); !ok)
            return ok;
    }
    return check_object(config, "experimental", kExperimental, "experimental");
}

}  // namespace

base::Result<void, ProtocolError> deny_unknown(const json& object, const Allowed& allowed,
                                               const std::string& section) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (listed(allowed, key))
            continue;
        const bool redirects = ends_with(key, "_path") || ends_with(key, "_file") ||
                               key.find("certificate") != std::string::npos;
        return base::err(protocol_error(
            kConfigForbidden, fmt::format("{} 不允许字段 {}{}", section, key,
                                          redirects ? "（这类字段会把 root 的文件读写指到别处）" : "")));
    }
    return {};
}

base::Result<json, ProtocolError> prepare_config(const std::string& text,
                                                 const std::map<std::string, fs::path>& rule_index,
                                                 std::uint16_t clash_port, const std::string& clash_secret) {
    if (text.size() > kMaxConfigBytes)
        return base::err(protocol_error(
            kConfigTooLarge, fmt::format("配置 {} 字节，超过上限 {}", text.size(), kMaxConfigBytes)));
    json config;
    try {
        config = json::parse(text);
    } catch (const json::parse_error& e) {
        return base::err(protocol_error(kConfigInvalid, fmt::format("配置不是合法 JSON：{}", e.what())));
    }
    if (!config.is_object())
        return base::err(protocol_error(kConfigInvalid, "配置必须是一个 JSON 对象"));
    if (auto ok = allow_list_pass(config); !ok)
        return base::err(ok.error());
    if (auto log = config.find("log"); log != config.end() && log->is_object())
        log->erase("output");
    if (auto route = config.find("route"); route != config.end() && route->is_object()) {
        if (auto sets = route->find("rule_set"); sets != route->end() && sets->is_array()) {
            for (auto& set : *sets) {
                auto tag = set.find("tag");
                if (tag == set.end() || !tag->is_string())
                    return base::err(protocol_error(kConfigInvalid, "rule_set 缺少 tag"));
                const std::string name = tag->get<std::string>();
                if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                    name.find("..") != std::string::npos)
                    return base::err(
                        protocol_error(kConfigForbidden, fmt::format("rule_set tag 含路径成分：{}", name)));
                auto file = rule_index.find(name);
                if (file == rule_index.end())
                    return base::err(protocol_error(kRuleSetMissing, fmt::format("缺少规则数据：{}", name)));
                set["path"] = base::utf8::lossy(file->second.string());
                set["type"] = "local";
                set["format"] = "binary";
            }
        }
    }
    if (clash_port == 0)
        return base::err(protocol_error(kBadRequest, "clash 端口不能为 0"));
    if (!config.contains("experimental"))
        config["experimental"] = json::object();
    if (!config["experimental"].is_object())
        return base::err(protocol_error(kConfigInvalid, "experimental 必须是对象"));
    config["experimental"]["clash_api"] = {{"external_controller", fmt::format("127.0.0.1:{}", clash_port)},
                                           {"secret", clash_secret}};
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array())
        return base::err(protocol_error(kConfigInvalid, "配置缺少 inbounds"));
    if (inbounds->empty())
        return base::err(protocol_error(kConfigInvalid, "配置没有入站"));
    for (const auto& inbound : *inbounds) {
        const std::string type = inbound.is_object() ? type_of(inbound) : std::string();
        if (type != "tun")
            return base::err(
                protocol_error(kConfigForbidden, fmt::format("接管模式下只接受 tun 入站，收到 {}", type)));
    }
    return config;
}

}  // namespace tolm::tun::helper
