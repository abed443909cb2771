// The turn loop: for each turn, pending messages, step persistence, the route, the context check, the
// history repair, the request (direct path or provider route, with its recovery), and the reply's handling
// (hooks, tool calls, continuation, the end of the answer).
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/channel.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/effort_support.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/options.hpp"
#include "engine/api/output_limit.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/goal.hpp"
#include "engine/core/memdir.hpp"
#include "engine/core/sandbox_mode.hpp"
#include "engine/core/session_journal.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/snapshot/registry.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/query/auto_dream.hpp"
#include "engine/query/command_queue.hpp"
#include "engine/query/compaction.hpp"
#include "engine/query/continuation.hpp"
#include "engine/query/hook_points.hpp"
#include "engine/query/model_catalogue.hpp"
#include "engine/query/output_styles.hpp"
#include "engine/query/prompt.hpp"
#include "engine/query/query.hpp"
#include "engine/query/registry_catalogue.hpp"
#include "engine/query/route.hpp"
#include "engine/query/sanitize.hpp"
#include "engine/query/session_memory.hpp"
#include "engine/query/stream_map.hpp"
#include "engine/query/tool_batch.hpp"
#include "engine/query/tool_results.hpp"
#include "engine/schema_dialect/quirks.hpp"

namespace ostrel::query {

namespace {

namespace a = api::anthropic;
using core::EngineError;
using core::Message;
using tolm::base::CancellationToken;
namespace log = tolm::base::log;

constexpr std::string_view kLoopLog = "ostrel_query";
// Counts replies cut at the output limit on the direct path since the last tool_use reply. The
// first three cuts are answered with a continuation message; a fourth makes handle_reply end the
// run as MaxTokens.
constexpr std::uint32_t kMaxContinuations = 3;

// redo() finds this message in the history by comparing its whole text with this constant, so
// check_turn_limit has to push it unaltered.
constexpr std::string_view kSummaryRequest =
    "You have reached the maximum number of steps for this run, so tools are now disabled — do not attempt "
    "to "
    "call any tools. In plain text, briefly summarize what you accomplished, what remains unfinished, and "
    "exactly where you stopped, so the work can be resumed later.";
constexpr std::string_view kContinuationRequest =
    "Output token limit hit. Resume directly — no apology, no recap of what you were doing. Pick up "
    "mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";

// The cast to seconds drops the fraction: a stall limit of 90500 ms reads "no data for 90s".
std::string stall_text(std::chrono::milliseconds stall) {
    return "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) +
           "s";
}

// service_busy tells the caller that the service turned the request away for the time being. It
// stays false for stalls, early ends and missing credentials on a provider route.
QueryOutcome outcome_error(EngineError e, bool service_busy = false) {
    return QueryOutcome{QueryOutcome::Error{std::move(e), service_busy}};
}
QueryOutcome outcome_cancelled() {
    return QueryOutcome{QueryOutcome::Cancelled{}};
}

// The thinking switch and budget of a turn.
api::effort_support::ThinkingSwitch thinking_for(const QueryConfig& config,
                                                 std::optional<core::EffortLevel> effort) {
    // A configured budget switches thinking on whatever the effort is; the effort decides only
    // when no budget is set.
    if (config.thinking_budget)
        return {true, *config.thinking_budget};
    return api::effort_support::thinking_switch(effort);
}

bool has_tool_use(const Message& m) {
    return !m.get_tool_use_blocks().empty();
}

std::string route_missing_key_hint(std::string_view provider) {
    // The keys are views of string literals, so the static map needs no storage of its own for
    // them. The match is exact and case-sensitive; an id outside the table gets the general advice
    // below.
    static const std::map<std::string_view, std::string_view> hints = {
        {"xai", "Set XAI_API_KEY."},
        {"groq", "Set GROQ_API_KEY."},
        {"google", "Set GOOGLE_API_KEY or run `ostrel auth login --provider google`."},
        {"openai", "Set OPENAI_API_KEY or run `ostrel auth login --provider openai`."},
        {"cohere", "Set COHERE_API_KEY."},
        {"mistral", "Set MISTRAL_API_KEY."},
        {"deepseek", "Set DEEPSEEK_API_KEY."},
        {"github-copilot", "Reconnect GitHub Copilot via /connect, or set GITHUB_TOKEN."},
    };
    auto it = hints.find(provider);
    return std::string(it != hints.end()
                           ? it->second
                           : "Set the appropriate API key environment variable or use `ostrel auth login`.");
}

// A copy of the history a route's model can read: images and documents it cannot take become notes.
std::vector<Message> history_for_route(const std::vector<Message>& history, bool vision, bool documents) {
    // Works on a copy because the run's own history has to keep the images and documents: after a
    // model change a later turn may go to a model that can read them.
    std::vector<Message> out = history;
    if (vision && documents)
        return out;
    for (auto& m : out) {
        // A message whose content is not a block list, such as plain text, holds nothing to
        // replace and is left alone.
        auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&m.content);
        if (!blocks)
            continue;
        for (auto& b : *blocks) {
            if (!vision && b.get_if<core::ContentBlock::Image>())
                b = core::ContentBlock::text("[Image not supported by this model]");
            else if (!documents && b.get_if<core::ContentBlock::Document>())
                b = core::ContentBlock::text("[PDF not supported by this model]");
        }
    }
    return out;
}

// Adds a text to the prompt's appended part: the text itself when there is none, else after `separator`.
void append_prompt_text(std::optional<std::string>& field, const std::string& text,
                        std::string_view separator) {
    // An empty text returns before the field is touched, so no stray separator is added and an
    // unset field stays unset. With field "A", text "B" and a blank-line separator the result is
    // "A", an empty line, then "B".
    if (text.empty())
        return;
    if (!field)
        field = text;
    else
        *field += std::string(separator) + text;
}

// A refusal of the request itself (the service read it and said no), as opposed to a failure to answer.
bool refuses_as_client_error(const api::ProviderError& error) {
    if (std::holds_alternative<api::ProviderError::InvalidRequest>(error.value))
        return true;
    // A missing status compares unequal to both numbers, so an error without one does not count as
    // a refusal here.
    const auto refused = [](std::optional<std::uint16_t> status) { return status == 400 || status == 422; };
    if (const auto* other = std::get_if<api::ProviderError::Other>(&error.value))
        return refused(other->status);
    // The Anthropic provider reports the Messages API's refusals with their status.
    const auto* server = std::get_if<api::ProviderError::ServerError>(&error.value);
    return server && refused(server->status);
}

// A finished reply, already appended to the history.
struct Reply {
    Message message;
    // The direct path puts "end_turn" here when the stream gave no reason; the route path starts
    // from that value and overwrites it when a delta brings one.
    std::string stop_reason;
    std::map<std::string, std::string> invalid_inputs;
    core::UsageInfo usage;
    // Set for replies of a provider route. Such a reply has not been announced yet, so
    // handle_reply sends its MessageCommitted event; a direct reply was announced by
    // direct_attempt already.
    bool route = false;
};
// Says that the attempt gave no reply and the same turn is to run again. With retry false
// something about the request has changed first: a compacted history, another model, no thinking,
// a lower output limit or re-filtered tool schemas.
struct Redo {
    bool retry = false;  // a retry takes a summary turn's request out again
};
using Attempt = std::variant<Reply, Redo, QueryOutcome>;

// Fires a token when the scope ends.
struct CancelOnExit {
    // Holds a reference, so the token must be declared before this object; locals are destroyed in
    // reverse order, which keeps the token alive until it has been fired.
    CancellationToken& t;
    ~CancelOnExit() { t.cancel(); }
};

// How a failed attempt is retried, when it is.
enum class RetryStep { Retried, NotRetried, Cancelled };

// Holds one call of run_query_loop from start() to its outcome. The client, the history, the tools
// and the configuration are borrowed by reference and must outlive the object; the tool context is
// a copy the run may change. An Attempt carries the result of one request back to run(), and an
// empty optional from a step means that the loop goes on.
class Run {
  public:
    Run(const api::AnthropicClient& client, std::vector<Message>& messages, const tools::ToolList& tools,
        const tools::ToolContext& tool_context, const QueryConfig& config,
        std::shared_ptr<core::CostTracker> cost, std::optional<QueryEventSender> events,
        CancellationToken cancel, std::shared_ptr<PendingMessages> pending)
        : client_(client),
          messages_(messages),
          tools_(tools),
          ctx_(tool_context),
          config_(config),
          cost_(std::move(cost)),
          events_(std::move(events)),
          cancel_(std::move(cancel)),
          pending_(std::move(pending)) {
        // A run without a tracker gets its own, so record_response, the budget check and the
        // continuation policy can dereference cost_ without testing it.
        if (!cost_)
            cost_ = std::make_shared<core::CostTracker>(std::nullopt);
    }

