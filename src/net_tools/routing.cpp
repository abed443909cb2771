/*
 * Turns the answers of the route_get and route_set_mode services into what the model and the
 * window see: a Chinese summary, display facts and a Changed mark. Both tools pass no profile id
 * and leave through app_tools::finish on every path, failures included. For a mode change, the
 * summary and the facts are built separately from the same JSON, each by its own ordered chain of
 * tests where the first match wins. A new runtime or reconnect state therefore has to be placed in
 * both chains.
 */
#include "src/net_tools/routing.hpp"

#include <fmt/format.h>

#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

// Gives the bare interface word for use inside 「」, where mode_with_label would be too long. A mode
// without such a word, like "proxy_selected", is shown as it stands, and a missing one as "-".
std::string short_mode(const json& result) {
    const auto* mode = text_at(result, "routing_mode");
    if (mode == nullptr)
        return "-";
    if (*mode == "proxy_all")
        return "全局";
    if (*mode == "direct")
        return "智能";
    return *mode;
}

// "，目标分类：a、b" from the text members of "targets"; empty when there are none.
std::string targets_text(const json& result) {
    std::vector<std::string> names;
    if (const json* targets = array_at(result, "targets"))
        for (const auto& t : *targets)
            if (t.is_string())
                names.push_back(t.get<std::string>());
    // The leading comma belongs to this piece, so callers can put it straight after the mode and
    // the sentence still reads well when it is empty.
    const auto joined = fmt::format("{}", fmt::join(names, "、"));
    return joined.empty() ? std::string() : "，目标分类：" + joined;
}

// A missing text matches nothing, so callers can test a key without checking first that it is
// there.
bool text_is(const json& value, std::string_view key, std::string_view expected) {
    const auto* text = text_at(value, key);
    return text && *text == expected;
}

}  // namespace

// Keeps the raw value in front of the label, because "direct" and "proxy_all" are also the values
// RouteSetMode takes. An unknown mode comes back unchanged.
std::string mode_with_label(const std::string& mode) {
    if (mode == "proxy_selected")
        return fmt::format("{}（旧版「指定服务走 VPN」）", mode);
    if (mode == "proxy_all")
        return fmt::format("{}（界面上的「全局」/ Global）", mode);
    if (mode == "direct")
        return fmt::format("{}（界面上的「智能」/ Smart）", mode);
    return mode;
}

std::string backend_state_label(const std::string& state) {
    if (state == "running")
        return "已连接";
    if (state == "starting")
        return "连接中";
    if (state == "restarting")
        return "重启中";
    if (state == "degraded")
        return "已连接（状态异常）";
    return state;
}

// Yields one fact about the state of the change, plus a count if there are targets. For example,
// hot_switched true with targets ["a", "b"] gives ConnectionState "intact" and RoutingServiceCount
// 2.
std::vector<app_tools::display::Fact> route_change_facts(const json& result) {
    if (bool_at(result, "changed") == false)
        return {};
    std::vector<app_tools::display::Fact> facts;
    // The TUN states are tested before hot_switched and reconnect: a result with "tun_unknown" and
    // "reconnected" must report unknown ownership, not a restored connection.
    if (text_is(result, "runtime_state", "tun_unconfirmed"))
        facts.push_back(fact(FactKey::RoutingOwnership, json{{"state", "unconfirmed"}}));
    else if (text_is(result, "runtime_state", "tun_unknown"))
        facts.push_back(fact(FactKey::RoutingOwnership, json{{"state", "unknown"}}));
    else if (bool_at(result, "hot_switched") == true)
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "intact"}}));
    else if (text_is(result, "reconnect", "reconnect_failed"))
        facts.push_back(fact(FactKey::RoutingReconnectFailed));
    else if (text_is(result, "reconnect", "reconnected"))
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "restored"}}));
    else
        facts.push_back(fact(FactKey::EffectNextConnect));
    if (const json* targets = array_at(result, "targets"); targets && !targets->empty())
        facts.push_back(fact(FactKey::RoutingServiceCount, json{{"count", targets->size()}}));
    return facts;
}

