/*
 * Turns the tool calls of a model reply into one user message holding a result for each call, in
 * call order. Calls with unparsable input or stopped by a hook get their result without running;
 * the others become jobs for run_raced, which gives each job a thread and waits for the jobs or
 * the token. The batch path races all its jobs together, the sequential path one at a time. Jobs
 * go through execute_tool, which turns exceptions into error results. Threads still running after
 * a stop move to the caller's AbandonedCalls, so the tool list must outlive that object.
 */
#include "engine/query/tool_batch.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "engine/query/stream_map.hpp"
#include "engine/query/tool_results.hpp"

namespace ostrel::query {

namespace {

constexpr std::string_view kToolBatchLog = "ostrel_query::tools";

// The replace handler swaps invalid UTF-8 for U+FFFD. With the default strict handler dump would
// throw, and the callers use this outside execute_tool's catch blocks, so one bad string would end
// the whole reply's run.
std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Call {
    std::string id;
    std::string name;
    nlohmann::json input;
};

// Keeps the order of the reply. In the batch path a call's index here is also its index in
// outcomes and results, which is how a result finds its call again.
std::vector<Call> calls_of(const core::Message& reply) {
    std::vector<Call> calls;
    for (const auto* block : reply.get_tool_use_blocks()) {
        const auto* use = block->get_if<core::ContentBlock::ToolUse>();
        calls.push_back(Call{use->id, use->name, use->input});
    }
    return calls;
}

// Only failures carry the flag: an error sets it to true, a success leaves it unset rather than
// false. Content and blocks are moved out of result, so send_tool_end, which still reads the
// content, has to run first.
core::ContentBlock result_block(const std::string& id, tools::ToolResult result, std::uint64_t max_bytes) {
    const bool is_error = result.is_error;
    return core::ContentBlock(core::ContentBlock::ToolResult{
        id, tool_result_for_history(std::move(result.content), std::move(result.blocks), max_bytes),
        is_error ? std::optional<bool>(true) : std::nullopt});
}

// The event carries the content at full length, while the block in the message may be cut to
// tool_result_max_bytes.
void send_tool_end(std::optional<QueryEventSender>& events, const Call& call,
                   const tools::ToolResult& result) {
    if (events)
        send_event(events, QueryEvent::ToolEnd{result.is_error, call.name, call.id, result.content});
}

// The hook context follows the results as a text block of its own, so three calls with a context
// give four blocks.
core::Message finish_results(std::vector<core::ContentBlock> blocks,
                             const std::optional<std::string>& context) {
    if (context)
        blocks.push_back(core::ContentBlock::text("PostModelTurn hook context:\n" + *context));
    return core::Message{core::Role::User, std::move(blocks), {}, {}, {}};
}

}  // namespace

namespace {

tools::ToolResult run_tool(const std::string& name, nlohmann::json input, const tools::ToolList& tools,
                           const tools::ToolContext& ctx) {
    const tools::Tool* tool = nullptr;
    for (const auto& t : tools)
        if (t->name() == name) {
            // The first match wins, as in on_stop_of, so with duplicate names the tool that runs
            // is also the one whose stop behaviour the race used.
            tool = t.get();
            break;
        }
    if (!tool) {
        tolm::base::log::warn(kToolBatchLog, "Unknown tool requested; tool={}", name);
        return tools::ToolResult::error("Unknown tool: " + name);
    }
    // Checked before permission, so a denied tool is refused without a permission request.
    if (ctx.tool_is_disallowed(name)) {
        tolm::base::log::warn(kToolBatchLog,
                              "Tool call refused: tool is disallowed by permission rules; tool={}", name);
        return tools::ToolResult::error("Tool '" + name +
                                        "' is disallowed by the permission rules (disallowed_tools).");
    }
    tolm::base::log::debug(kToolBatchLog, "Executing tool; tool={}", name);
    // Tools that gate themselves skip this check, and so do tools below Write. The description is
    // built from input here, before execute takes it by move. A returned refusal ends the call; an
    // empty one lets it proceed.
    if (!tool->self_gates() && tool->permission_level() >= tools::PermissionLevel::Write) {
        if (auto refusal =
                ctx.check_permission(name, synthesize_permission_description(name, input), false)) {
            tolm::base::log::warn(kToolBatchLog, "Tool blocked by central permission backstop; tool={}",
                                  name);
            return tools::ToolResult::error(refusal->display());
        }
    }
    return tool->execute(std::move(input), ctx);
}

tools::ToolResult failed_call(const std::string& name, const std::string& why) {
    tolm::base::log::warn(kToolBatchLog, "Tool call failed with an exception; tool={} error={}", name, why);
    return tools::ToolResult::error(fmt::format("Tool '{}' failed: {}", name, why));
}

}  // namespace

tools::ToolResult execute_tool(const std::string& name, nlohmann::json input, const tools::ToolList& tools,
                               const tools::ToolContext& ctx) {
    // A call that throws, out of memory included, ends as that call's error; the other calls, the run and
    // the process go on.
    try {
        return run_tool(name, std::move(input), tools, ctx);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler must come first to give this
        // text instead of what().
        return failed_call(name, "it ran out of memory (std::bad_alloc)");
    } catch (const std::exception& e) {
        return failed_call(name, e.what());
    } catch (const abi::__forced_unwind&) {
        // glibc carries out thread cancellation as a forced unwind and aborts the process if a
        // handler swallows it, so this handler must stand before the catch-all.
        throw;  // a thread being cancelled must unwind
    } catch (...) {
        return failed_call(name, "an unknown exception");
    }
}

tools::ToolResult execute_batch_call(const std::string& name, nlohmann::json input,
                                     const tools::ToolList& tools, const tools::ToolContext& ctx) {
    // Read once, as the call begins: a rejection raised later by a neighbour in the batch does not
    // stop a call that is already past this check.
    if (ctx.batch_rejection.is_rejected())
        return tools::ToolResult::error(std::string(tools::kBatchRefusal));
    return execute_tool(name, std::move(input), tools, ctx);
}

AbandonedCalls::~AbandonedCalls() {
    // Destroying a std::thread that is still joinable calls std::terminate. The join blocks until
    // the call returns, so a tool that is slow to notice its token delays this destructor.
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

void AbandonedCalls::adopt(std::vector<std::thread> threads) {
    for (auto& t : threads)
        threads_.push_back(std::move(t));
}

// A run function must not let exceptions out, since one leaving a thread's function calls
// std::terminate; the jobs built below go through execute_tool for that reason. An empty list is
// fine: remaining starts at 0 and the wait returns at once.
RaceOutcome run_raced(std::vector<RacedCall> calls, const tolm::base::CancellationToken& cancel,
                      AbandonedCalls& abandoned) {
    // Held by shared_ptr and captured by value, because an abandoned thread still stores its
    // result and notifies after run_raced has returned. While threads run, mu guards remaining and
    // results.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t remaining = 0;
        std::vector<std::optional<tools::ToolResult>> results;
    };
    auto shared = std::make_shared<Shared>();
    // Sized before any thread starts and never resized, so each thread can write its own slot by
    // index.
    shared->results.resize(calls.size());
    shared->remaining = calls.size();
    std::vector<bool> awaited(calls.size(), false);
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        awaited[i] = calls[i].on_stop == tools::OnStop::AwaitResult;
        threads.emplace_back([shared, i, run = std::move(calls[i].run), cancel]() {
            // A call the stop came before never starts: nothing of it happened.
            auto result =
                cancel.is_cancelled() ? tools::ToolResult::error(std::string(kBatchCancelled)) : run();
            // Locked only after run has returned; holding it during the call would make the calls
            // run one after another.
            std::lock_guard lock(shared->mu);
            shared->results[i] = std::move(result);
            --shared->remaining;
            shared->cv.notify_all();
        });
    }
    // Reads the result slots, so it must be called with mu held, as both uses below do.
    const auto awaited_all_ended = [&] {
        for (std::size_t i = 0; i < awaited.size(); ++i)
            if (awaited[i] && !shared->results[i])
                return false;
        return true;
    };
    bool cancelled = false;
    {
        // Wakes the wait below when the token fires. Taking mu first closes the gap between the
        // waiter checking its condition and going to sleep, where a bare notify would be lost. It
        // is registered before this thread locks mu, as the callback needs that mutex itself.
        auto reg = cancel.on_cancel([shared] {
            std::lock_guard lock(shared->mu);
            shared->cv.notify_all();
        });
        std::unique_lock lock(shared->mu);
        shared->cv.wait(lock, [&] { return shared->remaining == 0 || cancel.is_cancelled(); });
        // A token that has fired wins, even when the last call ended in the same moment (the calls watch the
        // same token and end because of it).
        cancelled = cancel.is_cancelled();
        if (cancelled && !awaited_all_ended()) {
            tolm::base::log::info(
                kToolBatchLog, "Run stopped; waiting for the calls whose effect may already have happened");
            // This second wait has no time limit and ignores the token, which has already fired: a
            // call that awaits its result holds up the run until it ends.
            shared->cv.wait(lock, awaited_all_ended);
        }
    }
    RaceOutcome out;
    out.cancelled = cancelled;
    out.results.resize(threads.size());
    std::vector<std::thread> left;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        // With three calls of which only the second may be abandoned, a stop joins threads 0 and 2
        // and moves thread 1 to left. Slot 1 stays empty even if that call had just finished.
        // Without a stop all threads are joined.
        if (cancelled && !awaited[i]) {
            left.push_back(std::move(threads[i]));
            continue;
        }
        threads[i].join();
        // No lock is needed: join makes the thread's write visible, and threads that are still
        // running touch other slots.
        out.results[i] = std::move(shared->results[i]);
    }
    abandoned.adopt(std::move(left));
    return out;
}