    QueryOutcome run();

  private:
    // ---- steps ----
    void start();
    std::optional<QueryOutcome> check_turn_limit();
    Attempt request_turn(const std::optional<ProviderRoute>& route);
    Attempt direct_attempt();
    Attempt route_attempt(const ProviderRoute& route);
    Attempt direct_request_error(EngineError error, bool stream_overflow);
    Attempt route_error(const ProviderRoute& route, const api::ProviderError& error, bool opening);
    RetryStep maybe_retry(bool retryable, std::optional<api::Duration> retry_after,
                          const std::string& reason);
    // The output limit of the turn's requests for the model: the configured one, capped by what the
    // catalogue and the services have said of the model.
    std::uint32_t output_limit_for(const std::string& provider_id, const std::string& model);
    // The configuration's catalogue, else one built from the configuration once per run.
    const ModelCatalogue& catalogue();
    // A redo of the turn when a service refused the thinking the request carried; the model is sent no
    // thinking from then on.
    std::optional<Attempt> resend_without_thinking(std::string_view refusal, const std::string& model);
    // A redo of the turn when a service refused the output limit and named the one it takes (once per
    // request); the limit is kept for the model.
    std::optional<Attempt> resend_within_named_limit(std::string_view refusal, const std::string& model);
    // A redo of the turn, or the cancelled ending, when the failure is retried; nothing when it is not.
    std::optional<Attempt> retry_attempt(bool retryable, std::optional<api::Duration> retry_after,
                                         const std::string& reason);
    std::optional<Attempt> retry_attempt(const api::RetryDecision& decision, const std::string& reason);
    // The bookkeeping of a finished response: cost, the last-usage hint, the recovery state.
    void record_response(const core::UsageInfo& usage);
    std::optional<QueryOutcome> handle_reply(Reply reply);
    std::optional<QueryOutcome> run_tools(const Reply& reply, const HookResult& post_turn);
    std::optional<QueryOutcome> end_of_answer(Reply& reply);
    std::optional<QueryOutcome> deliver_queue();
    void take_snapshot_baseline();
    void attach_snapshot_patch(Reply& reply);
    void maybe_consolidate_memory();
    void maybe_extract_memory();
    void reject_model_turn_tools(const Message& reply, const std::string& reason);
    void redo(bool retry);
    void commit(Message message);
    void status(std::string text);
    bool compaction_allowed() const { return auto_compaction_enabled_; }

    // ---- inputs ----
    const api::AnthropicClient& client_;
    // The caller's own list, edited in place: replies, tool results, injected requests, compaction
    // and history repair all show in it after the run, whatever the outcome.
    std::vector<Message>& messages_;
    const tools::ToolList& tools_;
    // A copy, so that start() can put the run's cancellation token in it without changing the
    // caller's context.
    tools::ToolContext ctx_;
    const QueryConfig& config_;
    std::shared_ptr<core::CostTracker> cost_;
    std::optional<QueryEventSender> events_;
    CancellationToken cancel_;
    std::shared_ptr<PendingMessages> pending_;

    // ---- state of the run ----
    std::uint32_t turn_ = 0;
    // Inclusive: with a limit of 5, turns 1 to 5 run normally and check_turn_limit acts when turn_
    // reaches 6.
    std::uint32_t turn_limit_ = 0;
    std::uint32_t continuations_ = 0;
    // Retries spent since the last finished response. A finished response, a switch to the
    // fallback model, a learned schema rule and a goal continuation set it back to zero, so
    // max_retries bounds a row of failures and not the whole run.
    std::uint32_t retry_attempt_ = 0;
    bool summary_turn_taken_ = false;
    bool tools_disabled_ = false;
    // Set once and not cleared again during the run: the run stays on the fallback model, and a
    // second overload cannot cause another switch.
    bool on_fallback_ = false;
    // Allows one compaction after an overflow until a response finishes. Without it a request that
    // still does not fit would be compacted and sent again without end.
    bool overflow_compaction_tried_ = false;
    bool schema_retried_ = false;
    // Handed to the Stop hooks so that they can tell a run they have already kept going; it stays
    // set for the rest of the run once a hook has blocked the ending.
    bool stop_hook_active_ = false;
    bool auto_compaction_enabled_ = false;
    bool limit_resent_ = false;   // the current request was sent again within a limit a refusal named
    bool sent_thinking_ = false;  // the current attempt's request carried thinking
    std::string current_model_;
    AutoCompactState auto_compact_state_;
    // Describes the history as it stood at the last response, so it is dropped after a compaction,
    // when the count no longer fits the list.
    std::optional<LastUsage> last_usage_;
    // What the current attempt has streamed to the consumer; a retry of the attempt declares it void.
    StreamedText attempt_streamed_;
    core::UsageInfo last_response_usage_;
    std::unique_ptr<ContinuationPolicy> policy_;
    std::chrono::steady_clock::time_point start_time_;
    std::shared_ptr<core::snapshot::ShadowSnapshot> snapshot_;
    // The state of the working tree at the start of the run. It is not moved forward, so a patch
    // covers the changes since the run began and not those of one turn.
    std::optional<std::string> snapshot_baseline_;

    // ---- state of the turn ----
    std::optional<ProviderRoute> route_;
    QueryConfig turn_config_;
    std::vector<a::SystemBlock> system_blocks_;
    std::optional<core::EffortLevel> turn_effort_;
    std::uint32_t window_ = 0;
    std::uint32_t output_limit_ = 0;
    // The catalogue the output limits come from when the configuration lends none; built once per run.
    std::shared_ptr<const ModelCatalogue> own_catalogue_;

