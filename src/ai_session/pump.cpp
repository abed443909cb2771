/*
 * Carries the events of a running query to the page and into the store. run_pump receives events
 * until the channel ends and gives each to EventPump::handle, which emits text, thinking, tool and
 * status updates and records tool calls and finished replies. The answer is followed in two forms:
 * raw in answer_, and as the part that filter_ lets through to the page. The state at the start of
 * an attempt is saved, so a retry can take both back. A reply that cannot be stored is logged and
 * its reason returned, and the pump goes on. finish moves the state out and therefore comes last.
 */
#include "src/ai_session/pump.hpp"

#include <chrono>
#include <functional>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/history.hpp"
#include "src/app_commands/running_requests.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/policy.hpp"
#include "src/i18n/card_texts.hpp"
#include "src/logging/redact.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/store/tool_calls.hpp"

namespace tolm::ai_session::pump {

namespace {

using nlohmann::json;
namespace anth = ostrel::api::anthropic;
constexpr std::string_view kTarget = "tolm_lib::ostrel_session";

std::string_view permission_word(ostrel::tools::PermissionLevel level) {
    switch (level) {
        case ostrel::tools::PermissionLevel::None:
            return "none";
        case ostrel::tools::PermissionLevel::ReadOnly:
            return "read_only";
        case ostrel::tools::PermissionLevel::Write:
            return "write";
        // A level not named above gets the strongest word, so it is not shown as milder than it
        // is.
        default:
            return "execute";
    }
}

std::optional<json> parse(std::string_view text) {
    // The last argument turns exceptions off, and broken text gives a discarded value instead. The
    // valid text "null" still gives a value, a JSON null, and not an empty optional.
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// The steady clock does not go back, so the difference cannot be negative and the cast to unsigned
// holds.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// Keeps the name, permission word and schema of each tool in list order. The pump finds a tool's
// row by name when a call starts.
ToolTable tool_table(const ostrel::tools::ToolList& tools) {
    ToolTable table;
    table.reserve(tools.size());
    for (const auto& tool : tools)
        table.push_back(ToolRow{tool->name(), std::string(permission_word(tool->permission_level())),
                                tool->input_schema()});
    return table;
}

// The first group that matches wins, so the order of the checks is part of the result: "Preparing
// tool" contains both "prepar" and "tool" and counts as preparing. The text is lowered first, so
// the words listed here must be lower case.
std::string_view phase_for_status(std::string_view text) {
    const auto lower = base::utf8::lower_for_match(text);
    const auto any = [&](std::initializer_list<std::string_view> words) {
        for (const auto word : words)
            if (lower.find(word) != std::string::npos)
                return true;
        return false;
    };
    if (any({"permission", "确认"}))
        return "waiting_permission";
    if (any({"prepar", "准备"}))
        return "preparing_tool";
    if (any({"tool", "工具", "命令"}))
        return "running_tool";
    if (any({"stream", "respond", "answer", "回复"}))
        return "streaming_answer";
    // Comes before the completed group, so "compaction done" still counts as compacting.
    if (any({"compact", "压缩"}))
        return "compacting";
    if (any({"complete", "finished", "done", "完成"}))
        return "completed";
    // A text without any of the words, an empty one included, counts as thinking.
    return "thinking";
}

// The keys cannot be built from the phase names: "running_tool" maps to "working" and
// "preparing_tool" to "preparing". An unknown phase gets the thinking text.
std::string_view phase_text_key(std::string_view phase) {
    if (phase == "waiting_permission")
        return "ai.status.waiting_permission";
    if (phase == "preparing_tool")
        return "ai.status.preparing";
    if (phase == "running_tool")
        return "ai.status.working";
    if (phase == "streaming_answer")
        return "ai.status.streaming";
    if (phase == "compacting")
        return "ai.status.compacting";
    if (phase == "completed")
        return "ai.status.completed";
    return "ai.status.thinking";
}

// Builds a short description from a fixed set of arguments: {"region":"jp","lines":2,"url":"x"}
// gives "lines=2 region=jp". Arguments outside the set do not appear in it.
std::string describe_tool_call(std::string_view tool_name, const std::optional<json>& input) {
    std::string out;
    if (input && input->is_object()) {
        for (const auto& [key, value] : input->items()) {  // sorted by key
            if (key != "lines" && key != "region" && key != "node_id" && key != "version" &&
                key != "protocol" && key != "profile_id")
                continue;
            // Objects, arrays, booleans and nulls are left out even under a listed key.
            if (!value.is_string() && !value.is_number())
                continue;
            if (!out.empty())
                out += ' ';
            out += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    // Reached when the input is missing, is not an object or has no listed argument to show.
    if (out.empty())
        out = i18n::cards::tool_call_action(tool_name);
    return out;
}

// The schema is null for a tool that is not in the table, and the input is empty if it could not
// be parsed.
void record_tool_call_start(const std::string& session_id, const std::string& call_id,
                            const std::string& tool_name, const std::optional<json>& input,
                            const json* schema) {
    const auto store = store::GLOBAL.get();
    if (!store)
        return;
    store::tool_calls::ToolCallStart start;
    start.id = call_id;
    start.tool_name = tool_name;
    start.session_id = session_id;
    start.request_id = app_tools::policy::current_request_id(session_id);
    // Arguments are redacted before they reach the database. Input that could not be parsed is
    // stored as a JSON null.
    start.args = input ? app_tools::envelope::redact_args(schema, *input) : json();
    // The guard holds the connection until the function returns. The result of the write is
    // ignored, so a failed record does not stop the tool call.
    auto guard = store->conn();
    (void)store::tool_calls::begin(*guard, start);
}

// Completes the record begun under the same call id. The result is stored as one JSON string, even
// if its text is itself JSON.
void record_tool_call_end(const std::string& call_id, const std::string& result, bool is_error) {
    const auto store = store::GLOBAL.get();
    if (!store)
        return;
    auto guard = store->conn();
    (void)store::tool_calls::finish(*guard, call_id, json(result), is_error);
}

std::string unsaved_reason(const store::StoreError& error) {
    return error.disk_full() ? "disk_full" : "store_error";
}

namespace {

// Stores through the running request's ledger (so that a page loading meanwhile sees it once) and says what
// became of it.
Stored store_reply(const std::string& request_id, const std::string& id,
                   const std::function<store::StoreResult<void>(store::Conn&)>& write) {
    const auto store = store::GLOBAL.get();
    // Without a store the reply has neither an id nor a reason: this does not count as a failure
    // to save.
    if (!store)
        return {};
    // The callback can answer only with true or false, so the error is kept out here for the log
    // and the reason.
    std::optional<store::StoreError> failed;
    (void)app_commands::running::Registry::global().store_message(request_id, id, [&] {
        auto guard = store->conn();
        auto written = write(*guard);
        if (!written)
            failed = std::move(written).error();
        // Tells the ledger whether the message was written.
        return !failed;
    });
    if (!failed)
        return Stored{id, std::nullopt};
    base::log::warn(kTarget, "[agent] 回复没有存下：{}", failed->display());
    return Stored{std::nullopt, unsaved_reason(*failed)};
}

}  // namespace

Stored persist_committed_message(const std::string& session_id, const ostrel::core::Message& message,
                                 const std::string& request_id) {
    // User messages are not stored here, and they give neither an id nor a reason.
    if (!store::GLOBAL.get() || message.role == ostrel::core::Role::User)
        return {};
    std::string text;
    if (const auto* plain = std::get_if<std::string>(&message.content)) {
        text = *plain;
    } else {
        // Text blocks are joined with a newline and other blocks are skipped. The flag is needed
        // because an empty first block still counts: "" and "b" give "\nb", which a test for empty
        // text would miss.
        bool first = true;
        for (const auto& block : std::get<std::vector<ostrel::core::ContentBlock>>(message.content)) {
            if (const auto* t = std::get_if<ostrel::core::ContentBlock::Text>(&block.value)) {
                if (!first)
                    text += '\n';
                text += t->text;
                first = false;
            }
        }
    }
    auto stripped = layout::strip(text);
    // A message that is blank once stripped is not stored. Trimming serves this test only: the
    // text that is stored keeps its outer white space.
    if (base::utf8::trim(stripped.text).empty())
        return {};
    // The store's id carries a process-wide counter besides the time, so two messages committed in the same
    // clock tick do not collide on the table's key (the second would be lost).
    const auto id = store::chat::new_message_id();
    return store_reply(request_id, id, [&](store::Conn& conn) {
        return store::chat::append_message(conn, id, session_id, "assistant", stripped.text, std::nullopt);
    });
}

// Marks a reply as cut off. If the run already stored a message, that row gets the mark; otherwise
// an empty assistant message is added to carry it.
Stored persist_cut_reply(const std::string& session_id, const std::optional<std::string>& last_stored,
                         const std::string& request_id) {
    if (!store::GLOBAL.get())
        return {};
    if (last_stored) {
        auto guard = store::GLOBAL.get()->conn();
        auto marked = store::chat::mark_cut(*guard, *last_stored);
        if (marked)
            return Stored{last_stored, std::nullopt};
        base::log::warn(kTarget, "[agent] 截断标记没有存下：{}", marked.error().display());
        return Stored{std::nullopt, unsaved_reason(marked.error())};
    }
    const auto id = store::chat::new_message_id();
    // The return type is spelled out because the returns below have different types. The message
    // is appended first, as the mark needs a row to go on.
    return store_reply(request_id, id, [&](store::Conn& conn) -> store::StoreResult<void> {
        if (auto appended = store::chat::append_message(conn, id, session_id, "assistant", "", std::nullopt);
            !appended)
            return appended;
        if (auto marked = store::chat::mark_cut(conn, id); !marked)
            return base::err(std::move(marked).error());
        return {};
    });
}

// The search is linear and by exact name. The result points into table_, and null means that the
// tool is unknown.
const ToolRow* EventPump::find(std::string_view name) const {
    for (const auto& row : table_)
        if (row.name == name)
            return &row;
    return nullptr;
}

void EventPump::handle(const ostrel::query::QueryEvent& event) {
    using QE = ostrel::query::QueryEvent;
    // Anything but the stream (and the rate limits reported in its middle) comes between two requests.
    if (!event.is<QE::Stream>() && !event.is<QE::RateLimits>() && !event.is<QE::RetryScheduled>()) {
        // Text received so far is final once another kind of event arrives, so a later retry must
        // not take it back. A scheduled retry is exempt because on_retry still needs the saved
        // start.
        attempt_.reset();
        shown_ = {};
    }
    // Events without a branch here do nothing more than end the attempt above.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, QE::Stream>) {
                on_stream(e.event);
            } else if constexpr (std::is_same_v<T, QE::ToolStart>) {
                on_tool_start(e);
            } else if constexpr (std::is_same_v<T, QE::ToolEnd>) {
                on_tool_end(e);
            } else if constexpr (std::is_same_v<T, QE::Status>) {
                const auto phase = phase_for_status(e.text);
                emitter_.status(phase, phase_text_key(phase));
            } else if constexpr (std::is_same_v<T, QE::RetryScheduled>) {
                on_retry(e);
            } else if constexpr (std::is_same_v<T, QE::Compacted>) {
                // Without a record the compaction is still reported, only without token counts.
                if (e.record)
                    emitter_.compact("completed", e.record->tokens_before, e.record->tokens_after);
                else
                    emitter_.compact("completed", std::nullopt, std::nullopt);
            } else if constexpr (std::is_same_v<T, QE::MessageCommitted>) {
                auto stored = persist_committed_message(session_id_, e.message, emitter_.request_id());
                // A message that was skipped or not saved leaves the earlier id in place, so this
                // stays the last message that really is in the store.
                if (stored.id)
                    last_stored_ = std::move(stored.id);
                // The first reason is kept: a "disk_full" is not replaced by a later
                // "store_error".
                if (stored.unsaved && !unsaved_)
                    unsaved_ = std::move(stored.unsaved);
            }
        },
        event.value);
}

// For the answer its length is enough, because an attempt only appends to it. The filter carries
// state between pushes and has to be copied whole. With 40 bytes saved and 15 more received, a
// retry cuts the answer back from 55 to 40.
void EventPump::begin_attempt() {
    attempt_ = AttemptStart{answer_.size(), filter_};
    shown_ = {};
}

void EventPump::on_retry(const ostrel::query::QueryEvent::RetryScheduled& retry) {
    std::string taken;
    // What the attempt added is cut off and kept for the comparison below. That comparison looks
    // at the end only, since taken may begin with the newline that on_stream puts between
    // messages: "\nHel" agrees with a discarded "Hel". If no attempt is open, nothing is taken
    // back.
    if (attempt_) {
        taken = answer_.substr(attempt_->answer_size);
        answer_.resize(attempt_->answer_size);
        filter_ = std::move(attempt_->filter);
    }
    // The loop's account and the answer's agree unless an event went missing between them.
    if (!taken.ends_with(retry.discarded.text))
        base::log::warn(kTarget, "重试丢弃的文本与已收到的不一致：丢弃 {} 字节，收到 {} 字节",
                        retry.discarded.text.size(), taken.size());
    // Sent before shown_ is cleared, as it carries what this attempt put on the page. That text
    // can differ from taken, because the filter may hold part of it back.
    emitter_.retrying(events::retry_params(retry.attempt, retry.max_retries, retry.delay_ms, retry.reason),
                      shown_.text, shown_.thinking);
    attempt_.reset();
    shown_ = {};
}

void EventPump::on_stream(const anth::AnthropicStreamEvent& event) {
    if (std::holds_alternative<anth::MessageStart>(event)) {
        // Comes before the newline is added, so a retry takes the newline back as well.
        begin_attempt();
        // Keeps two messages of one answer apart: "Hello" followed by "World" becomes
        // "Hello\nWorld". Nothing is added at the very start or after an existing newline.
        if (!answer_.empty() && answer_.back() != '\n') {
            answer_ += '\n';
            // The filter gets the same newline, so that it has seen exactly the text that answer_
            // holds. It may return nothing, and then nothing is sent.
            if (auto chunk = filter_.push("\n"); !chunk.empty()) {
                shown_.text += chunk;
                emitter_.message_chunk(chunk);
            }
        }
        return;
    }
    const auto* delta = std::get_if<anth::ContentBlockDelta>(&event);
    if (!delta)
        return;
    if (const auto* text = std::get_if<anth::TextDelta>(&delta->delta)) {
        // A delta that arrives without a message start still gets a point to go back to.
        if (!attempt_)
            begin_attempt();
        answer_ += text->text;
        if (auto chunk = filter_.push(text->text); !chunk.empty()) {
            shown_.text += chunk;
            emitter_.message_chunk(chunk);
        }
        emitter_.status("streaming_answer", "ai.status.streaming");
    } else if (const auto* thinking = std::get_if<anth::ThinkingDelta>(&delta->delta)) {
        if (!attempt_)
            begin_attempt();
        // Thinking goes to the page unfiltered and is not part of answer_. It is counted in shown_
        // so that a retry can report it.
        shown_.thinking += thinking->thinking;
        emitter_.thinking_chunk(thinking->thinking);
        emitter_.status("thinking", "ai.status.thinking");
    }
}

void EventPump::on_tool_start(const ostrel::query::QueryEvent::ToolStart& start) {
    // Kept by call id, so calls that overlap are timed separately.
    started_[start.tool_use_id] = std::chrono::steady_clock::now();
    const auto input = parse(start.input_json);
    // The level is checked first to spare the redaction and the dump when debug logging is off.
    // Only the redacted arguments are logged.
    if (base::log::enabled(base::log::Level::Debug, kTarget))
        base::log::debug(kTarget, "AI 工具调用 {} args={}", start.tool_name,
                         input ? logging::redact_json_at(*input, 0).dump() : std::string("<无法解析>"));
    // A tool that is not in the table is still recorded and shown, but with the permission "none"
    // and without a preview of its arguments.
    const auto* row = find(start.tool_name);
    const json* schema = row ? &row->schema : nullptr;
    record_tool_call_start(session_id_, start.tool_use_id, start.tool_name, input, schema);
    std::optional<json> preview;
    if (schema && input)
        preview = app_tools::envelope::args_preview(schema, *input);
    emitter_.tool_start(start.tool_use_id, start.tool_name, describe_tool_call(start.tool_name, input),
                        row ? std::string_view(row->permission) : std::string_view("none"),
                        std::move(preview));
    emitter_.status("running_tool", "ai.status.working");
}

void EventPump::on_tool_end(const ostrel::query::QueryEvent::ToolEnd& end) {
    // An outcome filed under this very call comes first; the one for the session and tool name is
    // the fallback. If both are missing, the event goes out without error code, actions or
    // display.
    auto outcome = app_tools::envelope::take_outcome_for_call(end.tool_use_id);
    if (!outcome)
        outcome = app_tools::envelope::take_outcome(session_id_, end.tool_name);
    const auto it = started_.find(end.tool_use_id);
    // An end whose start was not seen reports a duration of 0.
    const std::uint64_t duration = it == started_.end() ? 0 : millis_since(it->second);
    base::log::debug(kTarget, "AI 工具完成 {} ok={} {}ms 结果 {} 字节", end.tool_name, !end.is_error,
                     duration, end.result.size());
    record_tool_call_end(end.tool_use_id, end.result, end.is_error);
    std::optional<std::string> error_code;
    if (outcome && outcome->error)
        error_code = outcome->error->code;
    // Gives the conditional below an existing empty list of the same type when there is no
    // outcome.
    static const std::vector<app_tools::envelope::NextAction> kNone;
    // The last argument is true only if the call failed and the stop has been requested by now,
    // which sets such a failure apart from an ordinary tool error.
    emitter_.tool_end(end.tool_use_id, end.tool_name, !end.is_error, end.result, std::move(error_code),
                      duration, outcome ? outcome->next_actions : kNone,
                      outcome ? std::optional<app_tools::display::Display>(outcome->display) : std::nullopt,
                      end.is_error && stop_.is_cancelled());
}

// Callable only on a pump that is given up, because its state is moved into the result.
PumpResult EventPump::finish() && {
    return PumpResult{std::move(answer_), std::move(filter_), std::move(last_stored_), std::move(unsaved_)};
}

PumpResult run_pump(const events::SessionEmitter& emitter, const ToolTable& table, std::string session_id,
                    ostrel::query::QueryEventReceiver events, base::CancellationToken stop) {
    EventPump pump(emitter, table, std::move(session_id), std::move(stop));
    // The loop ends when the channel has no more events. A requested stop does not end it, so
    // events that arrive after the stop are still shown and recorded.
    while (auto event = events.recv())
        pump.handle(*event);
    return std::move(pump).finish();
}

}  // namespace tolm::ai_session::pump
