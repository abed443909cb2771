// One chat session of the window bound to one engine session: its model access, tool list, system prompt,
// loop settings, tool context, cost tracker and history, and the turn that runs one user message on the
// conversation loop while the event pump forwards the loop's events. Also the small functions a turn uses
// (the per-turn prompt, the usage object, the three turn errors, the layout commit, the profile look-ups) and
// the first-run opening behind "ai_session_kickoff".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "engine/query/query.hpp"
#include "src/ai_services/chat_request.hpp"
#include "src/ai_services/records.hpp"
#include "src/ai_session/ai_state.hpp"
#include "src/ai_session/events.hpp"
#include "src/ai_session/session_tools.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/rules/region.hpp"

namespace tolm::base {
class Clock;
}
namespace tolm::services {
class VpnToolServices;
}

namespace tolm::ai_session {

namespace fs = std::filesystem;

// The conversation loop's entry point; the engine's in the program, a scripted one in tests.
using LoopRunner = std::function<ostrel::query::QueryOutcome(
    const ostrel::api::AnthropicClient&, std::vector<ostrel::core::Message>&, const ostrel::tools::ToolList&,
    const ostrel::tools::ToolContext&, const ostrel::query::QueryConfig&,
    std::shared_ptr<ostrel::core::CostTracker>, std::optional<ostrel::query::QueryEventSender>,
    base::CancellationToken)>;

// What a session reaches outside itself.
struct SessionEnv {
    LoopRunner loop;
    events::Sink sink;
    const base::Clock* clock = nullptr;
    std::function<FileTools()> file_tools;
    fs::path data_dir;
    std::optional<std::string> language;  // none: current_language()

    // The engine loop, the application's event channel, the system clock, the engine's file tools and the
    // data directory.
    static SessionEnv process();
};

struct LogDirs {
    fs::path app;
    fs::path guard;
    static LogDirs detect(const fs::path& data_dir);
};

// Sets the appended system prompt to the environment block and the language line (replacing what it held).
void apply_turn_prompt(ostrel::query::QueryConfig& config, std::string_view language,
                       const rules::Region& effective, bool from_setting, const rules::Region& detected,
                       const LogDirs& logs);
// "zh" or "en": the stored interface language resolved against the system's tag.
std::string current_language();
// True unless the store is open and lists no profile.
bool has_any_config();
std::optional<std::string> active_config_id();
nlohmann::json usage_json(const ostrel::core::UsageInfo& usage);
app_tools::envelope::OrvenError panic_error(std::string_view message);
// The text is logged with keys and secret-like values masked.
app_tools::envelope::OrvenError upstream_error(std::string_view display, std::string_view api_key);
// The service refused for now (rate-limited or overloaded) until the loop's retries ran out: UPSTREAM_ERROR
// {"reason": "service_busy"}, retryable, which the window says as busy, to be tried later.
app_tools::envelope::OrvenError busy_error(std::string_view display, std::string_view api_key);
// The chat's provider does not send for the model with this API type: UNSUPPORTED {"model",
// "reason": "model_unsupported", "supported_models"}, so that the window names the models it takes.
app_tools::envelope::OrvenError model_unsupported_error(std::string_view model,
                                                        const std::vector<std::string>& supported);
app_tools::envelope::OrvenError budget_error(double spent_usd, double limit_usd);
// The reply was cut at its output limit (on every path of the loop): UPSTREAM_ERROR {"reason":
// "output_truncated"}, which the window says in its own words.
app_tools::envelope::OrvenError truncated_error();
// Validates the layout for the profile and saves it when it changed, then sends "layout-updated".
void commit_layout(const std::string& profile_id, const nlohmann::json& layout, const events::Sink& sink,
                   const base::Clock& clock);
// {"text": the first-run opening} for "lang" (trimmed; absent, empty or "system": the interface language),
// or the INVALID_ARGUMENT "unsupported_lang" error value.
base::Result<nlohmann::json, nlohmann::json> ai_session_kickoff(const nlohmann::json& args);

class OrvenSession {
  public:
    // Fails only when the model access cannot be built.
    static base::Result<std::shared_ptr<OrvenSession>, std::string> create(
        std::string session_id, const ai_services::LlmCredentials& credentials,
        std::shared_ptr<services::VpnToolServices> services, fs::path sessions_dir, SessionEnv env);
    ~OrvenSession();
    OrvenSession(const OrvenSession&) = delete;
    OrvenSession& operator=(const OrvenSession&) = delete;

    // Runs one user turn to its end; everything the window learns arrives as UI events. The slot is freed
    // after the turn's clean-up and before "ai-request-end". `unsaved_message`: why the user's message of
    // the turn could not be stored (pump::Stored), which its end says with whatever else was not stored.
    void send_message(std::string model_text, std::string request_id, base::CancellationToken cancel,
                      std::unique_ptr<RequestSlotGuard> slot,
                      std::optional<std::string> unsaved_message = std::nullopt);

    const std::string& id() const { return session_id_; }
    const std::string& language() const { return language_; }
    const ostrel::query::QueryConfig& config_template() const { return config_; }
    const ostrel::tools::ToolList& tools() const { return tools_; }
    const ostrel::tools::ToolContext& tool_context() const { return ctx_; }
    std::vector<ostrel::core::Message> history() const;

  private:
    OrvenSession() = default;

    std::string session_id_;
    std::string language_;
    std::string api_key_;
    // Set when the chat's provider refuses the model before sending anything.
    std::optional<ai_services::RefusedModel> refused_model_;
    SessionEnv env_;
    ostrel::query::QueryConfig config_;
    std::shared_ptr<ostrel::api::AnthropicClient> client_;
    ostrel::tools::ToolList tools_;
    ostrel::tools::ToolContext ctx_;
    std::shared_ptr<ostrel::core::CostTracker> cost_;
    std::shared_ptr<ostrel::api::ProviderRegistry> registry_;
    mutable std::mutex history_mu_;
    std::vector<ostrel::core::Message> history_;
    std::mutex cancel_mu_;
    std::optional<std::pair<std::string, base::CancellationToken>> cancel_slot_;
};

}  // namespace tolm::ai_session
