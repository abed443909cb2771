/*
 * Checks how QueryConfig::from_config turns the engine configuration into the loop's settings, and
 * how the event channel behaves when nobody reads it or the reader has gone. The memory test uses
 * a temporary home and a temporary project, so the index it reads is the one it wrote. The other
 * tests touch no files of their own and build a fresh configuration or channel.
 */
#include "engine/query/query.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "engine/core/memdir.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

TEST(QueryConfigTest, MemorySectionIsTheProjectsIndexWhileAutomaticMemoryIsOn) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    // Held as a named guard because the last step sets the same variable to "1".
    tolm::testing::ScopedEnv disable("OSTREL_DISABLE_AUTO_MEMORY", nullptr);
    tolm::testing::TempDir project;
    ASSERT_TRUE(tolm::base::write_file_atomic(core::memdir::memory_store_dir(project.path()) / "MEMORY.md",
                                              "- [a](auto/0-a.md) — fact\n")
                    .ok());
    core::Config config;
    // The index is already on disk here, but without a project directory there is nothing to look
    // it up by.
    EXPECT_EQ(QueryConfig::from_config(config).memory_section, "");
    config.project_dir = project.path();
    EXPECT_EQ(QueryConfig::from_config(config).memory_section,
              "## Memory Index (MEMORY.md)\n- [a](auto/0-a.md) — fact");
    config.auto_memory_enabled = false;
    EXPECT_EQ(QueryConfig::from_config(config).memory_section, "");
    // The setting goes back on so that the environment variable alone explains the last empty
    // section.
    config.auto_memory_enabled = true;
    disable.set("1");
    EXPECT_EQ(QueryConfig::from_config(config).memory_section, "");
}

TEST(QueryConfigTest, FromConfigDefaultsOnlyWhatIsAbsent) {
    // Absent inputs beside the values they must lead to. The row of zeros and false shows that a
    // default replaces an absent value and not a falsy one: a limit of 0 stays 0.
    struct Case {
        std::optional<std::uint32_t> max_tokens;
        std::optional<std::uint32_t> max_retries;
        std::optional<bool> degradation;
        std::uint32_t want_tokens;
        std::uint32_t want_retries;
        bool want_degradation;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 32000, 5, true},
        {0, 0, false, 0, 0, false},
        {1234, 9, true, 1234, 9, true},
    };
    for (const auto& c : cases) {
        core::Config config;
        config.model = "claude-test";
        config.max_tokens = c.max_tokens;
        config.max_retries = c.max_retries;
        config.degradation_summary_enabled = c.degradation;
        config.auto_compact = false;
        config.project_dir = "/work/project";
        const auto q = QueryConfig::from_config(config);
        EXPECT_EQ(q.max_tokens, c.want_tokens);
        EXPECT_EQ(q.retry.max_retries, c.want_retries);
        EXPECT_EQ(q.degradation_summary_enabled, c.want_degradation);
        EXPECT_EQ(q.model, "claude-test");
        EXPECT_FALSE(q.auto_compact);
        EXPECT_EQ(q.working_directory, "/work/project");
        EXPECT_EQ(q.retry.base_delay, std::chrono::seconds(1));
        EXPECT_EQ(q.retry.max_delay, std::chrono::seconds(60));
        EXPECT_EQ(q.max_turns, 100u);
        EXPECT_EQ(q.tool_result_max_bytes, 64000u);
        EXPECT_FALSE(q.is_subagent);
    }
}

TEST(QueryConfigTest, EventChannelNeverBlocksAndDropsAfterTheReceiverIsGone) {
    auto [tx, rx] = query_event_channel();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(tx.try_send(QueryEvent{QueryEvent::Status{"s"}}).ok());
    // Nothing has been received yet, so all 10000 sends are still queued.
    EXPECT_EQ(rx.size(), 10000u);
    rx.close();
    EXPECT_FALSE(tx.try_send(QueryEvent{QueryEvent::Status{"s"}}).ok());
}

}  // namespace
}  // namespace ostrel::query
