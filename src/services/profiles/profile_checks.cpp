// The profile field checks and the error mapping of profile writes.
#include "src/services/profiles/profile_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "src/store/error.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

// Turns raw profile fields into the form that is stored, or into an error with a machine-readable
// reason and a message for the user. The helpers up here build errors and check single addresses
// and CIDR blocks; the public checks call them and stop at the first failure, except that the
// target check gathers all bad ids of one kind. Nothing is shared between calls, so the checks can
// run in any order. config_store_error works at the other end, after a write has failed, and maps
// the store's error to the same kind of error.
Error invalid(std::string message, const char* reason) {
    return svc_error_with_details("INVALID_ARGUMENT", std::move(message), {{"reason", reason}});
}

Error invalid_dns(std::string message) {
    return invalid(std::move(message), "invalid_dns");
}

// The candidates under `key`: a missing member or one that is not an array counts as none.
ServiceResult<json> dns_candidates(const json& dns, const char* key) {
    json out = json::array();
    const auto it = dns.find(key);
    if (it == dns.end() || !it->is_array())
        return out;
    for (const auto& item : *it) {
        if (!item.is_string())
            return base::err(invalid_dns("DNS 候选必须是字符串数组"));
        if (ip_literal_family(item.get<std::string>()) == 0)
            return base::err(invalid_dns("DNS 地址不合法：" + item.get<std::string>()));
        out.push_back(item);
    }
    return out;
}

bool valid_cidr(const std::string& entry) {
    const auto slash = entry.find('/');
    if (slash == std::string::npos)
        return false;
    const int family = ip_literal_family(entry.substr(0, slash));
    const std::string prefix = entry.substr(slash + 1);
    // Ten digits at most keep the sum below within a 64-bit unsigned long, while leading zeros
    // still pass: "032" counts as 32.
    if (family == 0 || prefix.empty() || prefix.size() > 10)
        return false;
    unsigned long bits = 0;
    for (const char ch : prefix) {
        // isdigit is undefined for a negative char, hence the cast for bytes above 127.
        if (std::isdigit(static_cast<unsigned char>(ch)) == 0)
            return false;
        bits = bits * 10 + static_cast<unsigned long>(ch - '0');
    }
    return bits <= (family == 4 ? 32u : 128u);
}

}  // namespace

int ip_literal_family(const std::string& text) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1)
        return 4;
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return 6;
    return 0;
}

ServiceResult<json> validate_dns(const std::optional<json>& dns) {
    if (!dns)
        return json{{"local", json::array()}, {"mode", "auto"}, {"remote", json::array()}};
    if (!dns->is_object())
        return base::err(invalid_dns("DNS 配置必须是对象"));
    std::string mode = "auto";
    // A mode that is not a string counts as missing and leaves "auto"; a string must match
    // exactly.
    if (const auto it = dns->find("mode"); it != dns->end() && it->is_string()) {
        mode = it->get<std::string>();
        if (mode != "auto" && mode != "custom")
            return base::err(invalid_dns("DNS mode 只能是 auto 或 custom"));
    }
    auto local = dns_candidates(*dns, "local");
    if (!local)
        return base::err(std::move(local.error()));
    auto remote = dns_candidates(*dns, "remote");
    if (!remote)
        return base::err(std::move(remote.error()));
    // Counts are compared after each address was parsed, so a list that is too long and also holds
    // a bad address reports the address.
    if (local->size() > 3 || remote->size() > 2)
        return base::err(invalid_dns("DNS 候选数量超出上限（本地 3 个、境外 2 个）"));
    // A "local" that is no array was read as empty and fails here too; remote candidates do not
    // make up for it.
    if (mode == "custom" && local->empty())
        return base::err(invalid_dns("自定义 DNS 至少需要一个本地候选"));
    // The object is built anew, so unknown members of the input are not stored.
    return json{{"local", std::move(*local)}, {"mode", mode}, {"remote", std::move(*remote)}};
}

ServiceResult<json> validate_tun_excludes(std::string_view connect_mode,
                                          const std::optional<std::vector<std::string>>& excludes) {
    const std::vector<std::string> none;
    const std::vector<std::string>& list = excludes ? *excludes : none;
    if (!list.empty() && connect_mode != "tun")
        return base::err(invalid("内网排除只在接管全部流量时使用", "invalid_tun_excludes"));
    if (list.size() > 32)
        return base::err(invalid("内网排除最多 32 项", "invalid_tun_excludes"));
    for (const auto& entry : list)
        if (!valid_cidr(entry))
            return base::err(invalid("网段格式不合法：" + entry, "invalid_cidr"));
    return json(list);
}

ServiceResult<void> validate_routing_mode(std::string_view mode) {
    if (std::find(kRoutingModes.begin(), kRoutingModes.end(), mode) != kRoutingModes.end())
        return {};
    // A retired mode gets its own reason, so callers can tell a formerly accepted word from a
    // typo.
    if (std::find(kRetiredRoutingModes.begin(), kRetiredRoutingModes.end(), mode) !=
        kRetiredRoutingModes.end())
        return base::err(invalid("分流方式只有 direct / proxy_all 两档", "routing_mode_not_supported"));
    return base::err(invalid("不支持的分流策略：" + std::string(mode), "invalid_routing_mode"));
}

ServiceResult<void> check_targets(const std::vector<std::string>& targets,
                                  const std::vector<rules::Category>& categories) {
    if (targets.empty())
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "指定服务走 VPN 时至少要选一个分类",
                                                {{"reason", "route_targets_empty"}}));
    if (categories.empty())
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "规则数据尚未就绪",
                                                {{"reason", "rules_not_ready"}}));
    std::unordered_map<std::string, bool> classifiable;
    for (const auto& c : categories)
        classifiable[c.id] = c.dns_classifiable;
    json unknown = json::array();
    json unusable = json::array();
    // The loop runs to the end so that the error can list each bad target, repeats included.
    // Unknown ids are reported ahead of unusable ones.
    for (const auto& target : targets) {
        const auto it = classifiable.find(target);
        if (it == classifiable.end())
            unknown.push_back(target);
        else if (!it->second)
            unusable.push_back(target);
    }
    if (!unknown.empty())
        return base::err(svc_error_with_details("NOT_FOUND", "有分类不存在",
                                                {{"reason", "category_unknown"}, {"unknown", unknown}}));
    if (!unusable.empty())
        return base::err(
            svc_error_with_details("UNSUPPORTED", "这些分类没有域名规则集，不能用于指定服务走 VPN",
                                   {{"reason", "category_not_dns_classifiable"}, {"categories", unusable}}));
    return {};
}

Error config_store_error(const store::StoreError& e) {
    if (e.is(store::StoreErrorKind::NotFound))
        return svc_error_with_details("NOT_FOUND", "记录不存在", {{"reason", "not_found"}});
    if (e.is(store::StoreErrorKind::Invalid)) {
        // This text is the only sign of a duplicate name; if the store's wording changes, the
        // answer becomes INVALID_ARGUMENT.
        if (e.message.find("配置名已存在") != std::string::npos)
            return svc_error_with_details("CONFLICT", "配置名已存在", {{"reason", "duplicate_name"}});
        return svc_error_with_details("INVALID_ARGUMENT", e.message, {{"reason", "invalid_argument"}});
    }
    return svc_error("INTERNAL", e.display());
}

}  // namespace tolm::services
