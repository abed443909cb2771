#include "src/node_tools/node_rotate.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/stopped.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/control_plane/events.hpp"
#include "src/control_plane/servers.hpp"
#include "src/i18n/card_texts.hpp"
#include "src/node_agent/driver.hpp"
#include "src/seed/events.hpp"
#include "src/store/db.hpp"

namespace tolm::node_tools::node_rotate {

namespace {

using app_tools::display::Changed;
using app_tools::display::FactKey;
using app_tools::envelope::OrvenError;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

constexpr const char* kToolName = "NodeRotateCredentials";
constexpr std::string_view kChange = i18n::cards::kChange.zh;

long long rotation_elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
}

}  // namespace

// ---- live implementations

LiveBackend::LiveBackend(std::shared_ptr<node_agent::TicketSource> tickets,
                         std::shared_ptr<node_agent::McpRunner> runner, std::chrono::milliseconds wait,
                         std::chrono::milliseconds hard_cap)
    : tickets_(std::move(tickets)), runner_(std::move(runner)), wait_(wait), hard_cap_(hard_cap) {}

base::Result<node_agent::RotateReport, node_agent::AgentFailure> LiveBackend::rotate(
    const std::string& server_id, const base::CancellationToken& cancel) {
    // The operation may outlive this call (the driver's task runs on to its cap), so it holds the runner.
    node_agent::AgentOp<node_agent::RotateReport> op =
        [runner = runner_](const node_agent::AgentTicket& ticket, bool pin, base::Deadline deadline) {
            return runner->rotate(ticket, pin, deadline);
        };
    return node_agent::with_ticket<node_agent::RotateReport>(*tickets_, server_id, "node_rotate", wait_,
                                                             std::move(op), hard_cap_, cancel);
}

bool LiveRefresher::refresh(const std::string& server_id) {
    if (!fetcher_->fetch(server_id))
        return false;
    emitter_->emit(server_id);
    return true;
}

bool HostCredentials::fetch(const std::string& server_id) {
    return control_plane::servers::credentials(server_id).has_value();
}

void HostEvents::emit(const std::string& server_id) {
    const auto server = control_plane::servers::local_server(server_id);
    if (!server)
        return;
    const std::optional<std::string> node_id = server->local_node_id;
    control_plane::events::emit_server_changed(*server);
    if (!node_id)
        return;
    if (const auto store = store::GLOBAL.get())
        seed::emit_node_list_changed(*store, "node_rotated", std::nullopt, {*node_id});
}

// ---- the tool

std::unique_ptr<NodeRotateCredentialsTool> NodeRotateCredentialsTool::make_live() {
    auto backend = std::make_shared<LiveBackend>(std::make_shared<node_agent::ControlPlaneTickets>(),
                                                 std::make_shared<node_agent::HttpMcpRunner>());
    auto refresher =
        std::make_shared<LiveRefresher>(std::make_shared<HostCredentials>(), std::make_shared<HostEvents>());
    return std::make_unique<NodeRotateCredentialsTool>(std::move(backend), std::move(refresher));
}

NodeRotateCredentialsTool::NodeRotateCredentialsTool(std::shared_ptr<RotateBackend> backend,
                                                     std::shared_ptr<CredentialRefresher> refresher,
                                                     app_commands::questions::Registry* questions)
    : AppTool(kToolName),
      backend_(std::move(backend)),
      refresher_(std::move(refresher)),
      questions_(questions) {}

json NodeRotateCredentialsTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"server_id",
           {{"type", "string"}, {"description", "要更换连接密码的服务器 id，取自 MyServers 的 server_id"}}}}},
        {"required", json::array({"server_id"})},
        {"additionalProperties", false}};
}

base::Result<std::string, OrvenError> NodeRotateCredentialsTool::parse_server_id(const json& input) {
    if (input.is_object())
        if (const auto it = input.find("server_id"); it != input.end() && it->is_string())
            if (node_agent::is_server_id(it->get_ref<const std::string&>()))
                return it->get<std::string>();
    base::log::warn(kTarget, "[node_rotate] code=INVALID_ARGUMENT reason=invalid_server_id");
    return base::err(OrvenError::make("INVALID_ARGUMENT", "server_id 不合法，这次没有更换")
                         .with_details(json{{"reason", "invalid_server_id"}}));
}

namespace {

// The rotation, then the refresh (a failed refresh is still a rotation done), with the log lines.
base::Result<Rotated, OrvenError> rotate_and_refresh(RotateBackend& backend, CredentialRefresher& refresher,
                                                     const std::string& server_id,
                                                     const base::CancellationToken& cancel) {
    const auto started = std::chrono::steady_clock::now();
    base::log::info(kTarget, "[node_rotate] start server_id={}", server_id);
    auto report = backend.rotate(server_id, cancel);
    if (!report) {
        const auto& failure = report.error();
        const auto reason = node_agent::log_reason(failure);
        const auto elapsed = rotation_elapsed_ms(started);
        if (failure.kind == node_agent::AgentFailure::Kind::TokenUnavailable && failure.cp_error)
            base::log::info(kTarget, "[node_rotate] status=failed code={} reason={} elapsed_ms={}",
                            failure.cp_error->code, reason, elapsed);
        else
            base::log::info(kTarget, "[node_rotate] status=failed reason={} elapsed_ms={}", reason, elapsed);
        return base::err(node_agent::into_orven(failure));
    }
    const std::uint16_t port = report->port;
    const bool refreshed = refresher.refresh(server_id);
    const auto elapsed = rotation_elapsed_ms(started);
    if (refreshed)
        base::log::info(kTarget, "[node_rotate] status=ok refreshed=true elapsed_ms={}", elapsed);
    else
        base::log::info(
            kTarget, "[node_rotate] status=ok refreshed=false reason=credential_refresh_failed elapsed_ms={}",
            elapsed);
    return Rotated{port, refreshed};
}

}  // namespace

