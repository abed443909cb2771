#include "engine/query/tool_batch.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "engine/query/query_test_support.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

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
    tolm::testing::TempDir dir;
    tools::ToolContext ctx;
    ctx.working_dir = dir.path();
    ctx.permission_handler = std::make_shared<tools::test::ScriptedHandler>();
    const std::map<std::string, std::string> invalid;
    std::optional<QueryEventSender> events;
    const ToolRunInputs in{reply, invalid, tools, ctx, 1u << 20, std::nullopt, events};

    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once ? "batch" : "sequential");
        AbandonedCalls abandoned;
        const auto outcome = at_once
                                 ? run_tool_calls_batch(in, tolm::base::CancellationToken(), abandoned)
                                 : run_tool_calls_sequential(in, tolm::base::CancellationToken(), abandoned);
        EXPECT_FALSE(outcome.cancelled);
        std::vector<std::pair<std::string, bool>> results;
        for (const auto& b : std::get<std::vector<core::ContentBlock>>(outcome.results_message.content)) {
            const auto* r = b.get_if<core::ContentBlock::ToolResult>();
            ASSERT_NE(r, nullptr);
            results.emplace_back(r->tool_use_id + " " + r->content.text(), r->is_error.value_or(false));
        }
        EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{
                               {"tu_1 Tool 'Hog' failed: it ran out of memory (std::bad_alloc)", true},
                               {"tu_2 Tool 'Broken' failed: the disk went away", true},
                               {"tu_3 echo: still here", false}}));
    }
}

}  // namespace
}  // namespace ostrel::query
