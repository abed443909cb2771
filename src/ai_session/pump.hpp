// The event pump of one assistant turn: reads the conversation loop's events in order until the loop closes
// its channel, turns them into the chat panel's UI events (answer and reasoning text through the layout
// filter, status lines, tool-call cards, compaction notices), collects the whole answer, writes an audit row
// per tool call and stores every assistant message the loop commits. A retried model request takes back
// what its failed attempt had added to the answer, here and in the window.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"
#include "src/ai_session/events.hpp"
#include "src/ai_session/layout_filter.hpp"
#include "src/store/error.hpp"

namespace tolm::ai_session::pump {

struct ToolRow {
    std::string name;
    std::string permission;  // "none", "read_only", "write", "execute"
    nlohmann::json schema;
};
// One row per tool, in list order; lookups take the first row of the name.
using ToolTable = std::vector<ToolRow>;
ToolTable tool_table(const ostrel::tools::ToolList& tools);

// "waiting_permission", "preparing_tool", "running_tool", "streaming_answer", "compacting", "completed" or
// "thinking", by the first row of words the lower-cased text contains.
std::string_view phase_for_status(std::string_view text);
// "ai.status.working" and the like.
std::string_view phase_text_key(std::string_view phase);
// "node_id=alpha region=jp" from the few members worth showing, else "调用 " + the tool name: the action line
// of the tool card's technical details (the window draws that last form in its own language).
std::string describe_tool_call(std::string_view tool_name, const std::optional<nlohmann::json>& input);

// Audit rows and chat messages in the process-wide store (nothing when it is not open; store errors dropped).
void record_tool_call_start(const std::string& session_id, const std::string& call_id,
                            const std::string& tool_name, const std::optional<nlohmann::json>& input,
                            const nlohmann::json* schema);
void record_tool_call_end(const std::string& call_id, const std::string& result, bool is_error);
// What became of a chat message the turn stored: its id, or why it is not stored ("disk_full" when the disk
// had no room for it, "store_error" for any other failure); neither when there was nothing to store (no
// store, no text).
struct Stored {
    std::optional<std::string> id;
    std::optional<std::string> unsaved;
};
// "disk_full" or "store_error": the reason word a failed write of the chat gives the window.
std::string unsaved_reason(const store::StoreError& error);

// A message stored during a running request is noted with it (app_commands::running), so that a page that
// loads meanwhile does not show it twice.
Stored persist_committed_message(const std::string& session_id, const ostrel::core::Message& message,
                                 const std::string& request_id = {});
// The turn's reply was cut at its output limit: its last stored message (`last_stored`) is marked so, or,
// when it stored none (the limit was spent before any text), an empty reply that carries the mark is stored,
// so that the history tells the cut reply after a reload.
Stored persist_cut_reply(const std::string& session_id, const std::optional<std::string>& last_stored,
                         const std::string& request_id);

struct PumpResult {
    std::string answer;
    layout::Filter filter;
    // The id of the last message the turn stored, and why one of them could not be stored.
    std::optional<std::string> last_stored;
    std::optional<std::string> unsaved;
};

// The pump's state for one turn; `handle` takes the events one at a time.
class EventPump {
  public:
    // `stop` is the request's cancellation token: a call that fails after it fired was stopped.
    EventPump(const events::SessionEmitter& emitter, const ToolTable& table, std::string session_id,
              base::CancellationToken stop = base::CancellationToken::none())
        : emitter_(emitter), table_(table), session_id_(std::move(session_id)), stop_(std::move(stop)) {}
    // The pump keeps the emitter and the table by reference for the whole turn: a temporary would be gone
    // before the first event.
    EventPump(const events::SessionEmitter&, ToolTable&&, std::string,
              base::CancellationToken = base::CancellationToken::none()) = delete;
    EventPump(events::SessionEmitter&&, const ToolTable&, std::string,
              base::CancellationToken = base::CancellationToken::none()) = delete;

    void handle(const ostrel::query::QueryEvent& event);
    PumpResult finish() &&;
    const std::string& answer() const { return answer_; }

  private:
    // Where the current model request began: the answer and the filter as they stood before its first
    // event, so that a retry puts both back; and what the window has been shown of it since.
    struct AttemptStart {
        std::size_t answer_size = 0;
        layout::Filter filter;
    };
    void begin_attempt();
    void on_retry(const ostrel::query::QueryEvent::RetryScheduled& retry);
    void on_stream(const ostrel::api::anthropic::AnthropicStreamEvent& event);
    void on_tool_start(const ostrel::query::QueryEvent::ToolStart& start);
    void on_tool_end(const ostrel::query::QueryEvent::ToolEnd& end);
    const ToolRow* find(std::string_view name) const;

    const events::SessionEmitter& emitter_;
    const ToolTable& table_;
    std::string session_id_;
    base::CancellationToken stop_;
    std::string answer_;
    layout::Filter filter_;
    // Open from a request's first stream event to the next event of another kind (rate limits aside).
    std::optional<AttemptStart> attempt_;
    ostrel::query::StreamedText shown_;
    std::map<std::string, std::chrono::steady_clock::time_point> started_;
    std::optional<std::string> last_stored_;
    std::optional<std::string> unsaved_;
};

// Runs the pump until the channel closes.
PumpResult run_pump(const events::SessionEmitter& emitter, const ToolTable& table, std::string session_id,
                    ostrel::query::QueryEventReceiver events,
                    base::CancellationToken stop = base::CancellationToken::none());

}  // namespace tolm::ai_session::pump
