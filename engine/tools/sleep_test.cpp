/*
 * Runs the Sleep tool directly with short real waits, a set of inputs it must refuse, and one long
 * wait that another thread cancels.
 */
#include "engine/tools/sleep.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {
namespace {

TEST(SleepTool, WaitsAndReports) {
    ToolContext ctx;
    SleepTool sleep;
    EXPECT_EQ(sleep.execute({{"ms", 0}}, ctx).content, "Slept for 0ms.");
    EXPECT_EQ(sleep.execute({{"duration_ms", 20}}, ctx).content, "Slept for 20ms.");
    // An array is read by position, so its first element is ms.
    EXPECT_EQ(sleep.execute(nlohmann::json::array({5}), ctx).content, "Slept for 5ms.");
    for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"ms", -1}}, nlohmann::json{{"ms", 1.5}},
                            nlohmann::json{{"ms", 1}, {"duration_ms", 2}}}) {
        const auto r = sleep.execute(bad, ctx);
        EXPECT_TRUE(r.is_error);
        EXPECT_TRUE(r.content.starts_with("Invalid input: ")) << r.content;
    }
}

TEST(SleepTool, LongWaitsAreCappedAndEndOnCancel) {
    ToolContext ctx;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel_token.cancel();
    });
    // Even capped, this wait would last five minutes, so a quick end shows that the cancel from
    // the other thread got through.
    const auto r = SleepTool().execute({{"ms", 600000}}, ctx);
    canceller.join();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Cancelled");
}

}  // namespace
}  // namespace ostrel::tools
