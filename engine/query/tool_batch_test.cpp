#include "engine/query/tool_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/query/query_test_support.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

// "id text" and the error flag of each result, in order.
using Results = std::vector<std::pair<std::string, bool>>;
Results results_of(const ToolRunOutcome& outcome) {
    Results results;
    for (const auto& b : std::get<std::vector<core::ContentBlock>>(outcome.results_message.content)) {
        const auto* r = b.get_if<core::ContentBlock::ToolResult>();
        EXPECT_NE(r, nullptr);
        if (r)
            results.emplace_back(r->tool_use_id + " " + r->content.text(), r->is_error.value_or(false));
    }
    return results;
}

// What a reply's calls run with: a working folder, a context that allows every call, no events.
struct CallSetting {
    CallSetting() {
        ctx.working_dir = dir.path();
        ctx.permission_handler = std::make_shared<tools::test::ScriptedHandler>();
    }
    ToolRunInputs inputs(const core::Message& reply, const tools::ToolList& tools) {
        return ToolRunInputs{reply, invalid, tools, ctx, 1u << 20, std::nullopt, events};
    }

    tolm::testing::TempDir dir;
    tools::ToolContext ctx;
    const std::map<std::string, std::string> invalid;
    std::optional<QueryEventSender> events;
};

// Tools that throw, out of memory among them, end as their calls' error results, in a batch run at once and
// in calls run one by one; the other calls of the reply keep their results.
TEST(ToolBatchTest, AToolThatThrowsEndsAsItsCallsErrorResult) {
    tools::ToolList tools;
    tools.push_back(std::make_unique<test::FnTool>("Hog", tools::PermissionLevel::ReadOnly,
                                                   [](const nlohmann::json&, const tools::ToolContext&)
                                                       -> tools::ToolResult { throw std::bad_alloc(); }));
    tools.push_back(std::make_unique<test::FnTool>(
        "Broken", tools::PermissionLevel::Write,
        [](const nlohmann::json&, const tools::ToolContext&) -> tools::ToolResult {
            throw std::runtime_error("the disk went away");
        }));
    tools.push_back(test::echo_tool());
    const core::Message reply = core::Message::assistant(
        {core::ContentBlock(core::ContentBlock::ToolUse{"tu_1", "Hog", nlohmann::json::object(), {}}),
         core::ContentBlock(core::ContentBlock::ToolUse{"tu_2", "Broken", nlohmann::json::object(), {}}),
         core::ContentBlock(core::ContentBlock::ToolUse{"tu_3", "Echo", {{"text", "still here"}}, {}})});
    CallSetting setting;
    const ToolRunInputs in = setting.inputs(reply, tools);

    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "batch" : "sequential");
        AbandonedCalls abandoned;
        const auto outcome = at_once
                                 ? run_tool_calls_batch(in, tolm::base::CancellationToken(), abandoned)
                                 : run_tool_calls_sequential(in, tolm::base::CancellationToken(), abandoned);
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(results_of(outcome),
                  (Results{{"tu_1 Tool 'Hog' failed: it ran out of memory (std::bad_alloc)", true},
                           {"tu_2 Tool 'Broken' failed: the disk went away", true},
                           {"tu_3 echo: still here", false}}));
    }
}

// A stop while a call that changes something runs: the call is not cut off, its own result is what the
// history holds, and only the calls that change nothing (or never started) read as cancelled. The same in a
// batch run at once and in calls run one by one.
TEST(ToolBatchTest, AStopKeepsTheResultOfACallThatAwaitsItAndCancelsTheOthers) {
    using namespace std::chrono_literals;
    std::atomic<bool> switching{false};
    tools::ToolList tools;
    // Still switching when the stop comes; the switch ends after it.
    auto change = std::make_unique<test::FnTool>(
        "Switch", tools::PermissionLevel::Write, [&](const nlohmann::json&, const tools::ToolContext& ctx) {
            switching = true;
            ctx.cancel_token.wait_for(5min);
            return tools::ToolResult::success("switched, after the stop");
        });
    change->stop = tools::OnStop::AwaitResult;
    tools.push_back(std::move(change));
    tools.push_back(std::make_unique<test::FnTool>("Look", tools::PermissionLevel::ReadOnly,
                                                   [](const nlohmann::json&, const tools::ToolContext& ctx) {
                                                       ctx.cancel_token.wait_for(5min);
                                                       return tools::ToolResult::success("looked");
                                                   }));
    tools.push_back(test::echo_tool());
    CallSetting setting;
    const auto use = [](const char* id, const char* name) {
        return core::ContentBlock(core::ContentBlock::ToolUse{id, name, nlohmann::json::object(), {}});
    };
    const std::string cancelled(kBatchCancelled);

    struct Case {
        bool at_once;
        const char* second;  // the call after the switch
    };
    for (const Case c : {Case{true, "Look"}, Case{false, "Echo"}}) {
        SCOPED_TRACE(c.at_once ? "batch" : "sequential");
        switching = false;
        const core::Message reply = core::Message::assistant({use("tu_1", "Switch"), use("tu_2", c.second)});
        tolm::base::CancellationToken stop;
        setting.ctx.cancel_token = stop;  // as the loop gives the calls its run's token
        const ToolRunInputs in = setting.inputs(reply, tools);
        std::jthread stopper([&] {
            for (const auto deadline = std::chrono::steady_clock::now() + 60s;
                 !switching && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::sleep_for(10ms);
            stop.cancel();
        });
        AbandonedCalls abandoned;
        const auto outcome = c.at_once ? run_tool_calls_batch(in, stop, abandoned)
                                       : run_tool_calls_sequential(in, stop, abandoned);
        stopper.join();
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_EQ(results_of(outcome),
                  (Results{{"tu_1 switched, after the stop", false}, {"tu_2 " + cancelled, true}}));
    }
}

}  // namespace
}  // namespace ostrel::query