    // As the last member it is destroyed first, so the context, the event sender and the other
    // members still exist while the calls are joined.
    AbandonedCalls abandoned_;  // joined before the run returns, so no call outlives its tools
};

void Run::status(std::string text) {
    send_event(events_, QueryEvent::Status{std::move(text)});
}

// Copies the message into an event only when there is a consumer, then moves it into the history.
// Nothing is persisted here: a caller that wants the step handed over at once calls persist_step
// itself, otherwise run() does so on the next turn.
void Run::commit(Message message) {
    if (events_)
        send_event(events_, QueryEvent::MessageCommitted{message});
    messages_.push_back(std::move(message));
}

// Settles what stays fixed for the run. For the model, a named manager model of enabled managed
// agents beats the agent's model, which beats the configured one. For the turn limit, the override
// beats the agent's limit, which beats the configured one.
void Run::start() {
    ctx_.cancel_token = cancel_;
    // Either side can switch automatic compaction off: both the query configuration and the
    // context's configuration have to allow it. The flag also governs the compaction after an
    // overflow.
    auto_compaction_enabled_ = config_.auto_compact && ctx_.config.auto_compact;
    current_model_ = config_.agent && config_.agent->model ? *config_.agent->model : config_.model;
    if (config_.managed_agents && config_.managed_agents->enabled &&
        !config_.managed_agents->manager_model.empty())
        current_model_ = config_.managed_agents->manager_model;
    if (config_.max_turns_override)
        turn_limit_ = *config_.max_turns_override;
    else if (config_.agent && config_.agent->max_turns)
        turn_limit_ = *config_.agent->max_turns;
    else
        turn_limit_ = config_.max_turns;
    policy_ = continuation_policy(config_.continuation_mode);
    start_time_ = std::chrono::steady_clock::now();
    // Taken before the first turn, so that changes made by the run's first tool call already count
    // as differences from the baseline.
    take_snapshot_baseline();
}

void Run::take_snapshot_baseline() {
    // An unset auto_commits counts as off. With no snapshot or no baseline, attach_snapshot_patch
    // later does nothing.
    if (!ctx_.config.auto_commits.value_or(false))
        return;
    snapshot_ = core::snapshot::get_or_create(ctx_.working_dir);
    if (snapshot_)
        snapshot_baseline_ = snapshot_->track();
}

void Run::attach_snapshot_patch(Reply& reply) {
    if (!snapshot_ || !snapshot_baseline_)
        return;
    reply.message.snapshot_patch = snapshot_->patch(*snapshot_baseline_);
    // The reply is a copy of the message in the history, so the patch has to be written to both.
    // The role test keeps it off a user message should one stand last. persist_step runs again
    // because the message has changed since the attempt handed it over.
    if (!messages_.empty() && messages_.back().role == core::Role::Assistant) {
        messages_.back().snapshot_patch = reply.message.snapshot_patch;
        persist_step(config_, messages_);
    }
}

std::optional<QueryOutcome> Run::deliver_queue() {
    if (!config_.command_queue)
        return std::nullopt;
    CommandQueue& queue = *config_.command_queue;
    // Persistence is switched on before the test for an empty queue, so it is on even when nothing
    // is waiting yet. Subagents and runs without a journal leave the queue as it is, and a failure
    // here ends the run.
    if (config_.session_journal && !config_.is_subagent)
        if (auto r = queue.enable_persistence(ctx_.session_id); !r)
            return outcome_error(std::move(r.error()));
    if (queue.is_empty())
        return std::nullopt;
    // The queue's messages are put into messages_ by this call; what it returns serves the log and
    // the event below.
    auto delivered = deliver_command_queue(queue, messages_, config_.session_journal.get());
    if (!delivered)
        return outcome_error(std::move(delivered.error()));
    if (!delivered->empty()) {
        log::debug(kLoopLog, "Injecting command-queue messages; count={}", delivered->size());
        std::vector<std::string> texts;
        for (const auto& m : *delivered)
            texts.push_back(m.get_all_text());
        send_event(events_, QueryEvent::CommandsInjected{std::move(texts)});
    }
    return std::nullopt;
}

void Run::maybe_consolidate_memory() {
    if (config_.memory_consolidation_disabled)
        return;
    const auto home = core::Settings::config_dir();
    AutoDream dream(home / "memory", home / "conversations");
    auto task = dream.maybe_trigger();
    // Two layers are unwrapped: the trigger may give no result, and a result may hold no task. In
    // both cases nothing starts and the answer is not affected.
    if (!task || !*task)
        return;
    start_consolidation(**task, ctx_);
}

void Run::maybe_extract_memory() {
    if (!session_memory::extraction_allowed(ctx_.config, config_.is_subagent))
        return;
    session_memory::ExtractionRoute route;
    // The extraction goes to the model that gave the answer: the route's provider and model when
    // there is one, otherwise the current model of the direct path.
    route.provider_id = route_ ? route_->provider_id : std::string("anthropic");
    route.model = route_ ? route_->model : current_model_;
    // client_ is borrowed from the caller, who may drop it after the run, so the extraction gets a
    // copy that it owns.
    route.client = std::make_shared<const api::AnthropicClient>(client_);
    route.memory_dir = core::memdir::memory_store_dir(ctx_.working_dir);
    route.session_id = ctx_.session_id;
    if (route_ && route_->use_provider)
        route.provider = route_->provider;
    // The number is drawn here, before the work is handed over, so the numbering follows the order
    // in which answers ended and not the order in which extractions get to run.
    route.sequence = session_memory::next_extraction_sequence();
    // The closure owns its route, a copy of the history and the working directory as a string. It
    // holds no reference to this Run, whose history goes on changing and which may be gone before
    // the extraction is done.
    session_memory::spawn_extraction(
        [route = std::move(route), messages = messages_, working_dir = ctx_.working_dir.string()]() mutable {
            return session_memory::extract_and_store(std::move(route), std::move(messages),
                                                     std::move(working_dir));
        });
}

// Runs after turn_ was raised. With a limit of 5 and summaries enabled, turn 6 gets the summary
// request and no tools; should a turn 7 come, summary_turn_taken_ is set and the run ends here.
// With summaries disabled, turn 6 ends it at once.
std::optional<QueryOutcome> Run::check_turn_limit() {
    if (turn_ <= turn_limit_)
        return std::nullopt;
    // The turn that follows a summary turn ends without announcing the limit a second time.
    if (!summary_turn_taken_)
        send_event(events_, QueryEvent::MaxTurnsReached{turn_limit_});
    if (!config_.degradation_summary_enabled || summary_turn_taken_) {
        log::info(kLoopLog,
                  "Max turns reached — returning without a further summary turn; turns={} max={} "
                  "degradation_enabled={}",
                  turn_, turn_limit_, config_.degradation_summary_enabled);
        // The run ends without a new request, so the usage is zero and the last message of the
        // history is returned. back() on an empty vector is undefined, which is why an empty
        // history gets a text of its own.
        Message last = messages_.empty()
                           ? Message::assistant({core::ContentBlock::text("Max turns reached.")})
                           : messages_.back();
        return QueryOutcome{QueryOutcome::EndTurn{core::UsageInfo{}, std::move(last)}};
    }
    summary_turn_taken_ = true;
    log::info(kLoopLog, "Max turns reached — running final tool-less summary turn; turns={} max={}", turn_,
              turn_limit_);
    status("Reached maximum turn limit (" + std::to_string(turn_limit_) +
           ") — summarizing progress before stopping.");
    // Pushed directly and not through commit, so the consumer is told of the limit by the status
    // line and does not see this request as a committed message.
    messages_.push_back(Message::user(std::string(kSummaryRequest)));
    tools_disabled_ = true;
    return std::nullopt;
}

// Takes the turn number back, so that the increment at the top of run() gives the repeated turn
// the same number. The test for zero keeps the unsigned counter from wrapping round.
void Run::redo(bool retry) {
    if (turn_ > 0)
        --turn_;
    if (retry && summary_turn_taken_) {
        // Searches from the end because the request need not be last: pending and queued messages
        // are added after check_turn_limit has pushed it.
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
            if (it->role == core::Role::User && it->get_all_text() == kSummaryRequest) {
                // A reverse iterator's base() is one place past its element, so the step is taken
                // first. In a list of five, rbegin() names index 4 and its base() index 5; the
                // next iterator's base() is index 4. The erase invalidates iterators, hence the
                // break.
                messages_.erase(std::next(it).base());
                break;
            }
        }
        // With the flag cleared, check_turn_limit asks for the summary again on the repeated turn;
        // left set, it would end the run without one.
        summary_turn_taken_ = false;
    }
}

// Counts the retry, tells the consumer, then waits. With max_retries at 3, three failures in a row
// are retried and the fourth gives NotRetried. The event goes out before the wait so that the
// delay can be shown while it runs.
RetryStep Run::maybe_retry(bool retryable, std::optional<api::Duration> retry_after,
                           const std::string& reason) {
    if (!retryable || retry_attempt_ >= config_.retry.max_retries)
        return RetryStep::NotRetried;
    ++retry_attempt_;
    const auto delay = config_.retry.delay_for(retry_attempt_, retry_after);
    const auto delay_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    log::warn(kLoopLog,
              "Transient model-request failure; retrying; attempt={} max_retries={} delay_ms={} reason={}",
              retry_attempt_, config_.retry.max_retries, delay_ms, reason);
    // The exchange hands over what the failed attempt had streamed, for the consumer to discard,
    // and leaves the member empty so that the same text is not declared void twice.
    send_event(events_, QueryEvent::RetryScheduled{retry_attempt_, config_.retry.max_retries, delay_ms,
                                                   reason, std::exchange(attempt_streamed_, {})});
    // The wait ends early when the run is cancelled; that is reported as its own step, so the
    // caller ends the run instead of sending once more.
    if (!tolm::base::sleep_for(cancel_, std::chrono::milliseconds(delay_ms)))
        return RetryStep::Cancelled;
    return RetryStep::Retried;
}

std::optional<Attempt> Run::retry_attempt(bool retryable, std::optional<api::Duration> retry_after,
                                          const std::string& reason) {
    switch (maybe_retry(retryable, retry_after, reason)) {
        case RetryStep::Retried:
            // Marked as a retry, so that redo() also takes out a summary request; the repeated
            // turn then adds it afresh.
            return Attempt{Redo{true}};
        case RetryStep::Cancelled:
            return Attempt{outcome_cancelled()};
        case RetryStep::NotRetried:
            break;
    }
    return std::nullopt;
}

std::optional<Attempt> Run::retry_attempt(const api::RetryDecision& decision, const std::string& reason) {
    // The decision's delay is read only when it is of the RetryAfter kind; for other retryable
    // kinds the configured back-off chooses the delay from the attempt number.
    std::optional<api::Duration> after;
    if (decision.kind == api::RetryDecision::Kind::RetryAfter)
        after = decision.delay;
    return retry_attempt(decision.kind != api::RetryDecision::Kind::DoNotRetry, after, reason);
}

const ModelCatalogue& Run::catalogue() {
    if (config_.model_registry)
        return *config_.model_registry;
    // Built on first use, so a run that is lent a catalogue does not pay for this one. The shared
    // pointer stays in the run, which keeps the returned reference valid until the run ends.
    if (!own_catalogue_)
        own_catalogue_ = catalogue_from_config(ctx_.config);
    return *own_catalogue_;
}

std::uint32_t Run::output_limit_for(const std::string& provider_id, const std::string& model) {
    return api::request_output_limit(config_.max_tokens, catalogue().output_limit(provider_id, model), model);
}

