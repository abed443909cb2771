// The commands whose bodies live with the assistant and application commands (src/app_commands): chat
// deletion and the clean-up of the user's own-server nodes, and the proxy-core upgrade and the credential
// rotation on an own server through its node agent.
#include "src/ai_session/ai_state.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/chat_delete.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/app_commands/upgrade.hpp"
#include "src/commands/bodies.hpp"
#include "src/node_agent/driver.hpp"
#include "src/node_tools/node_rotate.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

app_commands::ChatForget process_chat_forget(const std::shared_ptr<ai_session::AiState>& state) {
    return app_commands::ChatForget{
        [state](const std::string& session_id) {
            std::lock_guard lock(state->sessions_mu);
            state->sessions.erase(session_id);
        },
        [](const std::string& session_id) {
            app_commands::questions::Registry::global().cleanup_session(session_id);
        }};
}

// The node-agent client with tickets from the control plane.
base::Result<app_commands::upgrade::AgentReply, app_commands::upgrade::AgentFailure> live_agent_call(
    const std::string& server_id, const std::string& tool, const json& args, const std::string& label,
    std::chrono::seconds limit) {
    return node_agent::call_agent_tool(server_id, tool, args, label, limit);
}

// "serverId" as given (any JSON value), or nothing when absent.
std::optional<json> server_id_arg(const json& args) {
    const auto it = args.is_object() ? args.find("serverId") : args.end();
    return it == args.end() ? std::nullopt : std::optional<json>(*it);
}

}  // namespace

void bind_agent(Registry& r) {
    r.bind("node_upgrade_singbox", [](const json& args, const Context&) -> CommandResult {
        return app_commands::upgrade::node_upgrade_singbox(server_id_arg(args), live_agent_call);
    });
    r.bind("node_rotate_credentials", [](const json& args, const Context&) -> CommandResult {
        return node_tools::node_rotate::rotate_from_ui(server_id_arg(args));
    });
    r.bind("chat_delete", [](const json& args, const Context&) -> CommandResult {
        const auto state = ai_session::AiState::global();
        return app_commands::chat_delete(*state, *opt_text(args, "sessionId"), process_chat_forget(state));
    });
    r.bind("my_servers_forget_owned", [](const json&, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());  // start-up gave no service object
        app_commands::server_watch::forget_all_owned_nodes(*context.services, app_commands::app_handle::emit);
        return json{{"ok", true}};
    });
}

}  // namespace tolm::commands
