/*
 * Turns JSON answers of the VPN service object into short Chinese sentences and display facts, and
 * wraps them as the results of four tools. An execute method checks what input it takes, calls the
 * service, builds a ToolOutcome from the answer or the error, and hands it to app_tools::finish
 * under the tool's name. The helpers read fields leniently: a missing or wrongly typed field falls
 * back to a default or drops its phrase, so a partial answer still gives readable text.
 * CatalogRefresh differs in running its call through until_stopped, with a second callback that
 * reports what a stopped refresh left.
 */
#include "src/net_tools/net.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/utf8.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/stopped.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"
#include "src/store/db.hpp"

namespace tolm::net_tools {

namespace {

// A key that is absent or holds no array counts as 0, so the summaries can print a number without
// checking first.
std::size_t length_of(const json& value, std::string_view key) {
    const json* list = array_at(value, key);
    return list ? list->size() : 0;
}

// "127.0.0.1:7890", the server alone, or "已启用（地址未配置）" for the first enabled proxy of a service.
std::optional<std::string> proxy_entry(const json& service) {
    // The order sets the priority: one entry stands for the whole service, and http wins over
    // https and socks when several are enabled.
    for (const char* kind : {"http", "https", "socks"}) {
        const json* entry = object_at(service, kind);
        // Comparing the optional with true skips a missing or non-boolean flag as well as false.
        if (entry == nullptr || bool_at(*entry, "enabled") != true)
            continue;
        const auto* server_text = text_at(*entry, "server");
        const auto server = server_text ? std::string(base::utf8::trim(*server_text)) : std::string();
        // An enabled proxy with a blank server ends the search here, so http enabled with "" gives
        // the placeholder even when https has a usable server.
        if (server.empty())
            return std::string("已启用（地址未配置）");
        if (const auto port = count_at(*entry, "port"))
            return fmt::format("{}:{}", server, *port);
        return server;
    }
    // An empty result means no proxy is enabled, which is how summarise_net_config leaves the
    // service out of its list.
    return std::nullopt;
}

// Codes without a translation are shown as they came, so a new reason from the service stays
// visible instead of turning into "未知", which is kept for an absent one.
std::string reason_shown(const json& answer) {
    const auto* reason = text_at(answer, "reason");
    if (reason == nullptr)
        return "未知";
    if (*reason == "offline")
        return "网络不可达";
    if (*reason == "local_write")
        return "本地写入失败";
    if (*reason == "invalid_content")
        return "内容不合法";
    return *reason;
}

// The text carries its own leading colon and is empty when neither count is given, so callers can
// put it straight after "已更新". A count of 0 is still shown: added 2 and removed 0 give "：新增 2、移除
// 0".
std::string change_suffix(const json& answer) {
    std::vector<std::string> parts;
    if (const auto added = int_at(answer, "added"))
        parts.push_back(fmt::format("新增 {}", *added));
    if (const auto removed = int_at(answer, "removed"))
        parts.push_back(fmt::format("移除 {}", *removed));
    return parts.empty() ? std::string() : fmt::format("：{}", fmt::join(parts, "、"));
}

// Cuts the text instead of parsing it: "2025-12-01T08:00:00Z" becomes "2025-12-01", with no time
// zone conversion. Empty text and a missing field both give an empty string, which callers read as
// no record.
std::string date_of_text(const json& value, std::string_view key) {
    const auto* text = nonempty_text_at(value, key);
    return text ? std::string(base::utf8::truncate(*text, 10)) : std::string();
}

// Falling back to the cache is still a success, told apart only by the sentence. The whole answer
// goes along as data, and the node count becomes a fact in each case, 0 if it is missing or not an
// integer.
ToolOutcome tolm_refresh_outcome(const json& answer) {
    const std::int64_t n = int_at(answer, "node_count").value_or(0);
    const auto* source = text_at(answer, "source");
    std::string summary;
    // The order of the tests matters: a "network" answer without changed set to true falls through
    // to the up-to-date sentence, and an absent or unknown source gets the neutral one at the end.
    if (source && *source == "cache")
        summary = fmt::format("这次没有更新免费节点（原因：{}），沿用本地缓存，现有 {} 个。",
                              reason_shown(answer), n);
    else if (source && *source == "network" && bool_at(answer, "changed") == true)
        summary = fmt::format("Tolm 免费节点已更新{}，现有 {} 个。已并入节点池，下次连接生效。",
                              change_suffix(answer), n);
    else if (source && *source == "network")
        summary = fmt::format("Tolm 免费节点已是最新（{} 个）。已并入节点池，下次连接生效。", n);
    else
        summary = fmt::format("Tolm 免费节点已检查（{} 个）", n);
    return ToolOutcome::success(std::move(summary), answer)
        .with_display({fact(FactKey::NetFreeNodeCount, json{{"count", n}})}, Changed::None);
}

// Works from the state field, unlike tolm_refresh_outcome, which works from source and changed.
// Being offline or lacking consent is a success with its own sentence, not an error.
ToolOutcome community_refresh_outcome(const json& answer) {
    const std::int64_t n = int_at(answer, "node_count").value_or(0);
    const auto* state_text = text_at(answer, "state");
    const std::string state = state_text ? *state_text : std::string();
    // This sentence stands when the state is missing or unknown, since the chain below has no
    // final else; such an answer carries no facts.
    std::string summary = "公开免费节点状态未知。";
    std::vector<app_tools::display::Fact> facts;
    if (state == "not_consented") {
        summary = "公开免费节点：还没有同意使用，未刷新。";
    } else if (state == "unchanged") {
        summary = fmt::format("公开免费节点已是最新（{} 个）。已并入节点池，下次连接生效。", n);
        facts.push_back(fact(FactKey::NetFreeNodeCount, json{{"count", n}}));
    } else if (state == "updated") {
        summary = fmt::format("公开免费节点已更新{}，现有 {} 个。已并入节点池，下次连接生效。",
                              change_suffix(answer), n);
        facts.push_back(fact(FactKey::NetFreeNodeCount, json{{"count", n}}));
    } else if (state == "offline") {
        // Neither offline sentence names a number, so no count fact is added. A missing cached
        // flag reads as no cache.
        summary =
            bool_at(answer, "cached") == true
                ? fmt::format("这次没有更新公开免费节点（原因：{}），沿用本地缓存。", reason_shown(answer))
                : fmt::format("这次没有更新公开免费节点（原因：{}），本地也没有可用缓存。",
                              reason_shown(answer));
    }
    return ToolOutcome::success(std::move(summary), answer).with_display(std::move(facts), Changed::None);
}

// The free nodes of `source` ("tolm" or "community") as a stopped refresh left them.
app_tools::LeftState free_nodes_now(services::VpnToolServices& services, const std::string& source) {
    auto status = services.default_profile_status();
    if (!status)
        return {"现在读不到免费节点的状态。", {}, nullptr};
    // The Tolm count sits at the top level of the status and the community count inside its
    // "public_free" block. If that block is missing, the count is 0.
    const json* block = source == "tolm" ? &*status : object_at(*status, "public_free");
    const std::int64_t n = block ? int_at(*block, "node_count").value_or(0) : 0;
    return {fmt::format("{}现在有 {} 个。", source == "tolm" ? "Tolm 免费节点" : "公开免费节点", n),
            {fact(FactKey::NetFreeNodeCount, json{{"count", n}})},
            json{{"source", source}, {"node_count", n}}};
}

}  // namespace

// Builds exactly four lines whatever the snapshot holds; an empty object gives zero counts, "不可解析"
// and "未知".
std::string summarise_net_config(const json& snapshot) {
    const json* proxies = array_at(snapshot, "proxies");
    // Counts every listed service, while items below holds only those with an enabled proxy. One
    // of two set up therefore reads "1/2".
    const std::size_t services = proxies ? proxies->size() : 0;
    std::vector<std::string> items;
    if (proxies) {
        for (const auto& service : *proxies) {
            if (auto entry = proxy_entry(service)) {
                const auto* name = text_at(service, "service");
                // A service without a name is shown as "-" so that its proxy is still listed.
                items.push_back(fmt::format("{} {}", name ? *name : std::string("-"), *entry));
            }
        }
    }
    std::vector<std::string> lines;
    lines.push_back(items.empty() ? fmt::format("代理：{} 个网络服务，都没有设置代理", services)
                                  : fmt::format("代理：{}/{} 个网络服务已设代理（{}）", items.size(),
                                                services, fmt::join(items, "、")));
    const json* dns = object_at(snapshot, "dns");
    // This has to be a named local: d binds to it when dns is missing, and it must live as long as
    // d is used.
    const json no_dns = json::object();
    const json& d = dns ? *dns : no_dns;
    const char* judgement = bool_at(d, "resolvable") == true ? "可解析" : "不可解析";
    const std::size_t dns_servers = length_of(d, "servers");
    // An empty probe domain still counts as present and is printed as it is; only a missing or
    // non-text one selects the shorter form.
    const auto* probe = text_at(d, "probe_domain");
    lines.push_back(probe ? fmt::format("DNS：{}（探测 {}，{} 个服务器）", judgement, *probe, dns_servers)
                          : fmt::format("DNS：{}（{} 个服务器）", judgement, dns_servers));
    const json* route = object_at(snapshot, "route");
    // An empty interface name is treated like a missing one, so the line says "未知" rather than
    // ending in nothing.
    const auto* interface = route ? nonempty_text_at(*route, "default_interface") : nullptr;
    lines.push_back(fmt::format("默认接口：{}", interface ? *interface : std::string("未知")));
    lines.push_back(fmt::format("回环监听端口：{} 个", length_of(snapshot, "listeners")));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// The cache line comes first and is always there; the lines on public nodes, trial nodes and
// servers appear only when their boolean is present, so an older or partial status gives fewer
// lines and no invented state.
std::string summarise_free_node_status(const json& status) {
    std::vector<std::string> lines;
    const std::int64_t n = int_at(status, "node_count").value_or(0);
    // The hash marks whether a cache exists, not the count: a status with node_count 3 but no
    // content_sha256 is reported as having no cache.
    if (text_at(status, "content_sha256")) {
        // This time is an integer in milliseconds, unlike the text dates below, so it is converted
        // first and then cut to its date: 1765000000000 gives 2025-12-06.
        const auto checked = int_at(status, "checked_at");
        lines.push_back(
            checked ? fmt::format("缓存里 {} 个，检查于 {}。", n, store::iso_from_ms(*checked).substr(0, 10))
                    : fmt::format("缓存里 {} 个，检查时间未知。", n));
    } else {
        lines.push_back(
            "还没有 Tolm 免费节点缓存；要用免费节点时，先确认用户选择了这个来源，再运行 CatalogRefresh。");
    }
    if (const json* public_free = object_at(status, "public_free")) {
        if (const auto consented = bool_at(*public_free, "consented")) {
            if (*consented) {
                const std::int64_t count = int_at(*public_free, "node_count").value_or(0);
                const auto date = date_of_text(*public_free, "last_checked_at");
                lines.push_back(
                    date.empty()
                        ? fmt::format("公开免费节点：已启用，池内 {} 个，还没有检查记录。", count)
                        : fmt::format("公开免费节点：已启用，池内 {} 个，最近检查于 {}。", count, date));
            } else {
                lines.push_back("公开免费节点：还没有同意使用，未刷新。");
            }
        }
    }
    if (const auto seed = bool_at(status, "seed_enabled"))
        lines.push_back(*seed ? "试用节点：自动更新已开启。" : "试用节点：自动更新已关闭。");
    if (const json* servers = object_at(status, "servers")) {
        if (const auto enabled = bool_at(*servers, "enabled")) {
            // Only an explicit false counts as logged out. A status without the field goes on to
            // the sync record instead of telling the user to log in.
            const bool logged_in = bool_at(*servers, "logged_in") != false;
            const auto date = date_of_text(*servers, "checked_at");
            // The switch is tested before the login, so disabled syncing is reported as such even
            // for a user who is not logged in.
            if (!*enabled)
                lines.push_back(date.empty()
                                    ? std::string("我的服务器：自动同步已关闭。")
                                    : fmt::format("我的服务器：自动同步已关闭；上次尝试同步于 {}。", date));
            else if (!logged_in)
                lines.push_back(
                    date.empty()
                        ? std::string("我的服务器：还没有登录，自动同步不会运行。")
                        : fmt::format("我的服务器：还没有登录，自动同步不会运行；上次尝试同步于 {}。", date));
            else
                lines.push_back(date.empty() ? std::string("我的服务器：还没有同步记录。")
                                             : fmt::format("我的服务器：上次尝试同步于 {}。", date));
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

ostrel::tools::ToolResult NetConfigGetTool::execute(nlohmann::json,
                                                    const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->net_config_get();
    if (!answer) {
        auto e = app_tools::tool_error(answer.error());
        // The error is copied in, not moved, because its code is read again on the next line.
        auto outcome = ToolOutcome::fail(e);
        if (e.code == "UNSUPPORTED") {
            // Unlike an appended sentence elsewhere, the stop goes in even after an empty message.
            if (!outcome.summary.ends_with("。"))
                outcome.summary += "。";
            outcome.summary += "当前平台不支持读取这些信息；可以用 DiagRun 做网络诊断。";
        }
        return app_tools::finish(ctx, "NetConfigGet", std::move(outcome));
    }
    const json& snapshot = *answer;
    // The fact counts all listed services, with or without a proxy, and the interface fact is
    // added only when there is a name to show.
    std::vector<app_tools::display::Fact> facts{
        fact(FactKey::NetServiceCount, json{{"count", length_of(snapshot, "proxies")}})};
    if (const json* route = object_at(snapshot, "route"))
        if (const auto* interface = nonempty_text_at(*route, "default_interface"))
            facts.push_back(fact(FactKey::NetDefaultInterface, json{{"name", *interface}}));
    return app_tools::finish(ctx, "NetConfigGet",
                             ToolOutcome::success(summarise_net_config(snapshot), snapshot)
                                 .with_display(std::move(facts), Changed::Unknown));
}

// The port is optional here because not every action is expected to have one. The lower bound of
// 1024 is stated only in this schema; execute does not repeat it and leaves smaller ports to the
// service.
nlohmann::json NetRepairTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"action",
               {{"type", "string"}, {"enum", {"restore_direct", "flush_dns", "set_proxy", "clear_proxy"}}}},
              {"port", {{"type", "integer"}, {"minimum", 1024}, {"maximum", 65535}}}}},
            {"required", {"action"}},
            {"additionalProperties", false}};
}

