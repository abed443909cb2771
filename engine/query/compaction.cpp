/*
 * Shrinks a conversation that is nearing or past the model's context window by replacing its older
 * messages with a model-written summary and keeping a recent tail. A split index divides the list,
 * the head goes to the summariser, and the answer is checked before it takes the head's place as
 * one user message. Three routes lead here: a check before a request, a recovery after an overflow
 * error, and a last-resort collapse that summarises the whole conversation at once. The compaction
 * functions build a new list first and the caller's messages change only once that has succeeded,
 * so a failed summary normally leaves them whole. After an overflow error, though, the head is
 * dropped even without a summary.
 */
#include "engine/query/compaction.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "base/time_nanos.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/output_limit.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/feature_gates.hpp"
#include "engine/core/history.hpp"
#include "engine/core/session_journal.hpp"
#include "engine/query/compact.hpp"
#include "engine/query/hook_points.hpp"
#include "engine/query/stream_map.hpp"
#include "engine/query/tool_results.hpp"

namespace ostrel::query {

namespace {

namespace log = tolm::base::log;
using core::EngineError;
using core::Message;

constexpr std::string_view kCompactionLog = "ostrel_query::compact";
constexpr std::string_view kSummarySystemPrompt =
    "You are a helpful assistant that creates concise yet thorough conversation summaries. Preserve all "
    "technical details, file names, code snippets, and decisions that would be important for continuing the "
    "work. Follow the structured format exactly.";
constexpr std::string_view kCollapseSystemPrompt =
    "You are a conversation summariser. Produce an emergency ultra-short summary as instructed. Plain text "
    "only.";

// Retry settings for reactive_compact and context_collapse. request_summary sends at most one
// delayed retry, so max_retries counts there only as zero or non-zero, not as five further tries.
api::RetryConfig fixed_retry() {
    api::RetryConfig r;
    r.base_delay = std::chrono::seconds(1);
    r.max_delay = std::chrono::seconds(60);
    r.backoff_multiplier = 2.0;
    r.max_retries = 5;
    return r;
}

// The text of a finished answer. stop_reason stays empty if the stream gave none; validate_summary
// receives it along with the text, as the sign of an answer cut off at the output limit.
struct SummaryAnswer {
    std::string text;
    std::optional<std::string> stop_reason;
};

// Sends the request once and joins the text deltas until MessageStop, the one event that counts as
// success. An error item or an Error event drops the text gathered so far.
tolm::base::Result<SummaryAnswer, api::ProviderError> summary_attempt(const api::LlmProvider& provider,
                                                                      api::ProviderRequest request) {
    auto stream = provider.create_message_stream(std::move(request), tolm::base::CancellationToken::none());
    if (!stream)
        return tolm::base::err(std::move(stream.error()));
    SummaryAnswer answer;
    while (auto item = (*stream)->next()) {
        if (!*item)
            return tolm::base::err(std::move(item->error()));
        const api::StreamEvent& e = **item;
        if (const auto* t = e.get_if<api::StreamEvent::TextDelta>())
            answer.text += t->text;
        else if (const auto* d = e.get_if<api::StreamEvent::MessageDelta>(); d && d->stop_reason)
            answer.stop_reason = std::string(d->stop_reason->forwarded());
        else if (e.is<api::StreamEvent::MessageStop>())
            return answer;
        else if (const auto* err = e.get_if<api::StreamEvent::Error>())
            return tolm::base::err(
                api::ProviderError::other(provider.id(), err->error_type + ": " + err->message));
    }
    // Reached when the stream runs dry without a MessageStop. The partial text is not returned,
    // since half a summary would otherwise stand in for messages that are then removed.
    return tolm::base::err(
        api::ProviderError::stream_error(provider.id(), "summary stream ended before completion"));
}

// A summary request: one attempt, and one more when the failure is worth it.
tolm::base::Result<SummaryAnswer, EngineError> request_summary(const api::LlmProvider& provider,
                                                               std::string_view system_prompt,
                                                               std::string prompt, const std::string& model,
                                                               std::uint32_t max_tokens,
                                                               const api::RetryConfig& retry) {
    api::ProviderRequest request;
    request.model = model;
    request.messages.push_back(Message::user(std::move(prompt)));
    request.system_prompt = std::string(system_prompt);
    request.max_tokens = api::request_output_limit(max_tokens, std::nullopt, model);
    // The request is passed as a copy, so it can be changed and sent again below.
    auto first = summary_attempt(provider, request);
    if (first)
        return std::move(*first);
    // A service that refuses the summary's output limit and names its own gets the request once more.
    if (const auto named = api::output_limit_in_refusal(first.error().display(), request.max_tokens)) {
        log::warn(kCompactionLog, "Summary output limit refused; sending again within it; model={} limit={}",
                  model, *named);
        api::remember_output_limit(model, *named);
        request.max_tokens = *named;
        // This extra send is not the delayed retry: if it fails too, its error is classified below
        // and may lead to a third send, which keeps the lowered max_tokens.
        first = summary_attempt(provider, request);
        if (first)
            return std::move(*first);
    }
    // Judges the latest failure, which is that of the resend if there was one.
    const auto decision = api::classify_provider_error(first.error());
    if (retry.max_retries == 0 || decision.kind == api::RetryDecision::Kind::DoNotRetry)
        return tolm::base::err(first.error().to_engine_error());
    // Stays empty unless the service named a wait; delay_for then has just the attempt number and
    // the retry settings to go by.
    std::optional<api::Duration> after;
    if (decision.kind == api::RetryDecision::Kind::RetryAfter)
        after = decision.delay;
    // Blocks the calling thread for the whole delay.
    std::this_thread::sleep_for(retry.delay_for(1, after));
    auto second = summary_attempt(provider, std::move(request));
    if (second)
        return std::move(*second);
    return tolm::base::err(second.error().to_engine_error());
}

// Summarises the given messages and appends the list of files they touched. A request that fails
// is returned at once, because request_summary has done its own retry; an answer that fails
// validation is asked for once more with the same prompt. With up to three sends per request, the
// worst case is six.
tolm::base::Result<std::string, EngineError> generate_summary(const api::LlmProvider& provider,
                                                              const std::string& model,
                                                              const std::vector<Message>& summarised,
                                                              std::uint32_t max_tokens,
                                                              const api::RetryConfig& retry) {
    const auto previous = compact::extract_previous_summary(summarised);
    const std::string prompt = compact::summary_prompt(summarised, previous);
    // The size the summary has to stay under; a summary as long as its source would free nothing.
    const std::uint64_t to_beat = compact::estimate_tokens_for_messages(summarised);
    // Placeholder error. The loop runs at least once and either overwrites it or returns, so it is
    // never seen by a caller.
    tolm::base::Result<std::string, EngineError> summary = tolm::base::err(EngineError::other(""));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto answer = request_summary(provider, kSummarySystemPrompt, prompt, model, max_tokens, retry);
        if (!answer)
            return tolm::base::err(std::move(answer.error()));
        summary = compact::validate_summary(answer->text, answer->stop_reason, to_beat);
        if (summary)
            break;
        if (attempt == 1)
            log::warn(kCompactionLog, "Compaction summary failed; retrying; attempt={} error={}", attempt,
                      summary.error().display());
    }
    if (!summary)
        return summary;
    // The file list comes from the messages themselves, not from the model, and is added after
    // validation, so it plays no part in the length check. Files named in a previous summary are
    // merged in because the messages that touched them are already gone from the conversation.
    compact::FileOps ops = compact::extract_file_operations(summarised);
    if (previous)
        ops.merge(compact::parse_files_touched(*previous));
    if (!ops.empty())
        *summary += compact::format_files_touched(ops);
    return summary;
}

// The index before which messages are summarised: the newest messages within `budget` tokens are kept, a
// kept tail never starts with tool results.
std::size_t compute_keep_split_index(const std::vector<Message>& messages, std::uint64_t budget) {
    // Zero means there is nothing to summarise, which callers take as "leave the conversation
    // alone".
    if (messages.empty())
        return 0;
    std::size_t split = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        // Walks from the newest message back and stops at the first one that would exceed the
        // budget. With a budget of 16000 and three messages of 28000 bytes, each counts as 9333
        // tokens: the newest fits, the second brings the sum to 18666, so split becomes 2 and one
        // message is kept. If the loop never stops early, split stays 0.
        sum += compact::tokens_for_weight(compact::estimate_message_chars(messages[i]));
        if (sum > budget) {
            split = i + 1;
            break;
        }
    }
    // The newest message alone is over budget, so the tail would be empty. The tail then starts at
    // the last assistant message, even though it exceeds the budget; for user, assistant, huge
    // user the split is 1. Without an assistant message it is 0.
    if (split == messages.size()) {
        split = 0;
        for (std::size_t i = messages.size(); i-- > 0;)
            if (messages[i].role == core::Role::Assistant) {
                split = i;
                break;
            }
    }
    // True if any block of the message is a tool result, not just the first one. Messages with
    // plain string content never match.
    auto starts_with_results = [&](std::size_t i) {
        const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&messages[i].content);
        return blocks && std::any_of(blocks->begin(), blocks->end(), [](const core::ContentBlock& b) {
                   return b.get_if<core::ContentBlock::ToolResult>() != nullptr;
               });
    };
    // A tool result needs the call that came before it, so the split moves back until the tail no
    // longer opens with results. This can take the tail over the budget, and can reach 0, which
    // cancels the compaction.
    while (split != 0 && split < messages.size() && starts_with_results(split))
        --split;
    return split;
}

