// The commands whose bodies live with the assistant and application commands (src/agent): chat deletion and
// the clean-up of the user's own-server nodes.
#include "src/agent/app_handle.hpp"
#include "src/agent/chat_delete.hpp"
#include "src/agent/questions.hpp"
#include "src/agent/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/ostrel_session/ai_state.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

agent::ChatForget process_chat_forget(const std::shared_ptr<ostrel_session::AiState>& state) {
    return agent::ChatForget{[state](const std::string& session_id) {
                                 std::lock_guard lock(state->sessions_mu);
                                 state->sessions.erase(session_id);
                             },
                             [](const std::string& session_id) {
                                 agent::questions::Registry::global().cleanup_session(session_id);
                             }};
}

}  // namespace

void bind_agent(Registry& r) {
    r.bind("chat_delete", [](const json& args, const Context&) -> CommandResult {
        const auto state = ostrel_session::AiState::global();
        return agent::chat_delete(*state, *opt_text(args, "sessionId"), process_chat_forget(state));
    });
    r.bind("my_servers_forget_owned", [](const json&, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());  // start-up gave no service object
        agent::server_watch::forget_all_owned_nodes(*context.services, agent::app_handle::emit);
        return json{{"ok", true}};
    });
}

}  // namespace tolm::commands
