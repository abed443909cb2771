/*
 * Tests the level rules, the line layout and the way of a record from the facade to a sink. The
 * facade tests work through ScopedCapture or save the sink themselves, because sink and maximum
 * level belong to the whole process and would otherwise leak into the next test. The console sink
 * is called directly, with a set clock and captured standard error.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

// Counts how often fmt formats it, to show when the facade formats its arguments.
struct CountsFormatting {
    // A pointer, so that the count reaches the test's own variable even through copies of this
    // object.
    int* calls;
};

// The base formatter supplies parse(), so "{}" works as it does for text.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const CountsFormatting& c, FormatContext& ctx) const {
        ++*c.calls;
        return fmt::formatter<std::string_view>::format("formatted", ctx);
    }
};

namespace tolm::base::log {
namespace {

TEST(Levels, FilterOrderAndTexts) {
    EXPECT_TRUE(passes(Level::Error, LevelFilter::Error));
    EXPECT_TRUE(passes(Level::Info, LevelFilter::Trace));
    EXPECT_FALSE(passes(Level::Debug, LevelFilter::Info));
    // Off is 0 and the most severe level is 1, so nothing passes Off.
    EXPECT_FALSE(passes(Level::Error, LevelFilter::Off));
    EXPECT_EQ(more_verbose(LevelFilter::Warn, LevelFilter::Debug), LevelFilter::Debug);
    EXPECT_EQ(level_text(Level::Warn), "WARN");
    EXPECT_EQ(filter_text(LevelFilter::Off), "OFF");
    EXPECT_EQ(filter_text(LevelFilter::Trace), "TRACE");
}

TEST(LineFormat, PadsLevelToFive) {
    const std::int64_t ms = 1768053807512;  // 2026-01-10T14:03:27.512Z
    EXPECT_EQ(format_line(ms, 0, Level::Info, "tolm_lib", "started"),
              "2026-01-10 14:03:27.512 INFO  tolm_lib started\n");
    // The offset of 3600 seconds turns 14:03 into 15:03, and "ERROR" fills all five columns,
    // leaving only the separating space.
    EXPECT_EQ(format_line(ms, 3600, Level::Error, "a::b", "x"), "2026-01-10 15:03:27.512 ERROR a::b x\n");
    // A line feed inside a message is written as it stands, so one record can span two lines.
    EXPECT_EQ(format_line(ms, 0, Level::Warn, "t", "two\nlines"),
              "2026-01-10 14:03:27.512 WARN  t two\nlines\n");
}

TEST(Facade, CaptureRecordsWhatPassesTheMaximumLevel) {
    ScopedCapture cap;
    info("tolm_lib::store", "opened {} in {} ms", "tolm.db", 12);
    trace("ostrel_query", "t");
    // write() does no formatting, so the braces must survive into records[2] below.
    write(Level::Warn, "tolm_lib", std::string("built {} at run time"));
    auto records = cap.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, "tolm_lib::store");
    EXPECT_EQ(records[0].message, "opened tolm.db in 12 ms");
    EXPECT_EQ(records[2].message, "built {} at run time");
    EXPECT_TRUE(cap.contains("tolm.db"));

    // Above the maximum level the arguments are never formatted.
    set_max_level(LevelFilter::Warn);
    int formatted = 0;
    debug("tolm_lib", "{}", CountsFormatting{&formatted});  // evaluated, but nothing is formatted or kept
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(enabled(Level::Debug, "tolm_lib"));
    EXPECT_TRUE(enabled(Level::Warn, "tolm_lib"));
    // Still the three from before: the debug call left no record, though the capture sink itself
    // would have taken it.
    EXPECT_EQ(cap.records().size(), 3u);
    warn("tolm_lib", "{}", CountsFormatting{&formatted});  // the control: at the level, formatted once
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(cap.records().back().message, "formatted");
    cap.sink().clear();
    EXPECT_TRUE(cap.records().empty());
}

TEST(Facade, FirstSinkStaysAndScopesRestore) {
    const auto outer_sink = current_sink();
    const auto outer_max = max_level();
    {
        ScopedCapture cap(LevelFilter::Info);
        // The scope's capture sink already holds the slot, so a second one is refused.
        EXPECT_FALSE(try_set_sink(std::make_shared<CaptureSink>()));
        EXPECT_FALSE(enabled(Level::Debug, "x"));  // the sink's own filter
        // The maximum level is Trace inside the scope, so this record is formatted and reaches the
        // sink, whose Info filter drops it.
        debug("x", "dropped by the sink");
        EXPECT_TRUE(cap.records().empty());
        {
            ScopedCapture inner;
            info("x", "inner");
            EXPECT_EQ(inner.records().size(), 1u);
        }
        info("x", "outer");
        // "inner" went only to the inner capture, and once that scope ended the outer sink
        // received records again.
        ASSERT_EQ(cap.records().size(), 1u);
        EXPECT_EQ(cap.records()[0].message, "outer");
    }
    EXPECT_EQ(current_sink(), outer_sink);
    EXPECT_EQ(max_level(), outer_max);

    // Empties the slot so that try_set_sink can succeed; the saved sink goes back at the end.
    const auto saved = exchange_sink(nullptr);
    auto mine = std::make_shared<CaptureSink>();
    EXPECT_TRUE(try_set_sink(mine));
    EXPECT_FALSE(try_set_sink(std::make_shared<CaptureSink>()));
    // The refused sink did not displace the first.
    EXPECT_EQ(current_sink(), mine);
    exchange_sink(saved);
}

TEST(Facade, ManyThreadsLogWithoutLoss) {
    ScopedCapture cap;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                info("tolm_lib", "thread {} line {}", t, i);
        });
    }
    // The count below is exact only after every thread has finished, so they are joined here and
    // not left to their destructors.
    for (auto& th : threads)
        th.join();
    // 4 threads with 500 lines each.
    EXPECT_EQ(cap.records().size(), 2000u);
}

TEST(ConsoleSink, WritesHouseLinesToStandardError) {
    // Declared before the sink, which refers to it, and so destroyed after it.
    ManualClock clock(1768053807512, 0);
    auto sink = make_console_sink(LevelFilter::Info, clock);
    EXPECT_FALSE(sink->enabled(Level::Debug, "t"));
    ::testing::internal::CaptureStderr();
    sink->log(Record{Level::Info, "tolm_lib", "hello"});
    // A direct call passes by the global maximum level, so only the sink's own filter can hide
    // this record.
    sink->log(Record{Level::Debug, "tolm_lib", "hidden"});
    sink->flush();
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Exactly one line feed at the end: the sink takes off the one from format_line and spdlog
    // adds its own.
    EXPECT_EQ(out, "2026-01-10 14:03:27.512 INFO  tolm_lib hello\n");
}

}  // namespace
}  // namespace tolm::base::log
