#include "src/net_tools/vpn.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/tools/tool_context.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

constexpr std::string_view kConnectHint = "换一个同地区节点，或运行 DiagRun 诊断";

std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty())
            out += "，";
        out += piece;
    }
    return out + "。";
}

std::string takeover_piece(const json& result) {
    const auto device_up = bool_at(result, "tun_device_up");
    if (device_up == false)
        return "但还没确认接管（没看到 TUN 设备），不要告诉用户已经接管";
    if (!device_up)
        return "当前平台未采集 TUN 设备状态，无法确认是否接管；不要告诉用户已经接管";
    const auto* routing = text_at(result, "routing_mode");
    if (routing && *routing == "direct")
        return "TUN 设备已就绪，但当前分流模式是直连，流量没有走进 VPN";
    if (!routing || *routing != "proxy_all")
        return "TUN 设备已就绪，按分流规则接管选定服务";
    const auto default_route = bool_at(result, "tun_default_route");
    if (default_route == false)
        return "TUN 设备已就绪，但默认路由还没指过来，接管尚未确认，不要告诉用户已经全部接管";
    if (!default_route)
        return "TUN 设备已就绪，但默认路由状态未采集，无法确认全部接管，不要告诉用户已经全部接管";
    return "TUN 设备已就绪、默认路由已指过来，全部流量已接管";
}

}  // namespace

ToolOutcome connect_success_outcome(const json& result) {
    const auto* config_name = text_at(result, "config_name");
    const auto* node_name = text_at(result, "node_name");
    const auto* exit_ip = text_at(result, "exit_ip");
    const std::string label = config_name ? *config_name : std::string("当前配置");
    std::vector<std::string> pieces;
    const auto* mode = text_at(result, "mode");
    if (mode && *mode == "tun") {
        pieces.push_back(fmt::format("已启动 TUN：配置「{}」", label));
        if (node_name)
            pieces.push_back(fmt::format("节点「{}」", *node_name));
        pieces.push_back(takeover_piece(result));
        pieces.push_back(exit_ip ? fmt::format("出口 IP {}", *exit_ip) : std::string("出口尚未确认"));
    } else {
        pieces.push_back(fmt::format("已连接：配置「{}」", label));
        if (node_name)
            pieces.push_back(fmt::format("节点「{}」", *node_name));
        const auto port = count_at(result, "mixed_port");
        pieces.push_back(port ? fmt::format("代理地址 127.0.0.1:{}", *port)
                              : std::string("本机代理端口未拿到"));
        const auto latency = count_at(result, "latency_ms");
        if (exit_ip && latency)
            pieces.push_back(fmt::format("出口 IP {}（{}ms）", *exit_ip, *latency));
        else if (exit_ip)
            pieces.push_back(fmt::format("出口 IP {}", *exit_ip));
        else
            pieces.push_back("出口 IP 仍在探测中");
    }
    std::vector<app_tools::display::Fact> facts;
    if (config_name)
        facts.push_back(fact(FactKey::ConfigName, json{{"name", *config_name}}));
    if (node_name)
        facts.push_back(fact(FactKey::NodeName, json{{"name", *node_name}}));
    if (exit_ip)
        facts.push_back(fact(FactKey::RuntimeExitIp, json{{"ip", *exit_ip}}));
    return ToolOutcome::success(join_pieces(pieces), result)
        .with_display(std::move(facts), Changed::None)
        .with_next(NextAction{"断开连接", "VpnDisconnect", json::object()});
}