base::Result<Rotated, OrvenError> NodeRotateCredentialsTool::execute_rotation(
    const std::string& server_id, const base::CancellationToken& cancel) const {
    return rotate_and_refresh(*backend_, *refresher_, server_id, cancel);
}

ToolOutcome NodeRotateCredentialsTool::success_outcome(std::uint16_t port, bool refreshed) {
    std::string summary =
        fmt::format("连接密码已更换（新端口 {}）。当前连接仍在用旧端口，断开后重新连接才会生效。", port);
    std::vector<app_tools::display::Fact> facts{
        app_tools::display::fact(FactKey::NodeNewPort, json{{"port", port}})};
    if (!refreshed) {
        summary += "本机凭据刷新失败，请手动刷新服务器数据后再重连。";
        facts.push_back(app_tools::display::fact(FactKey::NodeCredentialRefreshFailed));
    }
    return ToolOutcome::success(std::move(summary),
                                json{{"ok", true}, {"port", port}, {"refreshed", refreshed}})
        .with_display(std::move(facts), Changed::Unknown);
}

base::Result<std::string, OrvenError> NodeRotateCredentialsTool::confirm(
    const json& input, const ostrel::tools::ToolContext& ctx) const {
    auto server_id = parse_server_id(input);
    if (!server_id)
        return base::err(std::move(server_id.error()));
    const auto request_id = app_tools::policy::current_request_id(ctx.session_id);
    if (!request_id)
        return base::err(OrvenError::make("INTERNAL", "无法确定当前请求，节点没有更换"));

    app_commands::questions::QuestionExtras card;
    card.kind = "node_rotate_confirm";
    card.default_index = 1;
    card.details = json{{"will_disconnect", true}};
    // The window draws the card in its language from the kind; the answer is the option.
    auto& questions = questions_ != nullptr ? *questions_ : app_commands::questions::Registry::global();
    auto [tx, rx] = base::oneshot<std::string>();
    questions.register_with(ctx.session_id, *request_id,
                            app_commands::questions::UserQuestionEvent{
                                i18n::cards::password_change_question(),
                                i18n::cards::confirm_options(i18n::cards::kChange), std::move(tx)},
                            std::move(card));
    // No limit of the tool's own: the registry settles an unanswered card when it expires.
    const auto answer = rx.recv(base::kForever, ctx.cancel_token);
    if (!answer || *answer != kChange) {
        base::log::warn(kTarget, "[node_rotate] reason=cancelled");
        return base::err(OrvenError::make("CANCELLED", "用户取消了更换连接密码"));
    }
    return std::move(*server_id);
}

ostrel::tools::ToolResult NodeRotateCredentialsTool::execute(json input,
                                                             const ostrel::tools::ToolContext& ctx) const {
    auto server_id = confirm(input, ctx);
    if (!server_id)
        return app_tools::finish(
            ctx, kToolName, ToolOutcome::fail(std::move(server_id.error())).with_display({}, Changed::None));
    // The agent's rotation is not cut off once asked for: a stop leaves it, and the refresh after it, to
    // finish on their own.
    auto outcome = app_tools::until_stopped(
        ctx, "更换连接密码",
        [backend = backend_, refresher = refresher_, id = *server_id] {
            auto rotated = rotate_and_refresh(*backend, *refresher, id, base::CancellationToken::none());
            if (rotated)
                return success_outcome(rotated->port, rotated->refreshed);
            // A rotation that timed out may still be going on at the agent.
            const bool may_be_running = rotated.error().code == "TIMEOUT";
            return ToolOutcome::fail(std::move(rotated.error()))
                .with_display({}, may_be_running ? Changed::Unknown : Changed::None);
        },
        [&] {
            return app_tools::LeftState{
                "这台服务器的连接密码可能正在更换；换好后本机会自动取回新的连接信息，在那之前当前连接仍用原来"
                "的。",
                {},
                json{{"server_id", *server_id}, {"rotation", "may_be_running"}}};
        });
    return app_tools::finish(ctx, kToolName, std::move(outcome));
}

// ---- the window's command

base::Result<json, OrvenError> rotate_value(const NodeRotateCredentialsTool& tool, const json& input) {
    auto server_id = NodeRotateCredentialsTool::parse_server_id(input);
    if (!server_id)
        return base::err(std::move(server_id.error()));
    auto rotated = tool.execute_rotation(*server_id);
    if (!rotated)
        return base::err(std::move(rotated.error()));
    return json{{"ok", true}, {"port", rotated->port}, {"refreshed", rotated->refreshed}};
}

app_commands::errors::CommandResult rotate_from_ui(const std::optional<json>& server_id) {
    const auto tool = NodeRotateCredentialsTool::make_live();
    auto answer = rotate_value(*tool, json{{"server_id", server_id ? *server_id : json()}});
    if (answer)
        return std::move(*answer);
    const auto& e = answer.error();
    return base::err(app_commands::errors::value(e.code, e.details ? *e.details : json(), e.retryable));
}

}  // namespace tolm::node_tools::node_rotate
