// The bodies of the AI-service commands (records, connection test, the built-in DeepSeek key), of the chat
// commands (send, cancel, the first-run opening), of the two question commands and of the helper-approval
// guide's cancel, bound to their names.
#include "src/ai_services/commands.hpp"
#include "src/ai_session/ai_state.hpp"
#include "src/ai_session/chat.hpp"
#include "src/ai_session/session.hpp"
#include "src/app_commands/questions.hpp"
#include "src/commands/bodies.hpp"
#include "src/net_tools/helper_guide.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

ai_services::CommandEnv llm_env() {
    return ai_services::CommandEnv::process([] { ai_session::AiState::refresh_global(); });
}

ai_services::ProviderInput provider_input(const json& args) {
    ai_services::ProviderInput input;
    input.provider_id = opt_text(args, "providerId");
    input.name = opt_text(args, "name").value_or("");
    input.protocol = opt_text(args, "protocol").value_or("");
    input.base_url = opt_text(args, "baseUrl");
    input.model = opt_text(args, "model").value_or("");
    input.api_key = opt_text(args, "apiKey");
    return input;
}

}  // namespace

void bind_ai(Registry& r) {
    r.bind("llm_provider_list",
           [](const json&, const Context&) { return ai_services::llm_provider_list(llm_env()); });
    r.bind("llm_provider_save", [](const json& args, const Context&) {
        return ai_services::llm_provider_save(llm_env(), provider_input(args));
    });
    r.bind("llm_provider_delete", [](const json& args, const Context&) {
        return ai_services::llm_provider_delete(llm_env(), text(args, "providerId"));
    });
    r.bind("llm_provider_activate", [](const json& args, const Context&) {
        return ai_services::llm_provider_activate(llm_env(), text(args, "providerId"));
    });
    r.bind("llm_provider_test", [](const json& args, const Context&) {
        return ai_services::llm_provider_test(llm_env(), provider_input(args));
    });
    r.bind("deepseek_save_key", [](const json& args, const Context&) {
        return ai_services::deepseek_save_key(llm_env(), text(args, "key"));
    });
    r.bind("deepseek_key_status",
           [](const json&, const Context&) { return ai_services::deepseek_key_status(llm_env()); });
    r.bind("deepseek_clear_key",
           [](const json&, const Context&) { return ai_services::deepseek_clear_key(llm_env()); });

    r.bind("ai_session_kickoff", [](const json& args, const Context&) -> CommandResult {
        return ai_session::ai_session_kickoff(args);
    });
    r.bind("ai_send_message", [](const json& args, const Context& context) {
        std::optional<json> ui_context;
        if (const auto value = opt_any(args, "context"); !value.is_null())
            ui_context = value;
        return ai_session::chat::send_message_for_state(ai_session::chat::process_env(context.services),
                                                        text(args, "sessionId"), opt_text(args, "text"),
                                                        opt_bool(args, "hidden").value_or(false), ui_context);
    });
    r.bind("ai_cancel", [](const json& args, const Context&) -> CommandResult {
        const auto request_id = text(args, "requestId");
        auto answer = ai_session::chat::cancel(*ai_session::AiState::global(), request_id);
        // The request's approval guides end too, and it opens no new one for a while.
        if (answer.value("cancelled", false))
            net_tools::helper_guide::cancel_scope(request_id);
        return answer;
    });
    r.bind("helper_guide_cancel", [](const json& args, const Context&) -> CommandResult {
        net_tools::helper_guide::cancel(text(args, "requestId"));
        return json{{"ok", true}};
    });
    r.bind("list_pending_questions", [](const json& args, const Context&) {
        return app_commands::questions::list_pending_questions(app_commands::questions::Registry::global(),
                                                               text(args, "sessionId"));
    });
    r.bind("reply_user_question", [](const json& args, const Context&) {
        return app_commands::questions::reply_user_question(app_commands::questions::Registry::global(),
                                                            text(args, "sessionId"), text(args, "questionId"),
                                                            text(args, "answer"));
    });
}

}  // namespace tolm::commands