ToolOutcome connect_failure_outcome(const services::Error& error) {
    OrvenError e;
    if (const auto* s = error.service()) {
        e = OrvenError::make(s->code, s->message);
        e.retryable = s->retryable;
        json details = s->details ? *s->details : json::object();
        if (details.is_object() && !details.contains("hint"))
            details["hint"] = kConnectHint;
        e.details = std::move(details);
    } else {
        e = OrvenError::make("INTERNAL", error.display()).with_details(json{{"hint", kConnectHint}});
    }
    const bool not_installed = e.code == "RUNTIME_NOT_INSTALLED";
    auto outcome = ToolOutcome::fail(std::move(e)).with_display({}, changed_of(error));
    if (not_installed)
        return std::move(outcome).with_next(NextAction{
            "检查后台组件版本", "OpenSettings", json{{"section", "advanced"}, {"row", "advanced.core"}}});
    return std::move(outcome).with_next(NextAction{"诊断一下", "DiagRun", json::object()});
}

ToolOutcome with_wait_note(ToolOutcome outcome, helper_guide::GuideOutcome wait) {
    push_sentence(outcome.summary, wait == helper_guide::GuideOutcome::Timeout
                                       ? "等待授权超时，没有建立连接。"
                                       : "已取消等待授权，没有建立连接。");
    return outcome;
}

ToolOutcome VpnConnectTool::connect_failure(const services::Error& error,
                                            const std::optional<std::string>& request_id,
                                            const base::CancellationToken& token) const {
    if (!helper_guide::is_guideable(error, *services_))
        return connect_failure_outcome(error);
    helper_guide::ServicesReadiness readiness(services_);
    auto guide = helper_guide::start(request_id, readiness, false, waits_.registry_or_global());
    if (guide) {
        const auto waited = helper_guide::wait(*guide, readiness, waits_.interval, waits_.limit, token);
        if (waited != helper_guide::GuideOutcome::Approved)
            return with_wait_note(connect_failure_outcome(error), waited);
    }
    auto retried = services_->vpn_connect(std::nullopt);
    if (retried)
        return connect_success_outcome(*retried);
    return connect_failure_outcome(retried.error());
}

ostrel::tools::ToolResult VpnConnectTool::execute(nlohmann::json,
                                                  const ostrel::tools::ToolContext& ctx) const {
    const auto request_id = app_tools::policy::current_request_id(ctx.session_id);
    auto connected = services_->vpn_connect(std::nullopt);
    auto outcome = connected ? connect_success_outcome(*connected)
                             : connect_failure(connected.error(), request_id, ctx.cancel_token);
    return app_tools::finish(ctx, "VpnConnect", std::move(outcome));
}

ostrel::tools::ToolResult VpnDisconnectTool::execute(nlohmann::json,
                                                     const ostrel::tools::ToolContext& ctx) const {
    auto stopped = services_->vpn_disconnect();
    if (stopped) {
        return app_tools::finish(
            ctx, "VpnDisconnect",
            ToolOutcome::success("已断开，网络恢复直连。", *stopped)
                .with_display({fact(FactKey::ConnectionState, json{{"state", "restored"}})}, Changed::None));
    }
    const auto& error = stopped.error();
    const auto* s = error.service();
    if (s == nullptr) {
        return app_tools::finish(ctx, "VpnDisconnect",
                                 ToolOutcome::fail(OrvenError::make("INTERNAL", error.display()))
                                     .with_display({}, Changed::Unknown));
    }
    const auto* reason = s->details ? text_at(*s->details, "reason") : nullptr;
    const bool proxy_kept = reason && *reason == "proxy_restore_failed";
    // Turned away while another connection operation held the runtime: the stop never began. Any other
    // failure comes part way through it.
    const bool untouched = reason && *reason == "runtime_busy";
    OrvenError e = OrvenError::make(
        s->code, proxy_kept ? std::string("没能断开：系统代理没有恢复，当前连接可能仍在运行") : s->message);
    e.retryable = s->retryable;
    e.details = s->details;
    auto outcome =
        ToolOutcome::fail(std::move(e)).with_display({}, untouched ? Changed::None : Changed::Unknown);
    if (proxy_kept)
        outcome = std::move(outcome).with_next(
            NextAction{"恢复网络", "NetRepair", json{{"action", "restore_direct"}}});
    return app_tools::finish(ctx, "VpnDisconnect", std::move(outcome));
}

}  // namespace tolm::net_tools
