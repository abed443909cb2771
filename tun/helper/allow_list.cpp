#include "tun/helper/allow_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tolm::tun::helper {
namespace {

using nlohmann::json;
using Allowed = std::vector<std::string>;

// The JSON types a field may hold (several may be or-ed); null counts as the field being absent.
enum Kinds : unsigned {
    kText = 1,
    kFlag = 2,
    kWhole = 4,    // an integer
    kObject = 8,   // whatever it holds is not inspected here, only bounded in depth
    kList = 16,    // an array (of objects, checked element by element where the list is walked)
    kTexts = 32,   // an array of texts
    kWholes = 64,  // an array of integers
    kAny = 127,
};

struct Field {
    const char* key;
    unsigned kinds;
};
using Fields = std::vector<Field>;

// "inbounds" and "experimental" of the top level are judged where they are used, with their own messages.
const Fields kTop = {{"log", kObject},     {"dns", kObject},   {"inbounds", kAny},
                     {"outbounds", kList}, {"route", kObject}, {"experimental", kAny}};
const Fields kLog = {{"level", kText}, {"timestamp", kFlag}, {"disabled", kFlag}, {"output", kText}};
const Fields kInbound = {{"type", kText},
                         {"tag", kText},
                         {"address", kText | kTexts},
                         {"auto_route", kFlag},
                         {"route_exclude_address", kText | kTexts},
                         {"mtu", kWhole},
                         {"stack", kText},
                         {"strict_route", kFlag},
                         {"dns_mode", kText},
                         {"interface_name", kText}};
const Fields kOutbound = {{"type", kText},         {"tag", kText},     {"server", kText},
                          {"server_port", kWhole}, {"method", kText},  {"password", kText},
                          {"uuid", kText},         {"flow", kText},    {"tls", kObject},
                          {"outbounds", kTexts},   {"default", kText}, {"multiplex", kObject}};
const Fields kTls = {
    {"enabled", kFlag}, {"server_name", kText}, {"insecure", kFlag}, {"utls", kObject}, {"reality", kObject}};
const Fields kMultiplex = {{"enabled", kFlag}, {"protocol", kText}, {"max_connections", kWhole}};
const Fields kDns = {{"servers", kList},
                     {"rules", kList},
                     {"final", kText},
                     {"strategy", kText},
                     {"independent_cache", kFlag}};
const Fields kDnsServer = {{"type", kText}, {"tag", kText}, {"server", kText}, {"detour", kText}};
const Fields kDnsRule = {{"rule_set", kText | kTexts},
                         {"server", kText},
                         {"action", kText},
                         {"domain", kText | kTexts},
                         {"domain_suffix", kText | kTexts},
                         {"domain_keyword", kText | kTexts}};
const Fields kRoute = {{"rules", kList},
                       {"rule_set", kList},
                       {"final", kText},
                       {"auto_detect_interface", kFlag},
                       {"default_domain_resolver", kText | kObject}};
const Fields kRuleSet = {{"tag", kText}, {"type", kText}, {"format", kText}, {"path", kText}};
const Fields kRouteRule = {{"action", kText},
                           {"outbound", kText},
                           {"protocol", kText | kTexts},
                           {"sniffer", kText | kTexts},
                           {"timeout", kText},
                           {"rule_set", kText | kTexts},
                           {"ip_is_private", kFlag},
                           {"ip_version", kWhole},
                           {"domain", kText | kTexts},
                           {"domain_suffix", kText | kTexts},
                           {"domain_keyword", kText | kTexts},
                           {"ip_cidr", kText | kTexts},
                           {"port", kWhole | kWholes}};
const Fields kExperimental = {{"clash_api", kObject}};
const Allowed kOutboundTypes = {"shadowsocks", "vless", "hysteria2", "direct", "selector"};
const Allowed kDnsTypes = {"udp", "tcp", "tls", "https", "quic", "h3"};

// What a pass looks at: everything (the allow-list proper), or only the depth and the types, which is all
// that must be settled before a running tunnel is stopped for the new one.
enum class Pass { Full, Shape };

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool listed(const Allowed& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

Allowed keys_of(const Fields& fields) {
    Allowed keys;
    for (const auto& f : fields)
        keys.emplace_back(f.key);
    return keys;
}

bool all_of_kind(const json& array, bool (json::*is)() const noexcept) {
    return std::all_of(array.begin(), array.end(), [is](const json& e) { return (e.*is)(); });
}

bool fits(const json& value, unsigned kinds) {
    return value.is_null() || ((kinds & kText) && value.is_string()) ||
           ((kinds & kFlag) && value.is_boolean()) || ((kinds & kWhole) && value.is_number_integer()) ||
           ((kinds & kObject) && value.is_object()) || ((kinds & kList) && value.is_array()) ||
           ((kinds & kTexts) && value.is_array() && all_of_kind(value, &json::is_string)) ||
           ((kinds & kWholes) && value.is_array() && all_of_kind(value, &json::is_number_integer));
}

// The allow-list of one object (Full), then the types of its fields.
base::Result<void, ProtocolError> check_fields(const json& object, const Fields& fields,
                                               const std::string& section, Pass pass) {
    if (pass == Pass::Full)
        if (auto ok = deny_unknown(object, keys_of(fields), section); !ok)
            return ok;
    for (const auto& f : fields) {
        auto it = object.find(f.key);
        if (it != object.end() && !fits(*it, f.kinds))
            return base::err(
                protocol_error(kConfigInvalid, fmt::format("{} 字段 {} 的值类型不对", section, f.key)));
    }
    return {};
}

std::string type_of(const json& element) {
    auto it = element.find("type");
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-empty array whose elements must all be objects, each checked against its fields (then `each`).
template <typename Each>
base::Result<void, ProtocolError> check_array(const json& parent, const char* key, const Fields& fields,
                                              const std::string& section, Pass pass, Each each) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_array() || it->empty())
        return {};
    for (const auto& element : *it)
        if (!element.is_object())
            return base::err(protocol_error(kConfigInvalid, fmt::format("{} 的每一项都必须是对象", section)));
    for (const auto& element : *it) {
        if (auto ok = check_fields(element, fields, section, pass); !ok)
            return ok;
        if (auto ok = each(element); !ok)
            return ok;
    }
    return {};
}

base::Result<void, ProtocolError> nothing_more(const json&) {
    return {};
}

base::Result<void, ProtocolError> check_object(const json& parent, const char* key, const Fields& fields,
                                               const std::string& section, Pass pass) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object())
        return {};
    return check_fields(*it, fields, section, pass);
}