// A finished replacement that has not been applied yet: the complete new message list and the
// record that describes the change.
struct Compaction {
    std::vector<Message> messages;
    core::CompactionRecord record;
};

// Builds the replacement without touching the conversation. An empty optional means there was
// nothing to split off, an error means the summary failed, and a value is ready for
// apply_compaction. A failed summary under the Overflow trigger gives a value too.
tolm::base::Result<std::optional<Compaction>, EngineError> compact_conversation_for_window(
    const SummaryEndpoint& endpoint, const std::vector<Message>& conversation, std::uint32_t window,
    const api::RetryConfig& retry, std::uint32_t summary_max, core::CompactionTrigger trigger) {
    // The budgets scale with the window up to fixed caps. A window of 32000 gives 8000 tokens of
    // kept tail, at most 4000 tokens of summary and 6000 bytes of quoted user words; a window of
    // 200000 reaches the caps of 16000, 20000 and 16000. Note that recent_budget is in bytes, the
    // other two in tokens. The lower bound of 1 matters for tiny windows, where the division gives
    // 0.
    const std::uint64_t keep_budget = std::min<std::uint64_t>(std::max<std::uint64_t>(window / 4, 1), 16000);
    const std::uint32_t summary_limit =
        std::min<std::uint32_t>(summary_max, std::clamp<std::uint32_t>(window / 8, 1, 20000));
    const std::uint64_t recent_budget = std::min<std::uint64_t>((window / 16) * 3, 16000);
    const std::size_t split = compute_keep_split_index(conversation, keep_budget);
    const std::uint64_t total = compact::estimate_tokens_for_messages(conversation);
    // Also reached when the split was moved back to the start to keep tool results with their
    // calls, so the conversation may be larger than the budget here.
    if (split == 0) {
        log::debug(kCompactionLog,
                   "Whole conversation fits the keep-recent budget – keeping everything; total={} "
                   "keep_recent_tokens={}",
                   total, keep_budget);
        return std::optional<Compaction>{};
    }
    log::info(
        kCompactionLog,
        "Compacting conversation (token-budget keep); total={} split_at={} keep_recent_tokens={} trigger={}",
        total, split, keep_budget, core::to_json_name(trigger));
    const std::vector<Message> summarised(conversation.begin(),
                                          conversation.begin() + static_cast<long>(split));
    auto summary = generate_summary(*endpoint.provider, endpoint.model, summarised, summary_limit, retry);
    std::string text;
    bool summarised_flag = true;
    if (summary) {
        text = compact::summarised_notice(*summary, summarised);
    } else if (trigger != core::CompactionTrigger::Overflow) {
        // Outside an overflow the conversation can still be sent as it is, so the failure is
        // reported and nothing is dropped.
        return tolm::base::err(std::move(summary.error()));
    } else {
        // After an overflow the unchanged conversation would be refused again, so the head is
        // dropped and a notice with its message count and estimated size takes its place.
        log::warn(kCompactionLog,
                  "Summariser failed after a context-window error; keeping only the recent tail; error={}",
                  summary.error().display());
        text =
            "This session is being continued from a previous conversation that ran out of context. The "
            "earlier "
            "portion of the conversation (originally " +
            std::to_string(summarised.size()) + " messages, ~" +
            std::to_string(compact::estimate_tokens_for_messages(summarised)) +
            " tokens) could not be summarised and was dropped.";
        // An earlier summary sits in the dropped head and is the last trace of messages removed
        // before, so its text is carried over word for word.
        if (auto previous = compact::extract_previous_summary(summarised))
            text += "\n\nSummary carried over from an earlier compaction:\n\n<compact-summary>\n" +
                    *previous + "\n</compact-summary>";
        // Makes the status line say "trimmed without summary" and marks the record accordingly.
        summarised_flag = false;
    }
    Compaction c;
    // The summary message comes first and the untouched tail follows. With 10 messages and a split
    // of 7, the new list holds 1 + 3 = 4.
    c.messages.push_back(compact::summary_message(std::move(text), summarised, recent_budget));
    c.messages.insert(c.messages.end(), conversation.begin() + static_cast<long>(split), conversation.end());
    c.record.at = tolm::base::now_utc_nanos();
    c.record.trigger = trigger;
    // Ties the record to the message that holds the summary, so it has to be read after that
    // message is in the list.
    c.record.summary_uuid = c.messages.front().uuid.value_or("");
    c.record.messages_before = conversation.size();
    c.record.messages_after = c.messages.size();
    // Both token figures are estimates made the same way, so they can be compared with each other;
    // a count reported by the provider may differ.
    c.record.tokens_before = total;
    c.record.tokens_after = compact::estimate_tokens_for_messages(c.messages);
    c.record.summarised = summarised_flag;
    return std::optional<Compaction>{std::move(c)};
}