std::string summarise_route_change(const json& result) {
    const auto n = short_mode(result);
    const auto s = targets_text(result);
    if (bool_at(result, "changed") == false)
        return fmt::format("已经是「{}」，没有改动。", n);
    const auto* runtime_state = text_at(result, "runtime_state");
    const std::string state = runtime_state ? *runtime_state : std::string();
    // Has to come before the hot-switch and reconnect sentences, which would otherwise state that
    // the mode is in effect although nobody could confirm the takeover.
    if (state == "tun_unknown")
        return fmt::format(
            "分流模式已切换为「{}」{}，TUN "
            "已启动，但当前平台未采集设备状态，无法确认是否接管，需要用系统命令确认。",
            n, s);
    if (bool_at(result, "hot_switched") == true)
        return fmt::format("分流模式已热切换为「{}」{}，连接未中断。", n, s);
    // Here the mode is saved and only the reconnect failed, so each sentence says "已保存" and
    // runtime_state decides what is said about the connection.
    if (text_is(result, "reconnect", "reconnect_failed")) {
        if (state == "idle" || state == "stopping")
            return fmt::format("分流模式已保存为「{}」{}，自动重连失败，后台组件已停止，当前没有连上。", n,
                               s);
        if (state == "failed")
            return fmt::format("分流模式已保存为「{}」{}，自动重连失败，后台组件启动失败，当前没有连上。", n,
                               s);
        // The backend is up or on its way up despite the reported error, so the text leaves open
        // whether the mode applies and points to RuntimeStatus.
        if (state == "running" || state == "starting" || state == "restarting" || state == "degraded")
            return fmt::format(
                "分流模式已保存为「{}」{}，但自动重连时报错；后台组件当前状态：{}，是否生效要用 "
                "RuntimeStatus 确认。",
                n, s, backend_state_label(state));
        if (state == "tun_unconfirmed")
            return fmt::format(
                "分流模式已保存为「{}」{}，但 TUN "
                "启动后没确认接管（设备没起来），当前可能没有真正接管流量，需要重新连接。",
                n, s);
        // Reached when runtime_state is missing (state is then empty) or has a name not listed
        // above.
        return fmt::format(
            "分流模式已保存为「{}」{}，自动重连失败，后台组件状态未知，是否生效要用 RuntimeStatus 确认。", n,
            s);
    }
    if (text_is(result, "reconnect", "reconnected"))
        return fmt::format("分流模式已切换为「{}」{}，已重新连接生效。", n, s);
    return fmt::format("分流模式已设为「{}」{}，下一次连接生效。", n, s);
}

ostrel::tools::ToolResult RouteGetTool::execute(nlohmann::json, const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->route_get(std::nullopt);
    if (!answer)
        return app_tools::finish(ctx, "RouteGet",
                                 ToolOutcome::fail(app_tools::service_error(answer.error())));
    const json& route = *answer;
    const auto* mode = text_at(route, "routing_mode");
    std::vector<app_tools::display::Fact> facts;
    // Only these three modes become a fact; any other still shows up in the summary through
    // mode_with_label.
    if (mode && (*mode == "direct" || *mode == "proxy_all" || *mode == "proxy_selected"))
        facts.push_back(fact(FactKey::RoutingMode, json{{"mode", *mode}}));
    if (const json* targets = array_at(route, "targets"); targets && !targets->empty())
        facts.push_back(fact(FactKey::RoutingCategoryCount, json{{"count", targets->size()}}));
    // A missing "effective" counts as not yet applied, which agrees with the default text chosen
    // for the summary below.
    if (!text_is(route, "effective", "current_connection"))
        facts.push_back(fact(FactKey::EffectNextConnect));

    const std::string labelled = mode ? mode_with_label(*mode) : std::string("-");
    std::string summary;
    // applied_mode decides the form of the summary: only when it is present can the saved mode be
    // set beside the one in use.
    if (const auto* applied = text_at(route, "applied_mode")) {
        const std::string targets = mode && *mode == "proxy_selected" ? std::string() : targets_text(route);
        const auto* effective = text_at(route, "effective");
        // Stays for "next_connection" and for a missing value; a value that is neither of the two
        // known ones is shown raw.
        std::string effect = "下次连接生效";
        if (effective && *effective == "current_connection")
            effect = "当前连接已生效";
        else if (effective && *effective != "next_connection")
            effect = *effective;
        summary = fmt::format("分流模式 {}，当前生效 {}{}。生效状态：{}。", labelled,
                              mode_with_label(*applied), targets, effect);
    } else if (bool_at(route, "connected") == true) {
        summary =
            fmt::format("分流模式 {}，连接在跑，但读不到它用的是这套配置，分流是否生效无法确认。", labelled);
    } else {
        summary = fmt::format("分流模式 {}，当前未连接，下次连接生效。", labelled);
    }
    return app_tools::finish(
        ctx, "RouteGet",
        ToolOutcome::success(std::move(summary), route).with_display(std::move(facts), Changed::Unknown));
}

