// The conversation loop's public face: the settings of one run (QueryConfig), what the run reports while it
// goes (QueryEvent, over a channel to one consumer), how it ended (QueryOutcome), and run_query_loop itself.
// A run borrows the client, the history, the tools, the tool context and the configuration for its whole
// length; it appends to the history (and compaction may replace it) and returns once the run has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_stream.hpp"
#include "engine/api/provider.hpp"
#include "engine/api/retry.hpp"
#include "engine/core/config.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/error.hpp"
#include "engine/core/prompt_types.hpp"
#include "engine/core/system_prompt.hpp"
#include "engine/core/types.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::core {
struct CompactionRecord;
class SessionJournal;
}  // namespace ostrel::core
namespace ostrel::api {
class ProviderRegistry;
}

namespace ostrel::query {

class CommandQueue;
class ModelCatalogue;

// ---- configuration ----

using core::system_prompt::InstructionFile;
using core::system_prompt::SkillListing;

// What the run does when the model ends an answer: stop (the default), or keep working toward the session's
// active goal.
enum class ContinuationMode : std::uint8_t { Stop = 0, Goal = 1 };

// The settings of one run. Owned by the caller and lent to the run, which never changes it; the shared
// handles (queue, registries, journal) are shared by every copy.
struct QueryConfig {
    std::optional<double> max_budget_usd;
    std::optional<core::AgentDefinition> agent;
    std::optional<core::ManagedAgentConfig> managed_agents;
    std::string model;
    std::string memory_section;
    std::vector<SkillListing> skills;
    std::vector<InstructionFile> instruction_files;
    std::vector<std::string> additional_directories;
    std::optional<std::string> custom_system_prompt;
    std::optional<std::string> append_system_prompt;
    std::optional<std::string> prompt_extra;
    std::optional<std::string> output_style_prompt;
    std::optional<std::string> working_directory;
    std::optional<std::string> fallback_model;
    std::optional<std::string> caller_note;
    std::optional<std::vector<std::string>> declared_tools;
    std::optional<std::string> sandbox_state;
    std::optional<std::uint32_t> max_turns_override;
    std::optional<std::uint32_t> thinking_budget;
    std::optional<float> temperature;
    api::RetryConfig retry;
    std::uint64_t tool_result_max_bytes = 64000;  // 0: no limit
    std::shared_ptr<CommandQueue> command_queue;
    std::shared_ptr<const api::ProviderRegistry> provider_registry;
    std::shared_ptr<const ModelCatalogue> model_registry;
    std::shared_ptr<core::SessionJournal> session_journal;
    std::uint32_t max_tokens = 32000;
    std::uint32_t max_turns = 100;
    bool degradation_summary_enabled = true;
    ContinuationMode continuation_mode = ContinuationMode::Stop;
    bool auto_compact = true;
    bool is_subagent = false;
    // Turns memory consolidation off whatever its own gates say (the application's assistant sessions set
    // it: the consolidation sub-agent must not get shell and write tools over untrusted chat history).
    bool memory_consolidation_disabled = false;
    std::optional<core::PermissionMode> permission_mode;
    core::OutputStyle output_style = core::OutputStyle::Default;
    std::optional<core::EffortLevel> effort;
    // How long a streamed reply may go without an event before the attempt counts as stalled.
    std::chrono::milliseconds stream_stall_timeout = std::chrono::seconds(45);

    // Built from the engine configuration: effective model, "max_tokens" (else 32000), output style and its
    // prompt (looked up in `styles`, else in the built-in and the engine home's styles), "project_dir",
    // "managed_agents", effort, "degradationSummaryEnabled" (else true), "auto_compact", "maxRetries" (else
    // 5). Never fails.
    static QueryConfig from_config(const core::Config& config,
                                   const core::OutputStyleCatalog* styles = nullptr);
    // A deep copy that shares the queue, the registries and the journal.
    QueryConfig clone() const { return *this; }
};

// ---- events ----

// What one model request streamed to the consumer: its text deltas and its thinking (reasoning) deltas,
// each joined in stream order.
struct StreamedText {
    std::string text;
    std::string thinking;