std::optional<Attempt> Run::resend_without_thinking(std::string_view refusal, const std::string& model) {
    // A request that carried no thinking cannot be helped by leaving it out. This test also ends
    // the cycle: the repeated request goes without thinking, so a second refusal falls through to
    // the other remedies.
    if (!sent_thinking_ || !api::refuses_thinking(refusal))
        return std::nullopt;
    log::warn(kLoopLog, "Thinking refused for the model; sending again without it; model={}", model);
    api::effort_support::remember_thinking_refused(model);
    return Attempt{Redo{false}};
}

std::optional<Attempt> Run::resend_within_named_limit(std::string_view refusal, const std::string& model) {
    // The flag stays set until a response finishes, so a service that goes on refusing with new
    // numbers cannot keep the turn repeating.
    if (limit_resent_)
        return std::nullopt;
    const auto named = api::output_limit_in_refusal(refusal, output_limit_);
    if (!named)
        return std::nullopt;
    log::warn(kLoopLog,
              "Output limit refused; sending again within the limit the service named; model={} sent={} "
              "limit={}",
              model, output_limit_, *named);
    // Kept before the redo because run() works out output_limit_ anew on each pass; the repeated
    // request picks the lower limit up there and not from this function.
    api::remember_output_limit(model, *named);
    limit_resent_ = true;
    return Attempt{Redo{false}};
}

void Run::record_response(const core::UsageInfo& usage) {
    cost_->add_usage(usage);
    // Must run before the reply is appended: the size then counts just the messages the request
    // carried, which is what the input tokens measure. Cached input is reported apart and has to
    // be added, so 200 new, 1000 written to the cache and 30000 read from it give 31200.
    last_usage_ =
        LastUsage{usage.input_tokens + usage.cache_creation_input_tokens + usage.cache_read_input_tokens,
                  messages_.size()};
    // A finished response proves that the request went through, so the retry count and the
    // one-time remedies become available again for the next request.
    retry_attempt_ = 0;
    overflow_compaction_tried_ = false;
    schema_retried_ = false;
    limit_resent_ = false;
    last_response_usage_ = usage;
}

// ---- the direct path ----

Attempt Run::direct_attempt() {
    // Cleared first, so that a failure before any streaming does not declare an earlier attempt's
    // text void. The method then builds one Messages API request, reads its stream to the end and
    // returns a Reply; failures become a Redo or an outcome.
    attempt_streamed_ = {};
    log::debug(kLoopLog, "Sending API request; turn={} model={}", turn_, current_model_);
    // This check and the missing key below fail before anything is sent, yet go through
    // direct_request_error so that the same rules for retry, fallback and reporting apply to them.
    if (client_.config().use_codex)
        return direct_request_error(EngineError::other("Codex provider does not support streaming yet"),
                                    false);
    if (client_.config().api_key.empty())
        return direct_request_error(api::missing_api_key_error(current_model_), false);

    // The 3.5 and 3 families refuse any thinking setting: only a model that takes it is sent one.
    const auto listed = catalogue().resolve_entry("anthropic", current_model_);
    // A model the catalogue does not list passes no value instead of false, which keeps "unknown"
    // apart from "listed without thinking".
    const auto reasoning = api::effort_support::request_reasoning(
        current_model_, turn_effort_, thinking_for(config_, turn_effort_),
        listed ? std::optional<bool>(listed->reasoning) : std::nullopt, output_limit_);
    // Noted per attempt, because resend_without_thinking may act only on a refusal of a request
    // that did carry thinking.
    sent_thinking_ = reasoning.thinking.has_value();
    auto builder = a::CreateMessageRequestBuilder(current_model_, output_limit_)
                       .messages(api::normalize_anthropic_messages(messages_))
                       .system(a::SystemPrompt::blocks(system_blocks_));
    // A summary turn offers no tools at all. The builder's setters consume it, so the result has
    // to be assigned back.
    if (!tools_disabled_)
        builder = std::move(builder).tools(offered_tool_definitions(tools_, ctx_));
    if (reasoning.thinking)
        builder = std::move(builder).thinking(*reasoning.thinking);
    if (reasoning.effort)
        builder = std::move(builder).effort(*reasoning.effort);
    a::CreateMessageRequest request = std::move(builder).build();
    const bool adaptive = reasoning.thinking && reasoning.thinking->type == "adaptive";
    // The configured temperature wins over the agent's. Failing both, low effort sets zero, except
    // with adaptive thinking, where the field stays unset.
    if (config_.temperature)
        request.temperature = *config_.temperature;
    else if (config_.agent && config_.agent->temperature)
        request.temperature = static_cast<float>(*config_.agent->temperature);
    else if (turn_effort_ == core::EffortLevel::Low && !adaptive)
        request.temperature = 0.0f;
    request.apply_cache_breakpoints();

    std::shared_ptr<a::StreamHandler> handler;
    std::shared_ptr<ChannelStreamHandler> forwarding;
    // Both pointers name one handler. The typed one is kept because its close() returns the text
    // that was streamed; it stays null when there is no consumer.
    if (events_)
        handler = forwarding = std::make_shared<ChannelStreamHandler>(*events_);
    else
        handler = std::make_shared<a::NullStreamHandler>();
    // Whatever way the attempt is left, nothing more of its stream reaches the consumer.
    struct CloseForwarding {
        // A plain pointer is enough because the shared pointer was declared earlier and so
        // outlives this guard. On the normal way out the handler has been closed already, and this
        // second result is dropped.
        ChannelStreamHandler* handler;
        ~CloseForwarding() {
            if (handler)
                (void)handler->close();
        }
    } close_forwarding{forwarding.get()};
    // The attempt's own token: leaving the attempt stops the stream task's body reads, so that the task (and
    // the event sender its handler holds) never outlives the attempt by more than one read.
    CancellationToken attempt_token = cancel_.child();
    CancelOnExit cancel_on_exit{attempt_token};
    // One attempt: the run's retries are the request's only ones (the client's own would multiply them).
    auto rx = a::open_stream(client_.with_max_retries(0), std::move(request), handler, attempt_token);
    if (!rx) {
        if (rx.error().kind() == EngineError::Kind::Cancelled)
            return outcome_cancelled();
        return direct_request_error(std::move(rx.error()), false);
    }

    a::StreamAccumulator acc;
    std::optional<std::string> failure;  // the attempt's failure text
    bool failure_retryable = false;
    bool failure_busy = false;
    bool overflowed = false;
    bool stall = false;
    bool early_end = false;
    bool ended = false;
    while (!ended) {
        auto next = rx->recv(config_.stream_stall_timeout, cancel_);
        // The stall limit applies to the wait for one event, not to the whole answer: a long reply
        // goes on as long as events keep arriving within it. Cancellation is passed in so that it
        // can interrupt the wait.
        if (!next) {
            if (next.error().kind == tolm::base::RecvErrorKind::cancelled)
                return outcome_cancelled();
            if (next.error().kind == tolm::base::RecvErrorKind::timed_out) {
                stall = true;
                failure = stall_text(config_.stream_stall_timeout);
            } else {
                // The channel closed without a MessageStop, so the reply cannot be taken as whole
                // even if text has arrived. It is retried like a stall.
                early_end = true;
                failure = "stream ended before message_stop";
            }
            failure_retryable = true;
            break;
        }
        acc.on_event(*next);
        if (const auto* e = std::get_if<a::StreamError>(&*next)) {
            // The stream's own report of being cut short gets the same treatment as a closed
            // channel, including the final wording once retries are spent.
            if (e->error_type == "stream_incomplete") {
                early_end = true;
                failure = "stream ended before message_stop";
                failure_retryable = true;
                break;
            }
            if (e->error_type == "overloaded_error")
                log::warn(kLoopLog, "API overloaded; model={}", current_model_);
            log::error(kLoopLog, "Stream error; error_type={} message={}", e->error_type, e->message);
            // An overflow is noted apart from the retry verdict because sending the same history
            // again would meet the same limit; the history has to shrink first.
            overflowed = api::is_context_overflow(e->message);
            failure = e->error_type + ": " + e->message;
            failure_retryable = api::classify_stream_error(e->error_type, e->message).kind !=
                                api::RetryDecision::Kind::DoNotRetry;
            failure_busy = api::is_temporary_refusal(e->error_type, e->message);
            break;
        }
        ended = std::holds_alternative<a::MessageStop>(*next);
    }
    // The receiver is closed before the handler. The handler's streamed text must be collected
    // before the failure handling below, since maybe_retry passes it on in the RetryScheduled
    // event.
    rx->close();
    if (forwarding)
        attempt_streamed_ = forwarding->close();

    if (failure) {
        // Overflow goes to compaction and is not counted as a retry. The other failures are
        // retried first, and the texts below are used once that is refused or exhausted.
        if (overflowed)
            return direct_request_error(EngineError::context_window_exceeded(), true);
        if (auto retried = retry_attempt(failure_retryable, std::nullopt, *failure))
            return std::move(*retried);
        if (stall)
            return outcome_error(
                EngineError::api("Stream stalled (model '" + current_model_ + "'): " + *failure));
        if (early_end)
            return outcome_error(
                EngineError::api(*failure + " (model '" + current_model_ + "'); retries exhausted"));
        return outcome_error(EngineError::api("Stream error (model '" + current_model_ + "'): " + *failure),
                             failure_busy);
    }

    // The invalid inputs are taken first because finish() consumes the accumulator.
    auto invalid = acc.take_invalid_tool_inputs();
    auto [reply, usage, stop_reason] = std::move(acc).finish();
    record_response(usage);

    if (config_.max_budget_usd) {
        const double spent = cost_->total_cost_usd();
        // Reaching the budget exactly stops the run too. The reply has been added to the cost by
        // now, but the return comes before it is put into the history or committed.
        if (spent >= *config_.max_budget_usd) {
            status(fmt::format("Budget limit ${:.4f} exceeded (spent ${:.4f}) — stopping.",
                               *config_.max_budget_usd, spent));
            return QueryOutcome{QueryOutcome::BudgetExceeded{spent, *config_.max_budget_usd}};
        }
    }
    messages_.push_back(reply);
    persist_step(config_, messages_);
    // The event takes its copy before the reply is moved into the result on the next line.
    // handle_reply relies on this announcement and does not repeat it for direct replies.
    send_event(events_, QueryEvent::MessageCommitted{reply});
    return Reply{std::move(reply), stop_reason.value_or("end_turn"), std::move(invalid), usage, false};
}