// Abandon also suits an unknown name, since run_tool answers it with an error and no tool runs.
tools::OnStop on_stop_of(const std::string& name, const tools::ToolList& tools) {
    for (const auto& t : tools)
        if (t->name() == name)
            return t->on_stop();
    return tools::OnStop::Abandon;
}

ToolRunOutcome run_tool_calls_batch(const ToolRunInputs& in, const tolm::base::CancellationToken& cancel,
                                    AbandonedCalls& abandoned) {
    const auto calls = calls_of(in.reply);
    const tools::ToolContext batch_ctx = in.run_ctx.for_batch();

    // Prepare every call in order: its start event, then its PreToolUse hooks.
    std::vector<PreToolUse> outcomes;
    outcomes.reserve(calls.size());
    for (const auto& call : calls) {
        send_event(in.events, QueryEvent::ToolStart{call.name, call.id, compact_json(call.input)});
        // Input that failed to parse becomes a blocked outcome, so the call runs neither its hooks
        // nor its tool but keeps its place in the order.
        if (auto bad = in.invalid_inputs.find(call.id); bad != in.invalid_inputs.end())
            outcomes.emplace_back(PreToolUseBlocked{invalid_tool_input_result(call.name, bad->second)});
        else
            outcomes.push_back(pre_tool_use(call.name, call.input, batch_ctx));
    }

    // Run the calls that proceed all at once; the results keep the order of the calls.
    std::vector<std::optional<tools::ToolResult>> results(calls.size());
    std::vector<RacedCall> jobs;
    // Maps a job's position to its call's position. If the second of three calls is blocked, there
    // are two jobs and job_index is {0, 2}.
    std::vector<std::size_t> job_index;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (auto* blocked = std::get_if<PreToolUseBlocked>(&outcomes[i])) {
            results[i] = blocked->result;
            continue;
        }
        const auto& proceed = std::get<PreToolUseProceed>(outcomes[i]);
        job_index.push_back(i);
        // The job copies name, input and context because its thread may outlive this function
        // after a stop; only the tool list is held by reference. A context supplied by the hooks
        // replaces the batch's. The input is the one the hooks let through, which may differ from
        // calls[i].input.
        jobs.push_back(
            RacedCall{[name = calls[i].name, input = proceed.input, &tools = in.tools,
                       call_ctx = (proceed.context ? *proceed.context : batch_ctx).for_call(calls[i].id)]() {
                          return execute_batch_call(name, input, tools, call_ctx);
                      },
                      on_stop_of(calls[i].name, in.tools)});
    }
    auto raced = run_raced(std::move(jobs), cancel, abandoned);
    const bool cancelled = raced.cancelled;
    // After a stop only the results that were waited for stand.
    if (cancelled)
        results.assign(calls.size(), std::nullopt);
    // Continues the mapping: with job_index {0, 2}, raced.results[1] lands in results[2]. After a
    // stop the slots were emptied first, so a call blocked by its hook also reads as cancelled.
    for (std::size_t j = 0; j < job_index.size(); ++j)
        if (raced.results[j])
            results[job_index[j]] = std::move(raced.results[j]);

    std::vector<core::ContentBlock> blocks;
    blocks.reserve(calls.size() + 1);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        tools::ToolResult result;
        // An empty slot still yields a block, so every tool-use id in the reply is answered.
        if (!results[i]) {
            result = tools::ToolResult::error(std::string(kBatchCancelled));
        } else {
            // Post hooks run only for calls that proceeded, and before the event and the block are
            // made from result. This loop starts after the race, so end events come in call order,
            // not in the order the calls finished.
            result = std::move(*results[i]);
            if (const auto* proceed = std::get_if<PreToolUseProceed>(&outcomes[i]); proceed && !cancelled)
                post_tool_use(calls[i].name, proceed->input, result, in.run_ctx);
        }
        send_tool_end(in.events, calls[i], result);
        blocks.push_back(result_block(calls[i].id, std::move(result), in.tool_result_max_bytes));
    }
    return ToolRunOutcome{finish_results(std::move(blocks), in.post_model_turn_context), cancelled};
}