    // Counts the delta when it is text or thinking.
    void add(const api::anthropic::AnthropicStreamEvent& event);
};

struct QueryEvent {
    struct Stream {
        api::anthropic::AnthropicStreamEvent event;
    };
    struct ToolStart {
        std::string tool_name;
        std::string tool_use_id;
        std::string input_json;  // compact JSON
    };
    struct ToolEnd {
        bool is_error = false;
        std::string tool_name;
        std::string tool_use_id;
        std::string result;
    };
    struct TurnComplete {
        std::uint32_t turn = 0;
        std::string stop_reason;
    };
    struct Status {
        std::string text;
    };
    // Tag 5: a text nothing in this program sends.
    struct Notice {
        std::string text;
    };
    struct ContextWarning {
        std::uint8_t level = 1;  // 1 high, 2 critical
        double ratio = 0;
    };
    // The failed attempt's streamed text is void: the retried attempt streams its answer afresh, so a
    // consumer that showed `discarded` takes it back off the end of what it shows.
    struct RetryScheduled {
        std::uint32_t attempt = 0;
        std::uint32_t max_retries = 0;
        std::uint64_t delay_ms = 0;
        std::string reason;
        StreamedText discarded;
    };
    // The record is shared: it carries the replaced messages.
    struct Compacted {
        std::shared_ptr<const core::CompactionRecord> record;
    };
    struct RateLimits {
        api::StreamEvent::RateLimits limits;
    };
    struct CommandsInjected {
        std::vector<std::string> texts;
    };
    struct MessageCommitted {
        core::Message message;
    };
    struct MaxTurnsReached {
        std::uint32_t limit = 0;
    };

    // The index of an alternative is the event's tag (0 = Stream ... 12 = MaxTurnsReached).
    using Variant =
        std::variant<Stream, ToolStart, ToolEnd, TurnComplete, Status, Notice, ContextWarning, RetryScheduled,
                     Compacted, RateLimits, CommandsInjected, MessageCommitted, MaxTurnsReached>;
    Variant value;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
};

// The sending end the run reports through. The channel is made by query_event_channel and never fills up:
// a send never waits, and a send to a channel whose receiver is gone is dropped.
using QueryEventSender = tolm::base::Sender<QueryEvent>;
using QueryEventReceiver = tolm::base::Receiver<QueryEvent>;
std::pair<QueryEventSender, QueryEventReceiver> query_event_channel();

// ---- outcome ----

struct QueryOutcome {
    struct EndTurn {
        core::UsageInfo usage;  // of the last response; all zero when the turn limit ended the run
        core::Message message;
    };
    struct MaxTokens {
        core::UsageInfo usage;
        core::Message message;
    };
    struct Cancelled {};
    struct Error {
        core::EngineError error;
        // The service refused for now (rate-limited or overloaded, api::is_temporary_refusal) until the
        // retry budget ran out: the caller can say it is busy rather than failed.
        bool service_busy = false;
    };
    struct BudgetExceeded {
        double spent_usd = 0;
        double limit_usd = 0;
    };

    using Variant = std::variant<EndTurn, MaxTokens, Cancelled, Error, BudgetExceeded>;
    Variant value;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
};

// ---- pending messages ----

// Texts the caller wants in the history before the next request; the run takes them all at the top of
// every turn. Safe to push from any thread while the run goes.
class PendingMessages {
  public:
    void push(std::string text) {
        std::lock_guard lock(mu_);
        texts_.push_back(std::move(text));
    }
    std::vector<std::string> drain() {
        std::lock_guard lock(mu_);
        return std::exchange(texts_, {});
    }

  private:
    std::mutex mu_;
    std::vector<std::string> texts_;
};

// ---- the loop ----

// Runs one conversation from the history's last message to an ending. Blocking: call it on a thread of the
// task runtime. `messages` holds the whole history on return. The run closes its event sender when it ends.
// Every failure is an outcome (Error); nothing is thrown.
QueryOutcome run_query_loop(const api::AnthropicClient& client, std::vector<core::Message>& messages,
                            const tools::ToolList& tools, const tools::ToolContext& tool_context,
                            const QueryConfig& config, std::shared_ptr<core::CostTracker> cost_tracker,
                            std::optional<QueryEventSender> events, tolm::base::CancellationToken cancel,
                            std::shared_ptr<PendingMessages> pending = nullptr);

}  // namespace ostrel::query
