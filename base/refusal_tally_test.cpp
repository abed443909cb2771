/*
 * Drives the tally with a clock set by hand and collects its lines in a vector, so intervals pass
 * without sleeping and whole lines can be compared. One test covers the counting, the other the
 * escaping and cutting of details.
 */
#include "base/refusal_tally.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

// Both lambdas hold this, so the object has to stay where it was built.
struct Tally {
    RefusalTally::Clock::time_point now{};
    std::vector<std::string> lines;
    RefusalTally tally{10s, [this](const std::string& line) { lines.push_back(line); },
                       [this] { return now; }};
};

TEST(RefusalTally, SaysTheFirstOfAUserAndReasonAtOnceAndTheRestOncePerInterval) {
    Tally t;
    for (int i = 0; i < 1000; ++i)
        t.tally.refuse(54321, "拒绝连接", "pid " + std::to_string(i));
    // Another user or another reason is a key of its own, so both of these are said at once.
    t.tally.refuse(54322, "拒绝连接", "pid 7");
    t.tally.refuse(54321, "结束空闲连接", "pid 8");
    EXPECT_EQ(t.lines, (std::vector<std::string>{"拒绝连接：uid 54321：pid 0", "拒绝连接：uid 54322：pid 7",
                                                 "结束空闲连接：uid 54321：pid 8"}));
    t.lines.clear();
    t.now += 9s;
    t.tally.flush();
    EXPECT_TRUE(t.lines.empty()) << "the interval is not over";
    // Exactly ten seconds is already over, since only a shorter age keeps an entry.
    t.now += 1s;
    t.tally.flush();
    // Only a key with refusals after its first has anything more to say.
    EXPECT_EQ(t.lines,
              (std::vector<std::string>{"拒绝连接：uid 54321 在 10 秒内又有 999 次，最近一次：pid 999"}));
    // A new interval begins with a line at once again; an interval that is over is said at the next refusal.
    t.lines.clear();
    t.tally.refuse(54321, "拒绝连接", "again");
    t.tally.refuse(54321, "拒绝连接", "and again");
    t.now += 10s;
    // Another user's refusal also flushes the expired entry, whose summary comes before the new
    // line.
    t.tally.refuse(54322, "拒绝连接", "other");
    EXPECT_EQ(t.lines,
              (std::vector<std::string>{"拒绝连接：uid 54321：again",
                                        "拒绝连接：uid 54321 在 10 秒内又有 1 次，最近一次：and again",
                                        "拒绝连接：uid 54322：other"}));
}

TEST(RefusalTally, APeersTextStaysOneShortLine) {
    Tally t;
    t.tally.refuse(1, "拒绝连接", "pid 5 的程序 /tmp/a\n拒绝连接：uid 0：forged\x7f");
    // The 5001 bytes are cut to 300 before decoding, so the bad byte leaves no trace.
    t.tally.refuse(2, "拒绝连接", std::string(5000, 'x') + "\xff");
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0], "拒绝连接：uid 1：pid 5 的程序 /tmp/a\\x0a拒绝连接：uid 0：forged\\x7f");
    EXPECT_EQ(t.lines[1], "拒绝连接：uid 2：" + std::string(300, 'x') + "…");
}

}  // namespace
}  // namespace tolm::base