ToolRunOutcome run_tool_calls_sequential(const ToolRunInputs& in, const tolm::base::CancellationToken& cancel,
                                         AbandonedCalls& abandoned) {
    const auto calls = calls_of(in.reply);
    const tools::ToolContext batch_ctx = in.run_ctx.for_batch();
    std::vector<core::ContentBlock> blocks;
    // Set only by a race. A stop that arrives between two calls is noticed when the next
    // proceeding call is raced: its hooks have run by then, but its thread sees the fired token
    // and does not start the tool.
    bool cancelled = false;
    // One call at a time: each is announced, run and recorded before the next one starts.
    for (const auto& call : calls) {
        // Sent for calls after a stop too, so each start event has its end event.
        send_event(in.events, QueryEvent::ToolStart{call.name, call.id, compact_json(call.input)});
        tools::ToolResult result;
        if (cancelled) {
            result = tools::ToolResult::error(std::string(kBatchCancelled));
        } else if (auto bad = in.invalid_inputs.find(call.id); bad != in.invalid_inputs.end()) {
            result = invalid_tool_input_result(call.name, bad->second);
        } else if (batch_ctx.batch_rejection.is_rejected()) {
            // Tested before the hooks, so once the batch is rejected the later calls run no hooks
            // either. The job below can therefore use execute_tool directly.
            result = tools::ToolResult::error(std::string(tools::kBatchRefusal));
        } else {
            auto outcome = pre_tool_use(call.name, call.input, batch_ctx);
            if (auto* blocked = std::get_if<PreToolUseBlocked>(&outcome)) {
                result = std::move(blocked->result);
            } else {
                // Refers into outcome, which stays alive until the post hooks have read
                // proceed.input; the job takes its own copy.
                auto& proceed = std::get<PreToolUseProceed>(outcome);
                std::vector<RacedCall> job;
                job.push_back(RacedCall{
                    [name = call.name, input = proceed.input, &tools = in.tools,
                     call_ctx = (proceed.context ? *proceed.context : batch_ctx).for_call(call.id)]() {
                        return execute_tool(name, input, tools, call_ctx);
                    },
                    on_stop_of(call.name, in.tools)});
                // The call is raced against the run's token: a cancel ends it (unless its tool awaits its
                // result) and the calls after it.
                auto raced = run_raced(std::move(job), cancel, abandoned);
                cancelled = raced.cancelled;
                // The slot is empty only when a stop abandoned the call. A call that awaits its
                // result keeps it even when cancelled is true, but its post hooks are skipped.
                if (!raced.results.front()) {
                    result = tools::ToolResult::error(std::string(kBatchCancelled));
                } else {
                    result = std::move(*raced.results.front());
                    if (!cancelled)
                        post_tool_use(call.name, proceed.input, result, batch_ctx);
                }
            }
        }
        send_tool_end(in.events, call, result);
        blocks.push_back(result_block(call.id, std::move(result), in.tool_result_max_bytes));
    }
    return ToolRunOutcome{finish_results(std::move(blocks), in.post_model_turn_context), cancelled};
}

// Uses the same deny test as run_tool, so a tool left out here is also refused if the model calls
// it anyway.
std::vector<core::ToolDefinition> offered_tool_definitions(const tools::ToolList& tools,
                                                           const tools::ToolContext& ctx) {
    std::vector<core::ToolDefinition> defs;
    for (const auto& t : tools)
        if (!ctx.tool_is_disallowed(t->name()))
            defs.push_back(t->to_definition());
    return defs;
}

}  // namespace ostrel::query
