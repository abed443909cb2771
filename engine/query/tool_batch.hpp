// Running a reply's tool calls: one call (execute_tool: lookup, deny rules, the central permission backstop),
// a batch of calls run at once and raced against cancellation (the direct path), and the calls of a reply
// one at a time with their hooks, each raced against cancellation (a provider route). A call whose tool
// awaits its result on a stop is not cut off by the race: what it did is what gets recorded. Every call
// yields a result, a tool that throws (out of memory included) an error result; nothing here fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/types.hpp"
#include "engine/query/hook_points.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

inline constexpr std::string_view kBatchCancelled =
    "Tool execution was cancelled by the user before it completed.";

tools::ToolResult execute_tool(const std::string& name, nlohmann::json input, const tools::ToolList& tools,
                               const tools::ToolContext& ctx);
// execute_tool, unless the batch was already rejected.
tools::ToolResult execute_batch_call(const std::string& name, nlohmann::json input,
                                     const tools::ToolList& tools, const tools::ToolContext& ctx);

// What running a reply's calls left behind: the results message (committed and stored by the caller's
// callback) and whether a direct-path batch was cancelled.
struct ToolRunOutcome {
    core::Message results_message;
    bool cancelled = false;
};

// Calls still running after their batch was cancelled; they end soon after (their context's token has
// fired) and are joined when this is destroyed. Owned by the run so that no call outlives its tools.
class AbandonedCalls {
  public:
    AbandonedCalls() = default;
    AbandonedCalls(const AbandonedCalls&) = delete;
    AbandonedCalls& operator=(const AbandonedCalls&) = delete;
    ~AbandonedCalls();
    void adopt(std::vector<std::thread> threads);

  private:
    std::vector<std::thread> threads_;
};

struct ToolRunInputs {
    const core::Message& reply;
    const std::map<std::string, std::string>& invalid_inputs;  // tool-use id to the parse error
    const tools::ToolList& tools;
    const tools::ToolContext& run_ctx;
    std::uint64_t tool_result_max_bytes;
    std::optional<std::string> post_model_turn_context;
    std::optional<QueryEventSender>& events;
};

// The direct path: every PreToolUse hook in order, then every call at once, raced against the run's token;
// then the PostToolUse hooks in order (not after a cancel). After a cancel a call keeps its own result when
// its tool awaits it, and gets the cancellation result otherwise.
ToolRunOutcome run_tool_calls_batch(const ToolRunInputs& in, const tolm::base::CancellationToken& cancel,
                                    AbandonedCalls& abandoned);
// A provider route: one call after another, each with its hooks; each call is raced against the run's token,
// and a cancel gives the calls after it the cancellation result, and that call too unless its tool awaits
// its result.
ToolRunOutcome run_tool_calls_sequential(const ToolRunInputs& in, const tolm::base::CancellationToken& cancel,
                                         AbandonedCalls& abandoned);

// One call of a race: what runs it and what a stop does with it.
struct RacedCall {
    std::function<tools::ToolResult()> run;
    tools::OnStop on_stop = tools::OnStop::Abandon;
};
// The results in call order. After a stop (`cancelled`) only the calls that await their result have one;
// the others were left to `abandoned`.
struct RaceOutcome {
    std::vector<std::optional<tools::ToolResult>> results;
    bool cancelled = false;
};

// Runs the calls at once, each on a thread of its own, until all have ended or the token fires; then waits
// for the calls that await their result.
RaceOutcome run_raced(std::vector<RacedCall> calls, const tolm::base::CancellationToken& cancel,
                      AbandonedCalls& abandoned);

// The stop behaviour of the first tool of that name (Abandon for a name no tool has).
tools::OnStop on_stop_of(const std::string& name, const tools::ToolList& tools);

// Offered to the model: every tool the context does not disallow, in order.
std::vector<core::ToolDefinition> offered_tool_definitions(const tools::ToolList& tools,
                                                           const tools::ToolContext& ctx);

}  // namespace ostrel::query