// Tries the remedies in order: compaction, no thinking, a named output limit, timed retries, the
// fallback model. Each has its own guard or counter, so the redos come to an end and the error is
// returned when none applies.
Attempt Run::direct_request_error(EngineError error, bool stream_overflow) {
    if (auto_compaction_enabled_ && !overflow_compaction_tried_ &&
        (stream_overflow || engine_error_is_overflow(error))) {
        // Set before the attempt, so a compaction that fails is not tried again for the same
        // request; the error then goes on to the steps below.
        overflow_compaction_tried_ = true;
        if (auto summariser = anthropic_summariser(client_)) {
            if (compact_after_overflow(messages_, SummaryEndpoint{summariser, current_model_}, window_,
                                       config_.retry, CompactionSinks{config_.session_journal, events_},
                                       output_limit_, ctx_)) {
                last_usage_.reset();
                return Redo{false};
            }
        }
    }
    // An overflow reported inside the stream ends here when compaction was not possible. One that
    // came as a refused request continues through the general handling.
    if (stream_overflow)
        return outcome_error(EngineError::context_window_exceeded());
    // Just these two statuses mean that the request itself was turned down, so the refusal's text
    // is worth reading for thinking or an output limit. Both checks come before the retries, which
    // would repeat the request unchanged.
    if (error.kind() == EngineError::Kind::ApiStatus && (error.status() == 400 || error.status() == 422)) {
        if (auto resent = resend_without_thinking(error.display(), current_model_))
            return std::move(*resent);
        if (auto resent = resend_within_named_limit(error.display(), current_model_))
            return std::move(*resent);
    }

    if (auto retried = retry_attempt(api::classify_engine_error(error), error.display()))
        return std::move(*retried);

    const bool overloaded =
        (error.kind() == EngineError::Kind::ApiStatus && (error.status() == 429 || error.status() == 529)) ||
        error.kind() == EngineError::Kind::RateLimitExceeded ||
        api::lower_for_match(error.display()).find("overloaded") != std::string::npos;
    // Reached after retry_attempt has declined, so for a retryable overload the primary model has
    // used up its retries by now.
    if (overloaded && !on_fallback_ && config_.fallback_model) {
        log::warn(kLoopLog, "Primary model unavailable — switching to fallback; primary={} fallback={}",
                  current_model_, *config_.fallback_model);
        status("Model unavailable — switching to fallback (" + *config_.fallback_model + ")");
        // run() resolves route, window and output limit from current_model_ on each pass, so
        // changing it here is enough to move the whole request. Clearing the retry count gives the
        // fallback model its full number of retries.
        current_model_ = *config_.fallback_model;
        on_fallback_ = true;
        retry_attempt_ = 0;
        return Redo{false};
    }
    log::error(kLoopLog, "API request failed; error={}", error.display());
    // Worked out on a line of its own because the error is moved into the outcome on the next.
    const bool busy = api::is_temporary_refusal(error);
    return outcome_error(std::move(error), busy);
}

// ---- the provider route ----

// The items of a provider stream, pulled on a thread of their own so that the loop can wait on them with
// the stall timer and the cancellation token.
struct RouteStream {
    tolm::base::Receiver<api::StreamItem> rx;
    CancellationToken stop;  // fired when the loop leaves the stream
};

RouteStream start_route_stream(api::EventStreamPtr stream, api::SharedProvider provider,
                               CancellationToken stop) {
    auto [tx, rx] = tolm::base::channel<api::StreamItem>(a::kStreamChannelCapacity);
    // The thread is detached, so it owns what it uses: the stream, a share of the provider that
    // made it, the sender and a copy of the token. When it finishes, its sender goes with it and
    // the loop sees the channel closed.
    std::thread([stream = std::move(stream), provider = std::move(provider), tx = std::move(tx),
                 stop]() mutable {
        while (!stop.is_cancelled()) {
            auto item = stream->next();
            if (!item)
                break;
            // The channel is bounded and the send waits without a time limit, so a slow consumer
            // holds the provider back. Firing the token is what frees a thread waiting here after
            // the loop has left.
            if (!tx.send(std::move(*item), tolm::base::kForever, stop))
                break;
        }
    }).detach();
    return RouteStream{std::move(rx), std::move(stop)};
}