// Puts the new list in place, then tells the journal and the event sink, each of which may be
// absent. The order matters: the journal is handed the conversation as it stands after the change.
// A journal failure is logged and does not undo the compaction.
void apply_compaction(std::vector<Message>& conversation, Compaction compaction, CompactionSinks& sinks) {
    core::apply_compaction(conversation, std::move(compaction.messages), compaction.record);
    if (sinks.journal)
        if (auto r = sinks.journal->record_compaction(compaction.record, conversation); !r)
            log::warn(kCompactionLog, "Session journal: compaction not recorded; error={}",
                      r.error().message());
    if (sinks.events) {
        send_event(sinks.events,
                   QueryEvent::Status{(compaction.record.summarised
                                           ? std::string("Context compacted")
                                           : std::string("Context trimmed without summary")) +
                                      ": ~" + std::to_string(compaction.record.tokens_before) + " → ~" +
                                      std::to_string(compaction.record.tokens_after) + " tokens."});
        // Moves the record away, so it has to stay the last use of it.
        send_event(sinks.events, QueryEvent::Compacted{std::make_shared<const core::CompactionRecord>(
                                     std::move(compaction.record))});
    }
}

// Compaction at the trigger level, with failure counting. `replaced` is set to true on success and
// otherwise left as it was, so the caller must start it at false.
void auto_compact_if_needed(std::vector<Message>& conversation, const SummaryEndpoint& endpoint,
                            const ContextCheck& check, std::uint32_t max_tokens,
                            const api::RetryConfig& retry, AutoCompactState& state, CompactionSinks& sinks,
                            bool& replaced) {
    if (state.disabled || check.tokens < check.trigger)
        return;
    log::info(kCompactionLog, "Auto-compact triggered; input_tokens={} model={} compaction_count={}",
              check.tokens, endpoint.model, state.compaction_count);
    auto result = compact_conversation_for_window(endpoint, conversation, check.window, retry,
                                                  compact::summary_token_budget(max_tokens),
                                                  core::CompactionTrigger::Threshold);
    if (!result) {
        log::warn(kCompactionLog, "Auto-compact failed; error={}", result.error().display());
        state.on_failure();
        return;
    }
    // Nothing to split off counts neither as a failure nor as a success, so the failure count
    // stays as it is.
    if (!*result)
        return;
    // Success clears the failure count, so only failures in a row can disable auto-compaction. The
    // log line comes before apply_compaction because it needs the old message count and the still
    // unmoved result.
    ++state.compaction_count;
    state.failures = 0;
    log::info(kCompactionLog, "Auto-compact complete; original_count={} new_count={}", conversation.size(),
              (*result)->messages.size());
    apply_compaction(conversation, std::move(**result), sinks);
    replaced = true;
}