// "proxy_selected" is not offered, though RouteGet can still report it as a mode already saved.
nlohmann::json RouteSetModeTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"mode", {{"type", "string"}, {"enum", {"direct", "proxy_all"}}}},
              {"confirm_reconnect", {{"type", "boolean"}, {"default", false}}}}},
            {"required", {"mode"}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult RouteSetModeTool::execute(nlohmann::json input,
                                                    const ostrel::tools::ToolContext& ctx) const {
    const auto* mode = text_at(input, "mode");
    if (mode == nullptr) {
        return app_tools::finish(ctx, "RouteSetMode",
                                 ToolOutcome::fail(OrvenError::make("INVALID_ARGUMENT", "缺少 mode"))
                                     .with_display({}, Changed::None));
    }
    // A missing flag counts as not confirmed, in line with the schema's default of false.
    const bool confirm = bool_at(input, "confirm_reconnect") == true;
    auto answer = services_->route_set_mode(std::nullopt, *mode, confirm);
    if (!answer) {
        auto e = app_tools::service_error(answer.error());
        // These four codes are taken as refusals that changed nothing. After any other error the
        // change may have gone through, so it is reported as Unknown.
        const bool untouched = e.code == "CONFLICT" || e.code == "NOT_FOUND" ||
                               e.code == "INVALID_ARGUMENT" || e.code == "PRECONDITION_FAILED";
        return app_tools::finish(
            ctx, "RouteSetMode",
            ToolOutcome::fail(std::move(e)).with_display({}, untouched ? Changed::None : Changed::Unknown));
    }
    const json& result = *answer;
    const bool unconfirmed = text_is(result, "runtime_state", "tun_unconfirmed");
    // The service call can succeed and the tool still fail: a change that left the connection down
    // or unconfirmed must not read as a success. If both conditions hold, the reason given is
    // "tun_unconfirmed".
    if (unconfirmed || text_is(result, "reconnect", "reconnect_failed")) {
        // The contains test is required, since operator[] on a const json must not be used with an
        // absent key. The pointer refers into answer, which outlives its use.
        const json* state =
            result.is_object() && result.contains("runtime_state") ? &result["runtime_state"] : nullptr;
        auto e = OrvenError::make("PRECONDITION_FAILED", summarise_route_change(result))
                     .with_details(json{{"reason", unconfirmed ? "tun_unconfirmed" : "reconnect_failed"},
                                        {"runtime_state", state ? *state : json(nullptr)}});
        // Stays Unknown unless the service says "none" or "restored"; a missing or unfamiliar
        // value claims nothing.
        const auto* connect_changed = text_at(result, "connect_changed");
        Changed changed = Changed::Unknown;
        if (connect_changed && *connect_changed == "none")
            changed = Changed::None;
        else if (connect_changed && *connect_changed == "restored")
            changed = Changed::Restored;
        return app_tools::finish(ctx, "RouteSetMode",
                                 ToolOutcome::fail(std::move(e))
                                     .with_display(route_change_facts(result), changed)
                                     .with_next(NextAction{"诊断一下", "DiagRun", json::object()}));
    }
    // A request for the mode already set also ends here, with the "没有改动" summary and no facts.
    return app_tools::finish(ctx, "RouteSetMode",
                             ToolOutcome::success(summarise_route_change(result), result)
                                 .with_display(route_change_facts(result), Changed::None));
}

}  // namespace tolm::net_tools