// Does for a provider what direct_attempt does for the Messages API, through the provider's common
// interface. Its replies are appended to the history but left unannounced, because handle_reply
// may still change an empty one.
Attempt Run::route_attempt(const ProviderRoute& route) {
    attempt_streamed_ = {};
    // Without a usable provider, Anthropic falls back to the direct client. Other providers end
    // the run at once with a hint about credentials, as a retry could not supply them.
    if (!route.use_provider || !route.provider) {
        if (route.provider_id == "anthropic")
            return direct_attempt();
        log::error(kLoopLog, "No credentials found for provider; provider={} model={}", route.provider_id,
                   route.model);
        return outcome_error(EngineError::api("No API key for provider '" + route.provider_id + "' (model '" +
                                              route.model + "'). " +
                                              route_missing_key_hint(route.provider_id)));
    }
    log::debug(kLoopLog, "Dispatching to non-Anthropic provider; provider={} model={}", route.provider_id,
               route.model);
    if (events_)
        status("✳ " + std::string(progress_word(route.provider_id, route.model)) + "…");

    const auto caps = route.provider->capabilities();
    bool vision = caps.supports_images;
    bool tool_calling = caps.supports_tools;
    bool reasoning = caps.supports_thinking;
    // A catalogue entry describes the one model and replaces what the provider says of itself in
    // general. PDF support is not among the replaced values and stays as the provider gives it.
    if (config_.model_registry)
        if (auto entry = config_.model_registry->get(route.provider_id, route.model)) {
            vision = entry->vision;
            tool_calling = entry->tool_calling;
            reasoning = entry->reasoning;
        }

    api::ProviderRequest request;
    request.model = route.model;
    request.messages = history_for_route(messages_, vision, caps.supports_pdf);
    request.system_prompt = system_prompt_text(system_blocks_);
    if (!tools_disabled_ && tool_calling)
        request.tools = offered_tool_definitions(tools_, ctx_);
    request.max_tokens = output_limit_;
    const auto [thinking_on, budget] = thinking_for(config_, turn_effort_);
    if (config_.temperature)
        request.temperature = *config_.temperature;
    else if (config_.agent && config_.agent->temperature)
        request.temperature = static_cast<float>(*config_.agent->temperature);
    // A model the catalogue lists without thinking refuses it whatever the provider says of itself.
    const auto listed = catalogue().resolve_entry(route.provider_id, route.model);
    reasoning = reasoning && api::effort_support::takes_thinking(
                                 listed ? std::optional<bool>(listed->reasoning) : std::nullopt, route.model);
    if (reasoning) {
        if (route.provider_id == "anthropic") {
            // Thinking has to fit within the output limit, so the switch and budget are fitted
            // first and the result is what anthropic_reasoning sees.
            const auto fitted =
                api::effort_support::within_output_limit({thinking_on, budget}, output_limit_);
            auto r = api::effort_support::anthropic_reasoning(tolm::base::utf8::to_ascii_lower(route.model),
                                                              turn_effort_, fitted.on, fitted.budget);
            if (r.thinking)
                request.thinking =
                    api::ThinkingConfig{r.thinking->type, r.thinking->budget_tokens, r.thinking->display};
        } else if (thinking_on) {
            // For other providers the switch alone decides, and the budget is passed on as
            // configured or derived from the effort.
            request.thinking = api::ThinkingConfig{"enabled", budget, std::nullopt};
        }
    }
    sent_thinking_ = request.thinking.has_value();
    request.provider_options =
        build_provider_options(route.provider_id, route.model,
                               effort_within_output_limit(turn_effort_, output_limit_), thinking_on, budget);
    // The session id stays the same from turn to turn, so the session's requests share one cache
    // key. The object test matters because writing by key into a JSON array or scalar throws.
    if ((route.provider_id == "openai-codex" || route.provider_id == "codex") &&
        request.provider_options.is_object())
        request.provider_options["prompt_cache_key"] = ctx_.session_id;

    // A child token: cancelling the run fires it too, while firing it when this stream is left
    // does not cancel the run.
    CancellationToken stop = cancel_.child();
    auto opened = route.provider->create_message_stream(std::move(request), stop);
    if (!opened)
        return route_error(route, opened.error(), true);
    auto stream = start_route_stream(std::move(*opened), route.provider, stop);
    // Declared after the stream, so it fires first on each way out from here, be it a reply, an
    // error or a cancellation, and lets the reader thread finish.
    CancelOnExit stop_on_exit{stream.stop};

    api::StreamBlockAccumulator acc;
    std::string stop_reason = "end_turn";
    core::UsageInfo usage;
    bool seen_stop = false;
    std::optional<api::ProviderError> error;
    bool stalled = false;
    while (!seen_stop && !error) {
        auto next = stream.rx.recv(config_.stream_stall_timeout, cancel_);
        if (!next) {
            if (next.error().kind == tolm::base::RecvErrorKind::cancelled)
                return outcome_cancelled();
            // Anything but a time-out or a cancellation means that the channel closed early. Both
            // cases leave the loop without an error or a stop, which is how they are told apart
            // further down.
            stalled = next.error().kind == tolm::base::RecvErrorKind::timed_out;
            break;
        }
        // Two layers can fail: the wait for an item, handled above, and the item itself, which may
        // carry the provider's error in place of an event.
        if (!*next) {
            log::error(kLoopLog, "Provider stream error; provider={} error={}", route.provider_id,
                       next->error().display());
            error = next->error();
            break;
        }
        const api::StreamEvent& event = **next;
        if (const auto* limits = event.get_if<api::StreamEvent::RateLimits>()) {
            send_event(events_, QueryEvent::RateLimits{*limits});
        } else if (events_) {
            if (auto mapped = map_to_anthropic_event(event)) {
                // Recorded before the event is moved into the message to the consumer, so that a
                // retry can declare this text void.
                attempt_streamed_.add(*mapped);
                send_event(events_, QueryEvent::Stream{std::move(*mapped)});
            }
        }
        acc.on_event(event);
        // Counts are replaced and not summed. The input side changes only when the new report has
        // some input figure: a start with 1200 input and 1 output tokens, then a delta with 0 and
        // 85, gives 1200 and 85.
        auto take_usage = [&usage](const core::UsageInfo& u) {
            usage.output_tokens = u.output_tokens;
            if (u.input_tokens || u.cache_creation_input_tokens || u.cache_read_input_tokens) {
                usage.input_tokens = u.input_tokens;
                usage.cache_creation_input_tokens = u.cache_creation_input_tokens;
                usage.cache_read_input_tokens = u.cache_read_input_tokens;
            }
        };
        if (const auto* start = event.get_if<api::StreamEvent::MessageStart>()) {
            take_usage(start->usage);
        } else if (const auto* delta = event.get_if<api::StreamEvent::MessageDelta>()) {
            // A usage-only delta (Bedrock's metadata after the stop) keeps the reason given before it.
            if (delta->stop_reason)
                stop_reason = std::string(delta->stop_reason->forwarded());
            if (delta->usage)
                take_usage(*delta->usage);
        } else if (const auto* e = event.get_if<api::StreamEvent::Error>()) {
            log::error(kLoopLog, "Provider in-band stream error; provider={} error_type={} message={}",
                       route.provider_id, e->error_type, e->message);
            // The error is stored instead of returned, so the loop condition ends the reading and
            // route_error handles it like an error the stream itself returned.
            const bool retryable = api::classify_stream_error(e->error_type, e->message).kind !=
                                   api::RetryDecision::Kind::DoNotRetry;
            // A stream error is retried when its classification says so; the server error carries that.
            error = api::ProviderError{
                route.provider->id(),
                api::ProviderError::ServerError{std::nullopt, e->error_type + ": " + e->message, retryable,
                                                std::nullopt}};
            if (!retryable)
                error = api::ProviderError::other(route.provider->id(), e->error_type + ": " + e->message);
        } else if (event.is<api::StreamEvent::MessageStop>()) {
            seen_stop = true;
        }
    }
    if (error)
        return route_error(route, *error, false);
    if (!seen_stop) {
        // Neither a stop nor an error was seen, so the stream stalled or closed early. Both count
        // as passing faults and are retried before the run gives up.
        const std::string reason =
            stalled ? stall_text(config_.stream_stall_timeout) : "stream ended before completion";
        if (auto retried = retry_attempt(true, std::nullopt, reason))
            return std::move(*retried);
        if (stalled)
            return outcome_error(EngineError::api("Provider '" + route.provider_id +
                                                  "' stream stalled (model '" + route.model +
                                                  "'): " + reason));
        return outcome_error(EngineError::api("Provider '" + route.provider_id + "' " + reason + " (model '" +
                                              route.model + "'); retries exhausted"));
    }

    auto blocks = std::move(acc).finish_with_invalid_tools();
    Message reply = Message::assistant(std::move(blocks.blocks));
    // Called before the reply is appended, since the recorded message count must not include it.
    record_response(usage);
    messages_.push_back(reply);
    persist_step(config_, messages_);
    return Reply{std::move(reply), stop_reason, std::move(blocks.invalid_tool_inputs), usage, true};
}

// The route's counterpart of direct_request_error, with a step for rejected tool schemas and none
// for a fallback model. `opening` tells a stream that could not be opened from one that broke,
// which affects just the final log line and error text.
Attempt Run::route_error(const ProviderRoute& route, const api::ProviderError& error, bool opening) {
    if (auto_compaction_enabled_ && !overflow_compaction_tried_ && provider_error_is_overflow(error)) {
        overflow_compaction_tried_ = true;
        if (compact_after_overflow(messages_, SummaryEndpoint{route.provider, route.model}, window_,
                                   config_.retry, CompactionSinks{config_.session_journal, events_},
                                   output_limit_, ctx_)) {
            last_usage_.reset();
            return Redo{false};
        }
    }
    if (refuses_as_client_error(error)) {
        if (auto resent = resend_without_thinking(error.display(), route.model))
            return std::move(*resent);
        if (auto resent = resend_within_named_limit(error.display(), route.model))
            return std::move(*resent);
    }
    // A recognised schema complaint teaches the dialect map a rule for this provider, and the turn
    // runs again at once with both counters cleared. The flag allows this once until a response
    // finishes, so a rule that does not help cannot loop.
    if (!schema_retried_)
        if (auto learned =
                schema_dialect::schema_dialect_map::recover_description(route.provider_id, error.display())) {
            log::warn(
                kLoopLog,
                "Schema rejection recognized; re-filtering tool schemas and retrying; provider={} learned={}",
                route.provider_id, *learned);
            schema_retried_ = true;
            continuations_ = 0;
            retry_attempt_ = 0;
            return Redo{false};
        }
    if (auto retried = retry_attempt(api::classify_provider_error(error), error.display()))
        return std::move(*retried);
    if (opening) {
        log::error(kLoopLog, "Provider stream failed; provider={} error={}", route.provider_id,
                   error.display());
        return outcome_error(EngineError::api(error.display()), api::is_temporary_refusal(error));
    }
    log::error(kLoopLog,
               "Provider stream error — not retryable or retries exhausted; provider={} model={} error={}",
               route.provider_id, route.model, error.display());
    return outcome_error(EngineError::api("Provider '" + route.provider_id + "' stream error (model '" +
                                          route.model + "'): " + error.display()),
                         api::is_temporary_refusal(error));
}