// Success depends on the answer's verified flag, not merely on the call returning: a repair that
// ran but was not confirmed is reported as an error.
ostrel::tools::ToolResult NetRepairTool::execute(nlohmann::json input,
                                                 const ostrel::tools::ToolContext& ctx) const {
    const auto* action = text_at(input, "action");
    if (action == nullptr)
        return app_tools::finish(ctx, "NetRepair",
                                 ToolOutcome::fail(OrvenError::make("INVALID_ARGUMENT", "缺少 action"))
                                     .with_display({}, Changed::None));
    std::optional<std::uint16_t> port;
    // The range is checked before the cast, since 70000 would otherwise wrap to 4464. A port that
    // is out of range, negative or not a number is passed on as absent, and the service decides
    // whether the action can do without it.
    if (const auto given = count_at(input, "port"); given && *given < 65536)
        port = static_cast<std::uint16_t>(*given);
    auto answer = services_->net_repair(*action, port);
    if (!answer) {
        // The repair checks the action and its port before it touches anything, and is turned away while
        // another connection operation holds the runtime; what fails after that may have done part of it.
        const auto* s = answer.error().service();
        const auto* reason = s && s->details ? text_at(*s->details, "reason") : nullptr;
        const bool untouched = s && (s->code == "INVALID_ARGUMENT" || (reason && *reason == "runtime_busy"));
        return app_tools::finish(ctx, "NetRepair",
                                 ToolOutcome::fail(app_tools::tool_error(answer.error()))
                                     .with_display({}, untouched ? Changed::None : Changed::Unknown));
    }
    const auto* detail_text = text_at(*answer, "detail");
    std::string detail = detail_text ? *detail_text : std::string("已执行");
    // Only a JSON true passes; a missing flag or the text "true" takes the failure path, where the
    // same detail becomes the error message.
    if (bool_at(*answer, "verified") == true)
        return app_tools::finish(
            ctx, "NetRepair",
            ToolOutcome::success(std::move(detail), *answer).with_display({}, Changed::None));
    return app_tools::finish(
        ctx, "NetRepair",
        ToolOutcome::fail(OrvenError::make("PRECONDITION_FAILED", std::move(detail))
                              .with_details(json{{"reason", "verify_failed"}, {"action", *action}})));
}

