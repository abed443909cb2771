// The UI events of one assistant turn (status lines, answer and reasoning chunks, tool calls, compaction, the
// request's end) and the payloads of "layout-updated" and the helper-approval guide's two events. Payloads
// are JSON objects with sorted keys, "contract_version" "2.32.0" and an "emitted_at" stamp (UTC, whole
// seconds, "Z"). Emission is fire and forget through a sink: the application's event channel in the program.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ui_event.hpp"
#include "src/app_tools/display.hpp"
#include "src/app_tools/envelope.hpp"

namespace tolm::base {
class Clock;
}
namespace tolm::app_commands::running {
class Registry;
}

namespace tolm::ai_session::events {

inline constexpr std::string_view kContractVersion = base::kUiContractVersion;
inline constexpr std::size_t kMaxResultBytes = 8192;

// Delivers one named event; never fails.
using Sink = std::function<void(base::UiEvent event, nlohmann::json payload)>;

// One turn's events, carrying its request id, assistant message id and (when given) the chat session it
// belongs to. With a running-request registry each event also carries its sequence number and is recorded
// there for a page that loads while the request runs.
class SessionEmitter {
  public:
    SessionEmitter(std::string request_id, std::string assistant_message_id, Sink sink,
                   const base::Clock& clock, std::string session_id = {},
                   app_commands::running::Registry* running = nullptr);

    // {"assistant_message_id", "request_id", "session_id"}.
    nlohmann::json base() const;
    // Puts the UI event envelope ("contract_version", "emitted_at") on an object payload and sends it.
    void emit(base::UiEvent event, nlohmann::json payload) const;

    void message_chunk(std::string_view chunk) const;
    void thinking_chunk(std::string_view chunk) const;
    void status(std::string_view phase, std::string_view text_key,
                std::optional<nlohmann::json> params = std::nullopt) const;
    // The "retrying" status with retry_params; when the window was shown any of the failed attempt's text
    // or thinking, "discarded" {"text", "thinking"} says what to take back off the end of the answer.
    void retrying(nlohmann::json params, std::string_view discarded_text,
                  std::string_view discarded_thinking) const;
    void compact(std::string_view phase, std::optional<std::uint64_t> tokens_before,
                 std::optional<std::uint64_t> tokens_after) const;
    void tool_start(std::string_view tool_call_id, std::string_view tool, std::string_view action,
                    std::string_view permission_level, std::optional<nlohmann::json> args_preview) const;
    // `stopped`: the call ended unsuccessfully after the user's stop had come ("stopped": true).
    void tool_end(std::string_view tool_call_id, std::string_view tool, bool success, std::string_view result,
                  std::optional<std::string> error_code, std::uint64_t duration_ms,
                  const std::vector<app_tools::envelope::NextAction>& next_actions,
                  const std::optional<app_tools::display::Display>& display, bool stopped = false) const;
    // `unsaved`: why the turn's messages could not all be stored ("disk_full", "store_error"), sent as
    // "unsaved": {"reason"}; null when everything was stored.
    void request_end(std::string_view result, std::optional<std::string> final_text,
                     const std::optional<app_tools::envelope::OrvenError>& error,
                     std::optional<nlohmann::json> usage, std::uint64_t duration_ms,
                     const std::optional<std::string>& unsaved = std::nullopt) const;

    const std::string& request_id() const { return request_id_; }

  private:
    std::string request_id_;
    std::string assistant_message_id_;
    Sink sink_;
    const base::Clock* clock_;
    std::string session_id_;
    app_commands::running::Registry* running_;
};

// A tool result as "tool-call-end" shows it: whole up to 8192 bytes, else cut on a character boundary at or
// before byte 8192 and followed by "…(truncated)"; and whether it was cut.
std::pair<std::string, bool> cut_result(std::string_view result);
// {"attempt", "delay_seconds" (whole seconds, at least 1), "max_attempts", "reason"}.
nlohmann::json retry_params(std::uint32_t attempt, std::uint32_t max_attempts, std::uint64_t delay_ms,
                            std::string_view reason);
void layout_updated(const Sink& sink, const base::Clock& clock, std::string_view config_id,
                    std::int64_t revision, const nlohmann::json& layout);
nlohmann::json helper_guide_requested_payload(const base::Clock& clock, std::string_view request_id,
                                              std::string_view source);
nlohmann::json helper_guide_settled_payload(const base::Clock& clock, std::string_view request_id,
                                            std::string_view outcome);

}  // namespace tolm::ai_session::events