Attempt Run::request_turn(const std::optional<ProviderRoute>& route) {
    // The turn's prompt settings, on a copy of the configuration.
    turn_config_ = config_.clone();
    // Names the run's tools just when the configuration has not declared a list itself; the
    // additional directories and the permission mode below are likewise filled in from the tools
    // or the context only where they are unset.
    if (!turn_config_.declared_tools) {
        std::vector<std::string> names;
        for (const auto& t : tools_)
            names.push_back(t->name());
        turn_config_.declared_tools = std::move(names);
    }
    if (turn_config_.additional_directories.empty())
        for (const auto& d : ctx_.config.additional_dirs)
            turn_config_.additional_directories.push_back(d.string());
    if (!turn_config_.permission_mode)
        turn_config_.permission_mode = ctx_.config.permission_mode;
    turn_config_.sandbox_state = core::render_sandbox_state(ctx_.config.sandbox);
    if (core::memdir::is_auto_memory_enabled(ctx_.config.auto_memory_enabled))
        turn_config_.memory_section =
            core::memdir::build_memory_prompt_content(core::memdir::memory_store_dir(ctx_.working_dir));
    // The agent's prompt goes first and the custom prompt follows it. An agent without a prompt
    // leaves the custom one as it was copied.
    if (config_.agent && config_.agent->prompt)
        turn_config_.custom_system_prompt =
            config_.custom_system_prompt ? *config_.agent->prompt + "\n\n" + *config_.custom_system_prompt
                                         : *config_.agent->prompt;
    if (config_.managed_agents && config_.managed_agents->enabled)
        append_prompt_text(turn_config_.append_system_prompt,
                           managed_agent_system_prompt(*config_.managed_agents), "\n\n");
    // The to-do reminder starts with the third turn. turn_ begins again after a goal continuation,
    // so the first two turns after one go without it.
    if (turn_ >= 3)
        append_prompt_text(turn_config_.append_system_prompt, build_todo_nudge(ctx_.session_id), "\n\n");
    if (ctx_.mcp_manager) {
        std::vector<std::string> names;
        for (const auto& t : tools_)
            names.push_back(t->name());
        if (auto section = ctx_.mcp_manager->instructions_prompt_section(names))
            append_prompt_text(turn_config_.append_system_prompt, *section, "\n\n");
    }
    if (config_.continuation_mode != ContinuationMode::Stop)
        if (auto store = core::GoalStore::open_default())
            if (auto goal = store->get_active_goal(ctx_.session_id))
                append_prompt_text(turn_config_.append_system_prompt,
                                   core::goal_system_prompt_addendum(*goal), "\n");
    // Derived from the history each turn, so it must come before the attempt, which reads
    // turn_effort_ for thinking, temperature and provider options.
    turn_effort_ = effective_effort_for_turn(config_.effort, messages_);
    if (turn_effort_ == core::EffortLevel::Ultracode)
        append_prompt_text(turn_config_.append_system_prompt, ultracode_system_prompt_addendum(), "\n");
    std::tie(turn_config_.output_style, turn_config_.output_style_prompt) =
        effective_output_style_for_turn(config_, messages_);
    // Comes last because the settings gathered above all feed the prompt; a change to turn_config_
    // after this line would not reach the model.
    system_blocks_ = build_system_prompt(turn_config_);

    if (route && route->use_provider && route->provider)
        return route_attempt(*route);
    // A route to another provider without a usable one still goes to route_attempt, which reports
    // the missing credentials. Sending it to the direct path would put a foreign model name to
    // Anthropic.
    if (route && route->provider_id != "anthropic")
        return route_attempt(*route);
    return direct_attempt();
}

// ---- the reply ----

void Run::reject_model_turn_tools(const Message& reply, const std::string& reason) {
    // Answers each tool call of a denied reply with an error result instead of running it. The
    // Messages API refuses a history in which a tool_use has no matching tool_result, so the
    // conversation could not be resumed otherwise.
    std::vector<core::ContentBlock> blocks;
    for (const auto* block : reply.get_tool_use_blocks()) {
        const auto* use = block->get_if<core::ContentBlock::ToolUse>();
        const std::string text = "Blocked by PostModelTurn hook: " + reason;
        if (events_) {
            // A start and an end are sent as a pair, so the consumer sees the call closed. The
            // replace handler matters because dump() throws by default on a string that is not
            // valid UTF-8.
            send_event(events_,
                       QueryEvent::ToolStart{
                           use->name, use->id,
                           use->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
            send_event(events_, QueryEvent::ToolEnd{true, use->name, use->id, text});
        }
        blocks.push_back(
            core::ContentBlock(core::ContentBlock::ToolResult{use->id, core::ToolResultContent(text), true}));
    }
    // A reply without tool calls needs no answer, and an empty user message must not enter the
    // history.
    if (blocks.empty())
        return;
    commit(Message{core::Role::User, std::move(blocks), {}, {}, {}});
    persist_step(config_, messages_);
}

std::optional<QueryOutcome> Run::run_tools(const Reply& reply, const HookResult& post_turn) {
    ToolRunInputs in{reply.message, reply.invalid_inputs,          tools_,
                     ctx_,          config_.tool_result_max_bytes, post_turn.additional_context,
                     events_};
    // Calls from a provider route run one after another, those of the direct path as a batch. Both
    // return one message that holds the results.
    ToolRunOutcome out = reply.route ? run_tool_calls_sequential(in, cancel_, abandoned_)
                                     : run_tool_calls_batch(in, cancel_, abandoned_);
    // Committed before the cancellation is looked at, so even a cancelled run leaves its tool
    // calls answered in the history.
    commit(std::move(out.results_message));
    persist_step(config_, messages_);
    if (out.cancelled)
        return outcome_cancelled();
    return std::nullopt;
}

std::optional<QueryOutcome> Run::end_of_answer(Reply& reply) {
    // The route path takes the patch and starts the extraction before its Stop hooks, the direct path
    // after them.
    if (reply.route) {
        attach_snapshot_patch(reply);
        maybe_extract_memory();
    }
    // A blocking hook turns its reason into a user message and the empty result sends the loop
    // into another turn, which still counts towards the turn limit.
    if (auto reason = stop_hooks(reply.message, ctx_, stop_hook_active_, config_.is_subagent)) {
        stop_hook_active_ = true;
        status("Stop hook blocked stopping: " + *reason);
        commit(Message::user("Stop hook feedback: " + *reason));
        return std::nullopt;
    }
    if (!reply.route) {
        // The background memory work is for answers the model ended itself. A stop sequence or an
        // unfamiliar reason skips it but still gets its patch.
        if (reply.stop_reason == "end_turn") {
            maybe_extract_memory();
            maybe_consolidate_memory();
        }
        attach_snapshot_patch(reply);
    }
    // A summary turn must end the run: a continuation would set turn_ back to zero and so lift the
    // turn limit that has just been reached.
    if (!tools_disabled_) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time_);
        auto decision = policy_->decide(ContinuationContext{ctx_.session_id, cost_->total_tokens(),
                                                            static_cast<std::uint64_t>(elapsed.count())});
        if (decision.kind == ContinuationDecision::Kind::Continue) {
            status("Goal: continuing autonomously… (use /goal pause to stop)");
            messages_.push_back(Message::user(decision.text.value_or(std::string())));
            // The continuation counts as a fresh start. The next pass makes this turn 1, and the
            // policy's elapsed time is measured from here, not from the beginning of the run.
            turn_ = 0;
            continuations_ = 0;
            retry_attempt_ = 0;
            schema_retried_ = false;
            start_time_ = std::chrono::steady_clock::now();
            return std::nullopt;
        }
        // When the policy does not continue, its text is an explanation for the user; when it
        // does, the same field is the next message to the model.
        if (decision.text)
            status(std::move(*decision.text));
    }
    // The usage is that of the last reply alone; the total of the run is in the cost tracker.
    return QueryOutcome{QueryOutcome::EndTurn{reply.usage, reply.message}};
}