base::Result<void, ProtocolError> allow_list_pass(const json& config, Pass pass) {
    if (auto ok = check_fields(config, kTop, "顶层", pass); !ok)
        return ok;
    if (auto ok = check_object(config, "log", kLog, "log", pass); !ok)
        return ok;
    if (auto ok = check_array(config, "inbounds", kInbound, "inbounds", pass, nothing_more); !ok)
        return ok;
    auto outbound = [pass](const json& o) -> base::Result<void, ProtocolError> {
        if (pass == Pass::Full && !listed(kOutboundTypes, type_of(o)))
            return base::err(
                protocol_error(kConfigForbidden, fmt::format("outbounds 不支持的类型：{}", type_of(o))));
        if (auto ok = check_object(o, "tls", kTls, "outbounds.tls", pass); !ok)
            return ok;
        return check_object(o, "multiplex", kMultiplex, "outbounds.multiplex", pass);
    };
    if (auto ok = check_array(config, "outbounds", kOutbound, "outbounds", pass, outbound); !ok)
        return ok;
    if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
        if (auto ok = check_fields(*dns, kDns, "dns", pass); !ok)
            return ok;
        auto server = [pass](const json& s) -> base::Result<void, ProtocolError> {
            if (pass == Pass::Full && !listed(kDnsTypes, type_of(s)))
                return base::err(protocol_error(kConfigForbidden,
                                                fmt::format("dns.servers 不支持的类型：{}", type_of(s))));
            return {};
        };
        if (auto ok = check_array(*dns, "servers", kDnsServer, "dns.servers", pass, server); !ok)
            return ok;
        if (auto ok = check_array(*dns, "rules", kDnsRule, "dns.rules", pass, nothing_more); !ok)
            return ok;
    }
    if (auto route = config.find("route"); route != config.end() && route->is_object()) {
        if (auto ok = check_fields(*route, kRoute, "route", pass); !ok)
            return ok;
        if (auto ok = check_array(*route, "rule_set", kRuleSet, "route.rule_set", pass, nothing_more); !ok)
            return ok;
        if (auto ok = check_array(*route, "rules", kRouteRule, "route.rules", pass, nothing_more); !ok)
            return ok;
    }
    return check_object(config, "experimental", kExperimental, "experimental", pass);
}

base::Result<json, base::JsonError> parse_bounded(const std::string& text) {
    return base::parse_json(text, {base::DuplicateKeys::LastWins, kMaxConfigDepth});
}

bool too_deep(const base::JsonError& e) {
    return e.message == "recursion limit exceeded";
}

ProtocolError too_deep_error() {
    return protocol_error(kConfigInvalid, fmt::format("配置嵌套超过 {} 层", kMaxConfigDepth));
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
    auto parsed = parse_bounded(text);
    if (!parsed)
        return base::err(too_deep(parsed.error())
                             ? too_deep_error()
                             : protocol_error(kConfigInvalid, fmt::format("配置不是合法 JSON：{}",
                                                                          parsed.error().to_string())));
    json config = std::move(*parsed);
    if (!config.is_object())
        return base::err(protocol_error(kConfigInvalid, "配置必须是一个 JSON 对象"));
    if (auto ok = allow_list_pass(config, Pass::Full); !ok)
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

base::Result<void, ProtocolError> check_config_shape(const std::string& text) {
    if (text.size() > kMaxConfigBytes)
        return {};
    auto parsed = parse_bounded(text);
    if (!parsed && too_deep(parsed.error()))
        return base::err(too_deep_error());
    if (!parsed || !parsed->is_object())
        return {};
    return allow_list_pass(*parsed, Pass::Shape);
}

}  // namespace tolm::tun::helper