nlohmann::json CatalogRefreshTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"force", {{"type", "boolean"}, {"default", false}}},
              {"source", {{"type", "string"}, {"enum", {"tolm", "community"}}, {"default", "tolm"}}}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult CatalogRefreshTool::execute(nlohmann::json input,
                                                      const ostrel::tools::ToolContext& ctx) const {
    // The text "true" or any other non-boolean reads as false, so a malformed flag never forces a
    // refresh.
    const bool force = bool_at(input, "force") == true;
    std::string source = "tolm";
    // Absent and invalid are kept apart: leaving source out means "tolm", but a null, a number or
    // "Tolm" with a capital is refused before any service call.
    if (input.is_object() && input.contains("source")) {
        const auto* given = text_at(input, "source");
        if (given == nullptr || (*given != "tolm" && *given != "community")) {
            return app_tools::finish(
                ctx, "CatalogRefresh",
                ToolOutcome::fail(OrvenError::make("INVALID_ARGUMENT", "source 只能是 tolm 或 community")
                                      .with_details(json{{"reason", "invalid_source"}}))
                    .with_display({}, Changed::None));
        }
        source = *given;
    }
    // The list is fetched and then stored; the fetch is not cut off: a stop during it leaves the refresh to
    // finish on its own. A list that could not be fetched or read, or the public nodes not agreed to, stored
    // nothing; a failed write may have stored part of it.
    auto outcome = app_tools::until_stopped(
        ctx, "刷新免费节点",
        [services = services_, force, source] {
            // Takes the error twice: the original decides whether anything can have been stored,
            // and the converted one is what the caller sees.
            const auto failure = [](const services::Error& error, OrvenError shown) {
                return ToolOutcome::fail(std::move(shown))
                    .with_display(
                        {}, app_tools::refused_before_writing(error) ? Changed::None : Changed::Unknown);
            };
            // force reaches only the Tolm source; the community refresh takes no such argument.
            if (source == "tolm") {
                auto answer = services->default_profile_refresh(force);
                return answer ? tolm_refresh_outcome(*answer)
                              : failure(answer.error(), app_tools::tool_error(answer.error()));
            }
            // This source converts with service_error, which keeps details such as the reason
            // "consent_required"; tool_error above keeps code and message only.
            auto answer = services->community_nodes_refresh();
            return answer ? community_refresh_outcome(*answer)
                          : failure(answer.error(), app_tools::service_error(answer.error()));
        },
        [&] { return free_nodes_now(*services_, source); });
    return app_tools::finish(ctx, "CatalogRefresh", std::move(outcome));
}

ostrel::tools::ToolResult DefaultProfileStatusTool::execute(nlohmann::json,
                                                            const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->default_profile_status();
    if (!answer)
        return app_tools::finish(ctx, "DefaultProfileStatus",
                                 ToolOutcome::fail(app_tools::tool_error(answer.error())));
    const json& status = *answer;
    // Uses the same content_sha256 test as summarise_free_node_status, so the fact and the first
    // line of the text cannot disagree about whether a cache exists.
    const auto fact_of_cache =
        text_at(status, "content_sha256")
            ? fact(FactKey::NetFreeNodeCount, json{{"count", int_at(status, "node_count").value_or(0)}})
            : fact(FactKey::NetFreeCacheMissing);
    return app_tools::finish(ctx, "DefaultProfileStatus",
                             ToolOutcome::success(summarise_free_node_status(status), status)
                                 .with_display({fact_of_cache}, Changed::None));
}

}  // namespace tolm::net_tools