std::optional<QueryOutcome> Run::handle_reply(Reply reply) {
    if (!reply.route) {
        static const std::set<std::string_view> known = {"end_turn", "tool_use", "max_tokens",
                                                         "stop_sequence", "content_filtered"};
        // Without this an unfamiliar reason would end up in end_of_answer and leave the reply's
        // tool calls without results. The route path needs no such step, as it goes by the tool
        // blocks themselves.
        if (!known.count(reply.stop_reason) && has_tool_use(reply.message)) {
            log::warn(
                kLoopLog,
                "Unknown stop reason with tool_use blocks present; treating as tool_use; stop_reason={}",
                reply.stop_reason);
            reply.stop_reason = "tool_use";
        }
    }
    // Runs before any tool of the reply is started, so a denial can still stop them. Answers other
    // than a denial let the turn go on, and added context travels with the tool run.
    HookResult post_turn = post_model_turn(reply.message, ctx_);
    if (post_turn.decision == HookDecision::Deny) {
        const std::string reason = post_turn.reason.value_or(std::string(kHookFallbackReason));
        // Announced here because the return below skips the usual place; a direct reply has been
        // announced by its attempt.
        if (reply.route)
            send_event(events_, QueryEvent::MessageCommitted{reply.message});
        status("PostModelTurn hook stopped the turn: " + reason);
        reject_model_turn_tools(reply.message, reason);
        return QueryOutcome{QueryOutcome::EndTurn{reply.usage, reply.message}};
    }

    if (reply.route) {
        if (has_tool_use(reply.message)) {
            send_event(events_, QueryEvent::MessageCommitted{reply.message});
            return run_tools(reply, post_turn);
        }
        // Text, thinking or a reasoning summary with some content makes the reply count as an
        // answer. Tool calls need no test, since they were dealt with above.
        bool empty = true;
        if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&reply.message.content))
            for (const auto& b : *blocks) {
                if (const auto* t = b.get_if<core::ContentBlock::Text>(); t && !t->text.empty())
                    empty = false;
                if (const auto* t = b.get_if<core::ContentBlock::Thinking>(); t && !t->thinking.empty())
                    empty = false;
                if (const auto* t = b.get_if<core::ContentBlock::ResponsesReasoning>();
                    t && !t->summary.empty())
                    empty = false;
            }
        // A reply cut at the output limit ends the run as cut, which its caller tells in its own words; an
        // empty one is noted for the model alone (its history), not streamed or committed as an answer.
        const bool cut = reply.stop_reason == "max_tokens";
        const std::string notice =
            "(no response — model ended the turn with stop_reason \"" + reply.stop_reason + "\")";
        // Builds the note on a copy, so a cut reply can be handed to the caller as it was while
        // the history gets the noted version.
        const auto noted = [&] {
            Message note = reply.message;
            auto blocks = note.content_blocks();
            blocks.push_back(core::ContentBlock::text(notice));
            note.content = std::move(blocks);
            return note;
        };
        if (empty && !cut) {
            reply.message = noted();
            // The reply is still the last message: route_attempt appended it and nothing has been
            // added since. The history needs the same text that is committed and streamed.
            messages_.back() = reply.message;
            if (events_)
                send_event(events_, QueryEvent::Stream{a::ContentBlockDelta{0, a::TextDelta{notice}}});
        }
        send_event(events_, QueryEvent::MessageCommitted{reply.message});
        send_event(events_, QueryEvent::TurnComplete{turn_, reply.stop_reason});
        if (cut) {
            // The events above carried the bare reply; from here on the history alone holds the
            // note.
            if (empty)
                messages_.back() = noted();
            log::warn(kLoopLog, "Reply cut at the output limit; model={} empty={}", current_model_, empty);
            // What an answer leaves besides itself (the working tree's patch, the memory extraction) it
            // leaves cut too; nothing continues it.
            attach_snapshot_patch(reply);
            maybe_extract_memory();
            return QueryOutcome{QueryOutcome::MaxTokens{reply.usage, reply.message}};
        }
        return end_of_answer(reply);
    }

    send_event(events_, QueryEvent::TurnComplete{turn_, reply.stop_reason});
    if (reply.stop_reason == "tool_use") {
        // A reply that calls tools breaks the row of cut replies, so a later cut gets its three
        // continuations again.
        continuations_ = 0;
        if (has_tool_use(reply.message))
            return run_tools(reply, post_turn);
        // The reason promised a tool call but the reply has none. There is nothing to run, and the
        // run ends without Stop hooks or a continuation.
        return QueryOutcome{QueryOutcome::EndTurn{reply.usage, reply.message}};
    }
    if (reply.stop_reason == "max_tokens") {
        if (continuations_ >= kMaxContinuations) {
            log::warn(kLoopLog, "max_tokens recovery exhausted after {} attempts", kMaxContinuations);
            return QueryOutcome{QueryOutcome::MaxTokens{reply.usage, reply.message}};
        }
        ++continuations_;
        log::warn(kLoopLog, "max_tokens hit — injecting continuation message (attempt {}/{})", continuations_,
                  kMaxContinuations);
        status("Output token limit hit — continuing (attempt " + std::to_string(continuations_) + "/" +
               std::to_string(kMaxContinuations) + ")");
        // The cut reply is already in the history, so the model sees its own partial text directly
        // before this request. The message is not announced; the consumer gets the status line.
        messages_.push_back(Message::user(std::string(kContinuationRequest)));
        return std::nullopt;
    }
    if (reply.stop_reason != "end_turn" && reply.stop_reason != "stop_sequence")
        log::warn(kLoopLog, "Unknown stop reason, treating as end_turn; stop_reason={}", reply.stop_reason);
    return end_of_answer(reply);
}

// Repeats turns until a step yields an outcome. The order within a turn matters: new messages come
// before the context check, so they are counted, and the repair comes after compaction, so the
// list is mended in the form in which it is sent.
QueryOutcome Run::run() {
    start();
    for (;;) {
        ++turn_;
        // The counter is dereferenced without a test, so the tool context given to the run must
        // carry one.
        ctx_.turn_counter->store(turn_);
        // Must come before check_turn_limit, which sets the flag again for a summary turn; the
        // other order would give that turn its tools back.
        tools_disabled_ = false;
        if (auto ended = check_turn_limit())
            return *ended;
        if (cancel_.is_cancelled())
            return outcome_cancelled();
        if (pending_)
            for (auto& text : pending_->drain()) {
                log::debug(kLoopLog, "Injecting pending message: {}", text);
                messages_.push_back(Message::user(std::move(text)));
            }
        if (auto ended = deliver_queue())
            return std::move(*ended);
        // Handed over before the request, so the newly added messages have reached persist_step
        // even if the request then fails.
        persist_step(config_, messages_);

        // Resolved on each pass because current_model_ may have changed to the fallback model,
        // which can belong to another provider.
        route_.reset();
        if (config_.provider_registry)
            route_ = resolve_provider_route(*config_.provider_registry, config_, ctx_.config, current_model_,
                                            client_);
        const std::optional<ProviderRoute>& route = route_;
        const std::string provider_id =
            route ? route->provider_id : ctx_.config.provider.value_or(std::string("anthropic"));
        window_ = resolve_context_window(config_.model_registry.get(), provider_id, current_model_);
        // A route may know the model under another name than current_model_, so the limit is
        // looked up under the name that will be sent.
        output_limit_ = output_limit_for(provider_id, route ? route->model : current_model_);

        const auto check = measure_context(window_, estimate_context_tokens(messages_, last_usage_),
                                           ctx_.config.compact_threshold, output_limit_);
        // A compaction is summarised by the endpoint the turn itself would use. It stays empty
        // when the client offers no summariser or a route lacks its provider.
        std::optional<SummaryEndpoint> endpoint;
        if (!route || !route->use_provider) {
            if (auto summariser = anthropic_summariser(client_))
                endpoint = SummaryEndpoint{summariser, current_model_};
        } else if (route->provider) {
            endpoint = SummaryEndpoint{route->provider, route->model};
        }
        if (compact_before_request(messages_, check, endpoint, auto_compaction_enabled_, auto_compact_state_,
                                   config_.retry, CompactionSinks{config_.session_journal, events_},
                                   output_limit_, ctx_))
            last_usage_.reset();

        // The list is moved out and assigned back, which spares a copy. It runs on each pass, so
        // interrupted or injected messages of earlier turns are mended before the next request.
        messages_ = sanitize::sanitize_history(std::move(messages_));

        Attempt attempt = request_turn(route);
        if (auto* redo_step = std::get_if<Redo>(&attempt)) {
            // Undoes the turn count and goes back to the top, so a repeated turn passes the limit
            // check, the route, the context check and the repair again with whatever the remedy
            // changed.
            redo(redo_step->retry);
            continue;
        }
        if (auto* ended = std::get_if<QueryOutcome>(&attempt))
            return std::move(*ended);
        // An empty result means that the history now ends with something for the model to answer,
        // such as tool results, hook feedback or a continuation request.
        if (auto ended = handle_reply(std::move(std::get<Reply>(attempt))))
            return std::move(*ended);
    }
}

}  // namespace

QueryOutcome run_query_loop(const api::AnthropicClient& client, std::vector<core::Message>& messages,
                            const tools::ToolList& tools, const tools::ToolContext& tool_context,
                            const QueryConfig& config, std::shared_ptr<core::CostTracker> cost_tracker,
                            std::optional<QueryEventSender> events, tolm::base::CancellationToken cancel,
                            std::shared_ptr<PendingMessages> pending) {
    // The inner block destroys the run before the outcome is returned, so abandoned tool calls are
    // joined while the caller's tools, client and history still exist. The outcome is declared
    // outside it in order to survive.
    QueryOutcome outcome;
    {
        Run run(client, messages, tools, tool_context, config, std::move(cost_tracker), std::move(events),
                std::move(cancel), std::move(pending));
        outcome = run.run();
    }
    return outcome;
}

}  // namespace ostrel::query
