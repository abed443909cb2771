// Test-only helpers for the conversation loop's tests and benchmarks: Anthropic stream bodies for a local
// SSE server, a scripted provider for the route path, small tools, and the run's events collected in order.
// Include from *_test.cpp files and benchmarks only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/provider.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query::test {

// A client for a local server that does not retry (what retries there are belong to the code under test).
inline api::AnthropicClient no_retry_client(const std::string& base_url, std::string key = "test-key") {
    // The key is a placeholder for a local server. It is not empty by default, and
    // resolve_provider_route picks the direct client for "anthropic" only when the key is not
    // empty.
    api::ClientConfig c;
    c.api_key = std::move(key);
    c.api_base = base_url;
    c.retry.max_retries = 0;
    return api::AnthropicClient::create(c).value();
}

// The display text of a run that ended in an error; empty for any other ending.
inline std::string failure_of(const QueryOutcome& outcome) {
    // get_if gives null when the outcome holds another ending, so a test can compare the result
    // with "" to assert that the run did not fail.
    const auto* e = outcome.get_if<QueryOutcome::Error>();
    return e ? e->error.display() : "";
}

// ---- Anthropic stream bodies ----

inline std::string sse_frame(const std::string& event, const nlohmann::json& data) {
    // The blank line ends the frame. dump() without an indent writes one line and escapes newlines
    // inside strings, so a single data line is enough for any payload.
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// One whole streamed answer: an optional text block, then tool calls (id, name, input), then the stop
// reason and the usage.
struct AnswerSpec {
    // Left empty, it produces no text block at all, not an empty one.
    std::string text;
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> tool_calls;
    // Not derived from tool_calls: a spec with calls that should end in "tool_use" has to say so
    // itself.
    std::string stop_reason = "end_turn";
    std::uint64_t input_tokens = 10;
    std::uint64_t output_tokens = 5;
};

// An answer of one text that ends the turn.
inline AnswerSpec text_answer(std::string text) {
    AnswerSpec spec;
    spec.text = std::move(text);
    return spec;
}

// Builds the whole body up front as one string: message_start, then a start, delta and stop frame
// for each block, then message_delta and message_stop. provider_answer follows the same order, so
// a change to one usually belongs in the other too.
inline std::string anthropic_answer(const AnswerSpec& spec) {
    // The opening usage carries the input count and a token output count of 1; the spec's output
    // count arrives in message_delta near the end.
    std::string body = sse_frame(
        "message_start", {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_test"},
                            {"model", "test-model"},
                            {"usage", {{"input_tokens", spec.input_tokens}, {"output_tokens", 1}}}}}});
    // Numbers the blocks across both kinds. With a text and two calls the text is 0 and the calls
    // are 1 and 2; without a text the calls start at 0.
    int index = 0;
    if (!spec.text.empty()) {
        body += sse_frame("content_block_start", {{"type", "content_block_start"},
                                                  {"index", index},
                                                  {"content_block", {{"type", "text"}, {"text", ""}}}});
        // The block opens with empty text and the whole text follows in one delta, so a test that
        // needs text split over several deltas must build its own frames.
        body += sse_frame("content_block_delta", {{"type", "content_block_delta"},
                                                  {"index", index},
                                                  {"delta", {{"type", "text_delta"}, {"text", spec.text}}}});
        body += sse_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    for (const auto& [id, name, input] : spec.tool_calls) {
        // The call opens with an empty input object, since the real arguments follow as JSON text
        // in the delta.
        body += sse_frame(
            "content_block_start",
            {{"type", "content_block_start"},
             {"index", index},
             {"content_block",
              {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", nlohmann::json::object()}}}});
        // partial_json is a string holding serialized JSON, hence dump() here inside data that
        // sse_frame serializes again. An input of {"text":"hi"} arrives as one complete fragment.
        body += sse_frame("content_block_delta",
                          {{"type", "content_block_delta"},
                           {"index", index},
                           {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
        body += sse_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    body += sse_frame("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", spec.stop_reason}}},
                                        {"usage", {{"output_tokens", spec.output_tokens}}}});
    body += sse_frame("message_stop", {{"type", "message_stop"}});
    return body;
}

// ---- provider events ----

inline std::vector<api::StreamItem> provider_answer(const AnswerSpec& spec) {
    using E = api::StreamEvent;
    // The same answer as anthropic_answer, but as typed events, so one AnswerSpec can drive both
    // the direct client and the provider route. Model and message id differ between the two, which
    // lets a test tell which path answered.
    std::vector<api::StreamItem> items;
    items.emplace_back(
        E{E::MessageStart{"msg_route", "route-model", core::UsageInfo{spec.input_tokens, 1, 0, 0}}});
    std::size_t index = 0;
    if (!spec.text.empty()) {
        items.emplace_back(E{E::ContentBlockStart{index, core::ContentBlock::text("")}});
        items.emplace_back(E{E::TextDelta{index, spec.text}});
        items.emplace_back(E{E::ContentBlockStop{index}});
        ++index;
    }
    for (const auto& [id, name, input] : spec.tool_calls) {
        items.emplace_back(
            E{E::ContentBlockStart{index, core::ContentBlock(core::ContentBlock::ToolUse{
                                              id, name, nlohmann::json::object(), std::nullopt})}});
        items.emplace_back(E{E::InputJsonDelta{index, input.dump()}});
        items.emplace_back(E{E::ContentBlockStop{index}});
        ++index;
    }
    // The stop reason is given in Anthropic's wording and converted here. The input count is 0 in
    // this event because MessageStart has already reported it.
    items.emplace_back(E{E::MessageDelta{api::StopReason::from_anthropic(spec.stop_reason),
                                         core::UsageInfo{0, spec.output_tokens, 0, 0}}});
    items.emplace_back(E{E::MessageStop{}});
    return items;
}

// A provider that answers each streamed request with the next script: an error when opening, a list of
// items, or a stream that sends nothing until the request is abandoned. Records every request.
class ScriptedProvider final : public api::LlmProvider {
  public:
    // What one streamed request gets. An open_error wins over the items, which are then not sent
    // at all; otherwise the items are played in order and the stream ends or stalls.
    struct Script {
        std::optional<api::ProviderError> open_error;
        std::vector<api::StreamItem> items;
        bool stall_after_items = false;
    };

    using Responder = std::function<Script(const api::ProviderRequest&)>;

    explicit ScriptedProvider(std::string id = "scripted") : id_{std::move(id)} {}
    // Answers every request through `responder` instead of the pushed scripts.
    ScriptedProvider(std::string id, Responder responder)
        : id_{std::move(id)}, responder_(std::move(responder)) {}

    // Scripts are used up in the order they were pushed, one for each streamed request. The lock
    // lets a test add more while a run is asking for them on another thread.
    void push(Script s) {
        std::lock_guard lock(mu_);
        scripts_.push_back(std::move(s));
    }
    void push_answer(const AnswerSpec& spec) { push(Script{std::nullopt, provider_answer(spec), false}); }
    // Returns a copy made under the lock, so the caller can look through it while the run goes on.
    // It lists the streamed requests that went to the script queue; a responder is handed its
    // requests directly.
    std::vector<api::ProviderRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    const core::ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Scripted"; }
    // Answers the next request without streaming with this text (or this error).
    void push_reply(tolm::base::Result<std::string, api::ProviderError> reply) {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(reply));
    }
    // The requests made without streaming, kept apart from requests() so that a test can count the
    // two kinds separately.
    std::vector<api::ProviderRequest> message_requests() const {
        std::lock_guard lock(mu_);
        return message_requests_;
    }

    tolm::base::Result<api::ProviderResponse, api::ProviderError> create_message(
        api::ProviderRequest request, const tolm::base::CancellationToken&) const override {
        std::lock_guard lock(mu_);
        // Recorded before the queue is checked, so a request that ends in an error is still
        // visible to the test.
        message_requests_.push_back(std::move(request));
        if (replies_.empty())
            return tolm::base::err(api::ProviderError::other(id_, "not scripted"));
        // Taken off the queue before it is examined: an error reply is used up just like a text,
        // and the next request gets the next reply.
        auto reply = std::move(replies_.front());
        replies_.pop_front();
        if (!reply)
            return tolm::base::err(std::move(reply.error()));
        api::ProviderResponse response;
        response.content.push_back(core::ContentBlock::text(*reply));
        return response;
    }
    tolm::base::Result<api::EventStreamPtr, api::ProviderError> create_message_stream(
        api::ProviderRequest request, const tolm::base::CancellationToken& cancel) const override {
        Script s;
        if (responder_) {
            // Called without holding mu_, so a responder may call push() or requests() on this
            // provider without deadlocking. It may also run on several threads at once and has to
            // guard any state of its own.
            s = responder_(request);
        } else {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(request));
            // Running out of scripts fails the request at once, so a run that asks more often than
            // expected shows up as an error and not as a hang.
            if (scripts_.empty())
                return tolm::base::err(api::ProviderError::other(id_, "no script left"));
            s = std::move(scripts_.front());
            scripts_.pop_front();
        }
        if (s.open_error)
            return tolm::base::err(std::move(*s.open_error));
        // Held through a shared pointer so that copies of the closure below would share one queue
        // and no item is given twice.
        auto items = std::make_shared<std::deque<api::StreamItem>>(s.items.begin(), s.items.end());
        return api::make_event_stream(
            [items, stall = s.stall_after_items, cancel]() -> std::optional<api::StreamItem> {
                // Each call hands out one item. The token is captured by value because the stream
                // is read after this function has returned.
                if (!items->empty()) {
                    auto item = std::move(items->front());
                    items->pop_front();
                    return item;
                }
                // Simulates a provider that falls silent. The wait is on the request's own token,
                // so cancelling ends it early; the hour is a bound for a test that never cancels.
                // Either way the stream then ends without a further item.
                if (stall)
                    cancel.wait_for(std::chrono::hours(1));
                return std::nullopt;
            });
    }
    tolm::base::Result<std::vector<api::ModelInfo>, api::ProviderError> discover_models(
        const tolm::base::CancellationToken&) const override {
        return std::vector<api::ModelInfo>{};
    }
    tolm::base::Result<api::ProviderStatus, api::ProviderError> health_check(
        const tolm::base::CancellationToken&) const override {
        return api::ProviderStatus::healthy();
    }
    api::ProviderCapabilities capabilities() const override { return api::capability_rows::kBasic; }

  private:
    core::ProviderId id_;
    Responder responder_;
    // This and the containers below are mutable because the provider interface's request methods
    // are const, yet each request uses up a script or reply and is recorded.
    mutable std::mutex mu_;
    mutable std::deque<Script> scripts_;
    mutable std::vector<api::ProviderRequest> requests_;
    mutable std::deque<tolm::base::Result<std::string, api::ProviderError>> replies_;
    mutable std::vector<api::ProviderRequest> message_requests_;
};

// ---- histories ----

// n messages with uuids "m1".."mn", alternating user ("u1") and assistant ("a2").
inline std::vector<core::Message> numbered_messages(std::size_t n) {
    std::vector<core::Message> out;
    for (std::size_t i = 1; i <= n; ++i) {
        // Odd numbers are user messages, so three messages read u1, a2, u3. The history starts
        // with the user and ends with the user when n is odd; n of 0 gives an empty list.
        core::Message m = i % 2
                              ? core::Message::user("u" + std::to_string(i))
                              : core::Message::assistant({core::ContentBlock::text("a" + std::to_string(i))});
        m.uuid = "m" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

// ---- tools ----

// Runs a function for each call; counts calls.
class FnTool final : public tools::Tool {
  public:
    using Fn = std::function<tools::ToolResult(const nlohmann::json&, const tools::ToolContext&)>;
    FnTool(std::string name, tools::PermissionLevel level, Fn fn)
        : name_(std::move(name)), level_(level), fn_(std::move(fn)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "test tool " + name_; }
    tools::PermissionLevel permission_level() const override { return level_; }
    tools::OnStop on_stop() const override { return stop; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    tools::ToolResult execute(nlohmann::json input, const tools::ToolContext& ctx) const override {
        // Counted before the function runs, so a call that is still blocked or that throws is
        // included.
        ++calls;
        return fn_(input, ctx);
    }
    // Atomic so that a test can read it while the tool runs on another thread, and mutable because
    // execute() is const.
    mutable std::atomic<int> calls{0};
    // Public so that a test can choose another stop behaviour. It is a plain field, so set it
    // before the tool is in use by another thread.
    tools::OnStop stop = tools::OnStop::Abandon;

  private:
    std::string name_;
    tools::PermissionLevel level_;
    Fn fn_;
};

// "Echo" gives back its input's "text".
inline std::unique_ptr<FnTool> echo_tool() {
    return std::make_unique<FnTool>(
        "Echo", tools::PermissionLevel::ReadOnly, [](const nlohmann::json& in, const tools::ToolContext&) {
            // Input without "text" gives "echo: ". A "text" that is not a string makes value()
            // throw.
            return tools::ToolResult::success("echo: " + in.value("text", std::string()));
        });
}

// ---- events ----

// Every event of a run, in order, read on a thread of its own while the run goes.
class EventLog {
  public:
    // The receiving end moves into the reader thread and the sending end stays in `sender` for the
    // test to hand to a run. The thread starts in the constructor's body, when the mutex and the
    // list it uses already exist.
    EventLog() {
        auto [tx, rx] = query_event_channel();
        sender = std::move(tx);
        reader_ = std::jthread([this, rx = std::move(rx)]() mutable {
            // Ends once the channel is closed and drained, which is what lets the joins below
            // return.
            while (auto e = rx.recv()) {
                std::lock_guard lock(mu_);
                events_.push_back(std::move(*e));
                cv_.notify_all();
            }
        });
    }
    ~EventLog() {
        // Must come before the join: if no run took the sender, the reader would otherwise wait
        // for events forever. A run that still holds the sender keeps the destructor waiting until
        // it lets go.
        sender.reset();
        if (reader_.joinable())
            reader_.join();
    }
    // Waits for the run's sender to close, then gives every event.
    std::vector<QueryEvent> all() {
        // The check makes a second call harmless, since the thread is joined once. Call this after
        // the sender was moved into a run; while `sender` still holds a live end, the channel
        // stays open and the join does not return.
        if (reader_.joinable())
            reader_.join();
        std::lock_guard lock(mu_);
        return events_;
    }
    // Waits until an event satisfies `pred` (for at most `timeout`).
    bool wait_for(const std::function<bool(const QueryEvent&)>& pred, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The predicate looks through all events from the first one, so an event that came before
        // this call counts too. `pred` runs with mu_ held and must not call back into this log.
        // The result is false if the time runs out without a match.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (pred(e))
                    return true;
            return false;
        });
    }
    // The sending end for the run (moved in).
    std::optional<QueryEventSender> sender;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<QueryEvent> events_;
    std::jthread reader_;
};

// A short name per event, with the details a test compares ("ToolStart:Echo", "Turn:1:tool_use").
inline std::string describe(const QueryEvent& e) {
    // The branch is chosen at compile time for each event type. A type without a branch falls
    // through to "Other", so a new event kind compiles without a change here but cannot be told
    // apart in a test.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QueryEvent::Stream>)
                return "Stream";
            else if constexpr (std::is_same_v<T, QueryEvent::ToolStart>)
                return "ToolStart:" + v.tool_name;
            else if constexpr (std::is_same_v<T, QueryEvent::ToolEnd>)
                return "ToolEnd:" + v.tool_name + (v.is_error ? ":error" : "");
            else if constexpr (std::is_same_v<T, QueryEvent::TurnComplete>)
                return "Turn:" + std::to_string(v.turn) + ":" + v.stop_reason;
            else if constexpr (std::is_same_v<T, QueryEvent::Status>)
                return "Status:" + v.text;
            else if constexpr (std::is_same_v<T, QueryEvent::ContextWarning>)
                return "ContextWarning";
            else if constexpr (std::is_same_v<T, QueryEvent::RetryScheduled>)
                return "Retry:" + std::to_string(v.attempt);
            else if constexpr (std::is_same_v<T, QueryEvent::Compacted>)
                return "Compacted";
            else if constexpr (std::is_same_v<T, QueryEvent::MessageCommitted>)
                return std::string("Committed:") +
                       (v.message.role == core::Role::User ? "user" : "assistant");
            else if constexpr (std::is_same_v<T, QueryEvent::MaxTurnsReached>)
                return "MaxTurns";
            else if constexpr (std::is_same_v<T, QueryEvent::CommandsInjected>) {
                // Each text follows a colon: the texts "a" and "b" give "Injected:a:b".
                std::string out = "Injected";
                for (const auto& t : v.texts)
                    out += ":" + t;
                return out;
            } else
                return "Other";
        },
        e.value);
}

// The described events, runs of Stream events folded into one "Stream".
inline std::vector<std::string> outline(const std::vector<QueryEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto d = describe(e);
        // Only neighbours are folded, as the number of deltas is rarely what a test is about.
        // Stream, Stream, ToolStart:Echo, Stream becomes Stream, ToolStart:Echo, Stream.
        if (d == "Stream" && !out.empty() && out.back() == "Stream")
            continue;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace ostrel::query::test