// Works on its own copy of the conversation and returns the new list, leaving it to the caller to
// apply it. The token is checked once, on entry; the summary request itself does not watch it.
tolm::base::Result<CompactResult, EngineError> reactive_compact(std::vector<Message> conversation,
                                                                const SummaryEndpoint& endpoint,
                                                                const tolm::base::CancellationToken& cancel) {
    if (cancel.is_cancelled())
        return tolm::base::err(EngineError::cancelled());
    if (conversation.empty())
        return CompactResult{};
    // Images are removed before the split, so the size estimate, the summary prompt and the kept
    // tail all use the same image-free list.
    std::vector<Message> stripped = compact::strip_images(conversation);
    const std::size_t split = compute_keep_split_index(stripped, 16000);
    // Hands back the conversation with its images still in place, an empty summary and 0 tokens
    // freed.
    if (split == 0)
        return CompactResult{std::move(conversation), {}, 0};
    const std::vector<Message> summarised(stripped.begin(), stripped.begin() + static_cast<long>(split));
    const std::uint64_t p = compact::estimate_tokens_for_messages(summarised);
    auto summary = generate_summary(*endpoint.provider, endpoint.model, summarised, 20000, fixed_retry());
    if (!summary)
        return tolm::base::err(std::move(summary.error()));
    CompactResult r;
    r.messages.push_back(
        compact::summary_message(compact::summarised_notice(*summary, summarised), summarised, 16000));
    r.messages.insert(r.messages.end(), stripped.begin() + static_cast<long>(split), stripped.end());
    r.summary = r.messages.front().get_all_text();
    const std::uint64_t after = compact::estimate_tokens_for_messages(r.messages);
    r.tokens_freed = p > after ? p - after : 0;
    return r;
}

