#include "src/app_commands/upgrade.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::app_commands::upgrade {

namespace {

using app_tools::envelope::OrvenError;
using nlohmann::json;

OrvenError make(std::string code, std::string message, bool retryable, json details) {
    OrvenError e = OrvenError::make(std::move(code), std::move(message)).with_details(std::move(details));
    e.retryable = retryable;
    return e;
}

// The agent's message as shown: at most 300 characters, a longer one cut to 299 and "…".
std::string cut_message(std::string_view message) {
    if (base::utf8::count(message) <= 300)
        return std::string(message);
    return std::string(base::utf8::truncate(message, 299)) + "…";
}

const json* error_object(const json& reply) {
    if (!reply.is_object())
        return nullptr;
    const auto it = reply.find("error");
    return it != reply.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

base::Result<std::string, OrvenError> parse_server_id(const std::optional<json>& value) {
    if (value && value->is_string() && node_agent::is_server_id(value->get_ref<const std::string&>()))
        return value->get<std::string>();
    base::log::warn(kTarget, "[node_upgrade] code=INVALID_ARGUMENT reason=invalid_server_id");
    return base::err(make("INVALID_ARGUMENT", "server_id 不合法，这次没有升级", false,
                          json{{"reason", "invalid_server_id"}}));
}

base::Result<UpgradeReport, AgentFailure> interpret_reply(const json& reply, bool is_error) {
    bool failed = is_error;
    if (reply.is_object())
        if (const auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean())
            failed = is_error || !ok->get<bool>();
    if (failed) {
        if (const json* error = error_object(reply))
            if (const auto r = error->find("reason"); r != error->end() && *r == "agent_busy")
                return base::err(AgentFailure{AgentFailure::Kind::Busy, {}, true, std::nullopt});
        return base::err(node_agent::tool_failure(reply));
    }
    const auto field = [&](const char* key) -> const json* {
        if (!reply.is_object())
            return nullptr;
        const auto it = reply.find(key);
        return it == reply.end() ? nullptr : &*it;
    };
    const auto missing = [](const char* key) {
        return AgentFailure{AgentFailure::Kind::BadResponse, std::string("agent 回包缺少 ") + key, false,
                            std::nullopt};
    };
    const json* installed = field("installed");
    if (installed == nullptr || !installed->is_string())
        return base::err(missing("installed"));
    const json* target = field("target");
    if (target == nullptr || !target->is_string())
        return base::err(missing("target"));
    const json* upgraded = field("upgraded");
    if (upgraded == nullptr || !upgraded->is_boolean())
        return base::err(missing("upgraded"));
    return UpgradeReport{installed->get<std::string>(), target->get<std::string>(), upgraded->get<bool>()};
}

OrvenError upgrade_error(const AgentFailure& failure) {
    using Kind = AgentFailure::Kind;
    switch (failure.kind) {
        case Kind::BadResponse:
            return make("INTERNAL", "节点代理返回的数据不完整，这次没有升级", false,
                        json{{"reason", "agent_bad_response"}, {"detail", failure.text}});
        case Kind::Timeout:
            return make("TIMEOUT",
                        "节点在 180 秒内没有返回升级结果，可能仍在进行；不要立即重试，稍后确认节点状态", true,
                        json{{"reason", "agent_timeout"}});
        case Kind::ToolFailed: {
            const std::string cut = cut_message(failure.text);
            return make(
                "INTERNAL", "节点没能完成升级：" + cut, failure.retryable,
                json{{"reason", "agent_tool_failed"}, {"retryable", failure.retryable}, {"detail", cut}});
        }
        default:
            return node_agent::into_orven(failure);
    }
}

json report_json(const UpgradeReport& report) {
    return json{{"installed", report.installed}, {"target", report.target}, {"upgraded", report.upgraded}};
}

base::Result<json, OrvenError> upgrade_from_ui(const std::optional<json>& server_id,
                                               const CallAgentTool& call, std::chrono::seconds limit) {
    auto id = parse_server_id(server_id);
    if (!id)
        return base::err(std::move(id.error()));
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
            .count();
    };
    base::log::info(kTarget, "[node_upgrade] start server_id={}", *id);
    base::Result<UpgradeReport, AgentFailure> report =
        base::err(AgentFailure{AgentFailure::Kind::Unreachable, "节点代理客户端不可用", true, std::nullopt});
    if (call) {
        auto reply = call(*id, "upgrade_singbox", json::object(), "node_upgrade", limit);
        report = reply ? interpret_reply(reply->value, reply->is_error) : base::err(std::move(reply.error()));
    }
    if (report) {
        base::log::info(kTarget, "[node_upgrade] status=ok upgraded={} elapsed_ms={}", report->upgraded,
                        elapsed_ms());
        return report_json(*report);
    }
    OrvenError error = upgrade_error(report.error());
    std::string why = "unknown";
    if (error.details && error.details->is_object())
        if (const auto r = error.details->find("reason"); r != error.details->end() && r->is_string())
            why = r->get<std::string>();
    base::log::info(kTarget, "[node_upgrade] status=failed code={} reason={} elapsed_ms={}", error.code, why,
                    elapsed_ms());
    return base::err(std::move(error));
}

errors::CommandResult node_upgrade_singbox(const std::optional<json>& server_id, const CallAgentTool& call) {
    auto answer = upgrade_from_ui(server_id, call);
    if (answer)
        return std::move(*answer);
    const auto& e = answer.error();
    return base::err(errors::value(e.code, e.details ? *e.details : json(), e.retryable));
}

}  // namespace tolm::app_commands::upgrade
