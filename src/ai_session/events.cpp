/*
 * Builds the JSON payloads of one assistant turn's events and hands them to a sink, stamped from
 * the clock. The emitter's event methods start from base(), add their own keys and go through
 * emit(), the one place where they get the envelope and where registry or direct delivery is
 * chosen. The free functions need no emitter: layout_updated sends by itself, while the two guide
 * functions only build a payload for their caller. The order in which keys are assigned has no
 * effect, since nlohmann::json objects keep their keys sorted.
 */
#include "src/ai_session/events.hpp"

#include <algorithm>
#include <utility>

#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/running_requests.hpp"

namespace tolm::ai_session::events {
namespace {

using Json = nlohmann::json;

}  // namespace

// The clock and the registry are kept as plain pointers and not owned, so both must outlive the
// emitter. A null registry means direct delivery.
SessionEmitter::SessionEmitter(std::string request_id, std::string assistant_message_id, Sink sink,
                               const base::Clock& clock, std::string session_id,
                               app_commands::running::Registry* running)
    : request_id_(std::move(request_id)),
      assistant_message_id_(std::move(assistant_message_id)),
      sink_(std::move(sink)),
      clock_(&clock),
      session_id_(std::move(session_id)),
      running_(running) {}

Json SessionEmitter::base() const {
    Json p{{"assistant_message_id", assistant_message_id_}, {"request_id", request_id_}};
    // An empty session id means none was given; the key is then left out instead of being sent as
    // an empty string.
    if (!session_id_.empty())
        p["session_id"] = session_id_;
    return p;
}

void SessionEmitter::emit(base::UiEvent event, Json payload) const {
    // Only an object can take the envelope's keys; other JSON values go out unstamped.
    if (payload.is_object())
        payload = base::ui_event_payload(std::move(payload), clock_->now_ms());
    // Holds the event by reference, so it may be called only until emit returns. The empty-sink
    // test sits in here and not at the top of emit, so the registry still gets the event when
    // there is no sink.
    const auto send = [&](Json p) {
        if (sink_)
            sink_(event, std::move(p));
    };
    if (running_)
        running_->emit(request_id_, event.name(), std::move(payload), send);
    else
        send(std::move(payload));
}

void SessionEmitter::message_chunk(std::string_view chunk) const {
    Json p = base();
    // Stored as given, with no UTF-8 check: a chunk that ends inside a multi-byte character would
    // make a later dump() throw under nlohmann's default error handling.
    p["chunk"] = chunk;
    emit(base::UiEvents::kMessageChunk, std::move(p));
}

void SessionEmitter::thinking_chunk(std::string_view chunk) const {
    Json p = base();
    p["chunk"] = chunk;
    emit(base::UiEvents::kThinkingChunk, std::move(p));
}

void SessionEmitter::status(std::string_view phase, std::string_view text_key,
                            std::optional<Json> params) const {
    Json p = base();
    p["phase"] = phase;
    p["text_key"] = text_key;
    // Absent params leave the key out; they do not become null.
    if (params)
        p["params"] = std::move(*params);
    emit(base::UiEvents::kAiStatus, std::move(p));
}

void SessionEmitter::retrying(Json params, std::string_view discarded_text,
                              std::string_view discarded_thinking) const {
    Json p = base();
    // One non-empty part is enough for both keys to appear: text "ab" without thinking gives
    // {"text":"ab","thinking":""}.
    if (!discarded_text.empty() || !discarded_thinking.empty())
        p["discarded"] = Json{{"text", discarded_text}, {"thinking", discarded_thinking}};
    p["params"] = std::move(params);
    p["phase"] = "retrying";
    p["text_key"] = "ai.status.retrying";
    emit(base::UiEvents::kAiStatus, std::move(p));
}

void SessionEmitter::compact(std::string_view phase, std::optional<std::uint64_t> tokens_before,
                             std::optional<std::uint64_t> tokens_after) const {
    Json p = base();
    p["phase"] = phase;
    p["text_key"] = "ai.compact.done";
    // An unknown count becomes an explicit null, so the key is present either way. The parentheses
    // matter: with braces nlohmann may build a one-element array.
    p["tokens_before"] = tokens_before ? Json(*tokens_before) : Json();
    p["tokens_after"] = tokens_after ? Json(*tokens_after) : Json();
    emit(base::UiEvents::kAiCompact, std::move(p));
}

void SessionEmitter::tool_start(std::string_view tool_call_id, std::string_view tool, std::string_view action,
                                std::string_view permission_level, std::optional<Json> args_preview) const {
    Json p = base();
    p["action"] = action;
    if (args_preview)
        p["args_preview"] = std::move(*args_preview);
    p["permission_level"] = permission_level;
    p["source"] = "agent";
    p["tool"] = tool;
    p["tool_call_id"] = tool_call_id;
    emit(base::UiEvents::kToolCallStart, std::move(p));
}

void SessionEmitter::tool_end(std::string_view tool_call_id, std::string_view tool, bool success,
                              std::string_view result, std::optional<std::string> error_code,
                              std::uint64_t duration_ms,
                              const std::vector<app_tools::envelope::NextAction>& next_actions,
                              const std::optional<app_tools::display::Display>& display, bool stopped) const {
    auto [text, truncated] = cut_result(result);
    // Made an array up front because a default Json is null; without next actions the payload then
    // carries [].
    Json next = Json::array();
    for (const auto& a : next_actions)
        next.push_back(a.to_json());
    Json p = base();
    p["display"] = display ? display->to_json() : Json();
    p["duration_ms"] = duration_ms;
    p["error_code"] = error_code ? Json(*error_code) : Json();
    p["next_actions"] = std::move(next);
    p["result"] = std::move(text);
    p["result_truncated"] = truncated;
    // Sent only when true, so a missing key stands for false.
    if (stopped)
        p["stopped"] = true;
    p["success"] = success;
    p["tool"] = tool;
    p["tool_call_id"] = tool_call_id;
    emit(base::UiEvents::kToolCallEnd, std::move(p));
}

void SessionEmitter::request_end(std::string_view result, std::optional<std::string> final_text,
                                 const std::optional<app_tools::envelope::OrvenError>& error,
                                 std::optional<Json> usage, std::uint64_t duration_ms,
                                 const std::optional<std::string>& unsaved) const {
    Json p = base();
    p["duration_ms"] = duration_ms;
    // Stays null unless there is an error. The error object gets a contract version of its own,
    // beside the one on the whole payload.
    Json e;
    if (error) {
        e = error->to_json();
        e["contract_version"] = kContractVersion;
    }
    p["error"] = std::move(e);
    p["final_text"] = final_text ? Json(*final_text) : Json();
    p["result"] = result;
    p["unsaved"] = unsaved ? Json{{"reason", *unsaved}} : Json();
    p["usage"] = usage ? std::move(*usage) : Json();
    emit(base::UiEvents::kAiRequestEnd, std::move(p));
}

std::pair<std::string, bool> cut_result(std::string_view result) {
    if (result.size() <= kMaxResultBytes)
        return {std::string(result), false};
    // With 8191 ASCII bytes before a three-byte character, byte 8192 lies inside that character
    // and the cut falls back to 8191. The marker comes on top of the limit: its 14 bytes allow up
    // to 8206 in all.
    std::size_t cut = base::utf8::floor_char_boundary(result, kMaxResultBytes);
    std::string out(result.substr(0, cut));
    out += "…(truncated)";
    return {std::move(out), true};
}

Json retry_params(std::uint32_t attempt, std::uint32_t max_attempts, std::uint64_t delay_ms,
                  std::string_view reason) {
    // Division drops the remainder and the floor of 1 hides a zero wait: 1999 ms gives 1, 999 ms
    // gives 0 and so 1, 2000 ms gives 2.
    return Json{{"attempt", attempt},
                {"delay_seconds", std::max<std::uint64_t>(1, delay_ms / 1000)},
                {"max_attempts", max_attempts},
                {"reason", reason}};
}

void layout_updated(const Sink& sink, const base::Clock& clock, std::string_view config_id,
                    std::int64_t revision, const Json& layout) {
    // Calling an empty std::function throws, so a missing sink has to end the function here.
    if (!sink)
        return;
    sink(base::UiEvents::kLayoutUpdated,
         base::ui_event_payload(Json{{"config_id", config_id}, {"layout", layout}, {"revision", revision}},
                                clock.now_ms()));
}

Json helper_guide_requested_payload(const base::Clock& clock, std::string_view request_id,
                                    std::string_view source) {
    return base::ui_event_payload(Json{{"request_id", request_id}, {"source", source}}, clock.now_ms());
}

Json helper_guide_settled_payload(const base::Clock& clock, std::string_view request_id,
                                  std::string_view outcome) {
    return base::ui_event_payload(Json{{"outcome", outcome}, {"request_id", request_id}}, clock.now_ms());
}

}  // namespace tolm::ai_session::events