// Condenses the whole conversation, with no kept tail, into a summary message plus a copy of the
// latest user message. The result therefore holds at most two messages.
tolm::base::Result<CompactResult, EngineError> context_collapse(std::vector<Message> conversation,
                                                                const SummaryEndpoint& endpoint) {
    const std::uint64_t before = compact::estimate_tokens_for_messages(conversation);
    std::string transcript;
    for (const auto& m : conversation) {
        // Messages without text, such as those holding nothing but tool blocks, are left out of
        // the transcript.
        const std::string text = m.get_all_text();
        if (!text.empty())
            transcript +=
                std::string(m.role == core::Role::User ? "Human" : "Assistant") + ": " + text + "\n\n";
    }
    std::string prompt =
        "EMERGENCY CONTEXT COLLAPSE — the conversation is at critical capacity.\nProduce an ULTRA-SHORT (max "
        "500 "
        "words) emergency summary that captures:\n1. The user's most recent explicit request.\n2. The single "
        "most "
        "important decision made so far.\n3. Any file names or code snippets that are ESSENTIAL to "
        "continue.\n4. "
        "What was being worked on immediately before this collapse.\nRespond with plain text only — no XML "
        "tags, "
        "no tool calls.\n\n<conversation>\n" +
        transcript + "\n</conversation>";
    auto answer = request_summary(*endpoint.provider, kCollapseSystemPrompt, std::move(prompt),
                                  endpoint.model, 1000, fixed_retry());
    if (!answer)
        return tolm::base::err(std::move(answer.error()));
    // This answer does not go through validate_summary; being non-empty is the one condition it
    // has to meet.
    if (answer->text.empty())
        return tolm::base::err(EngineError::other("Context-collapse summary was empty"));
    CompactResult r;
    r.messages.push_back(Message::user(
        "[EMERGENCY CONTEXT COLLAPSE — conversation condensed to stay within limits]\n\n" + answer->text));
    // Copies the newest message with the User role whole, with all its blocks. If there is none,
    // the summary stands alone.
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
        if (it->role == core::Role::User) {
            r.messages.push_back(*it);
            break;
        }
    r.summary = r.messages.front().get_all_text();
    const std::uint64_t after = compact::estimate_tokens_for_messages(r.messages);
    // The counts are unsigned, so a result larger than the original reports 0 instead of wrapping
    // round.
    r.tokens_freed = before > after ? before - after : 0;
    return r;
}

}  // namespace

// The catalogue's window wins if there is an entry with a non-zero value; a null catalogue is
// allowed. After that the model name decides, with 100000 for names that match nothing.
std::uint32_t resolve_context_window(const ModelCatalogue* catalogue, std::string_view provider_id,
                                     std::string_view model) {
    if (catalogue)
        if (auto entry = catalogue->resolve_entry(provider_id, model); entry && entry->context_window)
            return entry->context_window;
    // Matches anywhere in the name, so provider prefixes and version suffixes do not get in the
    // way.
    for (std::string_view family : {"opus-4", "sonnet-4", "haiku-4", "claude-3-5", "claude-3.5"})
        if (model.find(family) != std::string_view::npos)
            return 200000;
    return 100000;
}

// Uses the provider's own count for the messages it has already seen and estimates just those
// added since. With 50000 prompt tokens at 10 messages and two newer ones of 3000 bytes each, the
// result is 50000 + 2000 = 52000. If the list is now shorter than at that count, as it can be
// after a compaction, the old figure no longer applies and everything is estimated.
std::uint64_t estimate_context_tokens(const std::vector<Message>& messages,
                                      const std::optional<LastUsage>& last_usage) {
    if (last_usage && last_usage->prompt_tokens != 0 && messages.size() >= last_usage->message_count) {
        std::uint64_t w = 0;
        for (std::size_t i = last_usage->message_count; i < messages.size(); ++i)
            w += compact::estimate_message_chars(messages[i]);
        return last_usage->prompt_tokens + compact::tokens_for_weight(w);
    }
    return compact::estimate_tokens_for_messages(messages);
}

// Builds a provider from the client's configuration; the result is null when no such factory is
// registered, so callers have to check it.
api::SharedProvider anthropic_summariser(const api::AnthropicClient& client) {
    const auto factories = api::provider_factories();
    if (!factories.anthropic)
        return nullptr;
    return factories.anthropic(client.config());
}

// Goes from the error's kind to its text. Rate limits are ruled out first and errors worth
// retrying next, so that wording about tokens or limits in them is not mistaken for an overflow
// and does not set off a compaction.
bool engine_error_is_overflow(const EngineError& error) {
    if (error.kind() == EngineError::Kind::RateLimitExceeded)
        return false;
    if (error.kind() == EngineError::Kind::ContextWindowExceeded)
        return true;
    if (api::classify_engine_error(error).kind != api::RetryDecision::Kind::DoNotRetry)
        return false;
    return api::is_context_overflow(error.display());
}

// The same decision for a provider error, where the typed cases settle it and the text is
// consulted for the rest.
bool provider_error_is_overflow(const api::ProviderError& error) {
    if (error.is<api::ProviderError::ContextOverflow>())
        return true;
    if (error.is<api::ProviderError::RateLimited>())
        return false;
    return api::is_context_overflow(error.display());
}

// Opens the breaker at the third failure in a row. Two failures, a success and another failure
// leave the count at 1, because auto_compact_if_needed resets it.
void AutoCompactState::on_failure() {
    ++failures;
    if (failures >= 3) {
        log::warn(kCompactionLog,
                  "Auto-compact circuit breaker opened – disabling for this session; failures={}", failures);
        disabled = true;
    }
}

// Returns true only if the messages were replaced, so that sending the request again makes sense.
// A failed summary still ends in a trimmed conversation here, because of the Overflow trigger. It
// does not consult AutoCompactState, so it also runs after auto-compaction has been disabled.
bool compact_after_overflow(std::vector<Message>& messages, const SummaryEndpoint& endpoint,
                            std::uint32_t window, const api::RetryConfig& retry, CompactionSinks sinks,
                            std::uint32_t max_tokens, const tools::ToolContext& ctx) {
    pre_compact(ctx);
    send_event(sinks.events, QueryEvent::Status{"Context window exceeded — compacting and retrying…"});
    auto result = compact_conversation_for_window(endpoint, messages, window, retry,
                                                  compact::summary_token_budget(max_tokens),
                                                  core::CompactionTrigger::Overflow);
    if (!result) {
        log::warn(kCompactionLog, "Compaction after a context-window error failed; error={}",
                  result.error().display());
        return false;
    }
    if (!*result) {
        log::warn(kCompactionLog, "Context-window error but nothing to compact; surfacing the error");
        return false;
    }
    log::info(kCompactionLog,
              "Compacted after a context-window error; retrying the request; before={} after={}",
              messages.size(), (*result)->messages.size());
    apply_compaction(messages, std::move(**result), sinks);
    return true;
}

// Works out the fill ratio, the warning level and the token count at which compaction starts.
ContextCheck measure_context(std::uint32_t window, std::uint64_t tokens, float threshold,
                             std::uint32_t max_tokens) {
    ContextCheck c;
    c.window = window;
    c.tokens = tokens;
    c.ratio = window == 0 ? 0.0 : static_cast<double>(tokens) / static_cast<double>(window);
    const std::uint64_t left = tokens > window ? 0 : window - tokens;
    // Level 2 starts at 95 % of the window, level 1 at 80 % or when 20000 tokens or fewer are
    // left. For windows under 100000 the second condition comes first: with 32000, level 1 starts
    // at 12000 tokens.
    if (window != 0 && c.ratio >= 0.95)
        c.warning_level = 2;
    else if ((window != 0 && c.ratio >= 0.8) || left <= 20000)
        c.warning_level = 1;
    // A threshold that is not strictly between 0 and 1 is replaced by 0.9; that includes 1.0
    // itself.
    const float fraction = threshold > 0.0f && threshold < 1.0f ? threshold : 0.9f;
    // Keeps room for the answer, but at most a quarter of the window, and the lower of the two
    // limits wins. With a window of 200000, a threshold of 0.9 and max_tokens of 32000, the limits
    // are 180000 and 168000, so compaction starts at 168000. With max_tokens of 8192 the fraction
    // decides, at 180000.
    const std::uint64_t reserve = std::min<std::uint64_t>(max_tokens, window / 4);
    const auto by_fraction = static_cast<std::uint64_t>(std::llround(static_cast<double>(fraction) * window));
    const std::uint64_t by_reserve = reserve > window ? 0 : window - reserve;
    c.trigger = std::min(by_fraction, by_reserve);
    return c;
}

// Sends the context warning, then compacts if allowed and needed; true means the messages were
// replaced. The warning goes out even when compaction is not allowed.
bool compact_before_request(std::vector<Message>& messages, const ContextCheck& check,
                            const std::optional<SummaryEndpoint>& endpoint, bool compaction_allowed,
                            AutoCompactState& state, const api::RetryConfig& retry, CompactionSinks sinks,
                            std::uint32_t max_tokens, const tools::ToolContext& ctx) {
    if (check.warning_level)
        send_event(sinks.events, QueryEvent::ContextWarning{*check.warning_level, check.ratio});
    if (!compaction_allowed)
        return false;
    // With this gate on, the branch returns on every path and AutoCompactState is neither read nor
    // updated, so a disabled state does not stop compaction here.
    if (core::feature_gates::is_feature_enabled("reactive_compact")) {
        // From about 97 % of the window on, the collapse is chosen and the trigger is not
        // consulted. A window of 0 never collapses.
        const bool collapse =
            check.window > 0 &&
            check.tokens >= static_cast<std::uint64_t>(0.97 * static_cast<double>(check.window));
        if (!collapse && check.tokens < check.trigger)
            return false;
        if (!endpoint)
            return false;
        pre_compact(ctx);
        send_event(sinks.events, QueryEvent::Status{collapse ? "Compacting context... (emergency collapse)"
                                                             : "Compacting context..."});
        auto outcome = collapse ? context_collapse(messages, *endpoint)
                                : reactive_compact(messages, *endpoint, ctx.cancel_token);
        auto freed = apply_compact_result(messages, std::move(outcome));
        if (!freed) {
            log::warn(kCompactionLog, "Reactive compact failed; conversation preserved; error={}",
                      freed.error().display());
            return false;
        }
        log::info(kCompactionLog, "Reactive compact complete; tokens_freed={} collapse={}", *freed, collapse);
        // True means that the outcome was applied; the number of tokens freed can still be 0.
        return true;
    }
    // Repeats checks that auto_compact_if_needed makes itself, so that the hook and the status
    // message are skipped when no compaction would follow.
    if (state.disabled || check.tokens < check.trigger || !endpoint)
        return false;
    pre_compact(ctx);
    send_event(sinks.events, QueryEvent::Status{"Compacting context..."});
    bool replaced = false;
    auto_compact_if_needed(messages, *endpoint, check, max_tokens, retry, state, sinks, replaced);
    return replaced;
}

// Brings the session journal up to date with the messages. Without a journal it does nothing, and
// a failed write is logged without being passed on to the caller.
void persist_step(const QueryConfig& config, const std::vector<Message>& messages) {
    if (!config.session_journal)
        return;
    if (auto r = config.session_journal->sync_messages(messages); !r)
        log::warn("ostrel_query", "Session journal write failed; error={}", r.error().message());
}

}  // namespace ostrel::query
