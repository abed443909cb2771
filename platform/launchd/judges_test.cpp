// The judges' share of their time between users, on a clock of the test's own: which look a free judge
// takes, and which it leaves waiting.
#include "platform/launchd/judges.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tolm::launchd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Judges whose looks each wait until the test ends them, saying what they cost: the clock moves by that
// much as the look ends, and only then.
class HeldLooks {
  public:
    explicit HeldLooks(JudgesShare share)
        : judges_([this](const Look& l) { return look(l); }, share, [this] { return now(); }) {}
    ~HeldLooks() {
        std::lock_guard lock(lock_);
        letting_go_ = true;
        changed_.notify_all();
    }

    void submit(uid_t uid, std::uint64_t connection, Look::Kind kind = Look::Kind::Greeting) {
        Look l;
        l.kind = kind;
        l.connection = connection;
        l.peer.uid = uid;
        judges_.submit(l);
    }
    // Whether the look at `connection` began within a time only a hang misses.
    bool began(std::uint64_t connection) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(
            lock, 30s, [&] { return std::find(begun_.begin(), begun_.end(), connection) != begun_.end(); });
    }
    bool begun(std::uint64_t connection) {
        std::lock_guard lock(lock_);
        return std::find(begun_.begin(), begun_.end(), connection) != begun_.end();
    }
    // Ends the look at `connection` (begun), which cost `cost`, and waits until its finding is out.
    void end(std::uint64_t connection, std::chrono::milliseconds cost) {
        {
            std::lock_guard lock(lock_);
            ended_[connection] = cost;
            changed_.notify_all();
        }
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            for (const Finding& f : judges_.take())
                found_.push_back(f.look.connection);
            if (std::find(found_.begin(), found_.end(), connection) != found_.end())
                return;
            pollfd p{judges_.ready_fd(), POLLIN, 0};
            (void)::poll(&p, 1, 100);
        }
        ADD_FAILURE() << "the look at " << connection << " did not end";
    }
    std::vector<std::uint64_t> order() {
        std::lock_guard lock(lock_);
        return begun_;
    }

  private:
    Clock::time_point now() const { return Clock::time_point(Clock::duration(clock_.load())); }
    Finding look(const Look& l) {
        std::unique_lock lock(lock_);
        begun_.push_back(l.connection);
        changed_.notify_all();
        changed_.wait(lock, [&] { return letting_go_ || ended_.contains(l.connection); });
        if (const auto cost = ended_.find(l.connection); cost != ended_.end())
            clock_ += std::chrono::duration_cast<Clock::duration>(cost->second).count();
        return Finding{l, std::filesystem::path("/opt/X.app")};
    }

    std::atomic<Clock::rep> clock_{Clock::duration(1h).count()};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> begun_;
    std::map<std::uint64_t, std::chrono::milliseconds> ended_;
    std::vector<std::uint64_t> found_;
    bool letting_go_ = false;
    // Last: its threads end before what their looks use goes.
    Judges judges_;
};

constexpr uid_t kHeavy = 1001, kHeavier = 1002, kLight = 1003;

// Two users whose looks took a second each and another who has cost nothing: of two judges, the users who
// took long keep one busy at a time, and the other user's look starts on the one left while theirs wait;
// when a judge is free, the user who took least goes first, whoever came first.
TEST(Judges, AUserWhoseLooksTookLongWaitsBehindOthersAndNeverTakesTheLastJudge) {
    HeldLooks judges({.threads = 2, .kept = 1, .costly = 250ms, .half_life = 5s});
    // Looked at one after the other: the first costs a second, the second a second and a half.
    judges.submit(kHeavy, 1);
    ASSERT_TRUE(judges.began(1));
    judges.end(1, 1000ms);
    judges.submit(kHeavier, 2);
    ASSERT_TRUE(judges.began(2));
    judges.end(2, 1500ms);

    judges.submit(kHeavy, 3);
    ASSERT_TRUE(judges.began(3));
    judges.submit(kHeavier, 4);
    judges.submit(kLight, 5);
    ASSERT_TRUE(judges.began(5)) << "the last judge went to a user whose looks took long";
    EXPECT_FALSE(judges.begun(4));
    judges.end(5, 0ms);
    // A judge is free again, but it is the last one.
    judges.submit(kLight, 6);
    ASSERT_TRUE(judges.began(6));
    EXPECT_FALSE(judges.begun(4));
    judges.end(6, 0ms);

    // Once a judge is free, of the users whose looks took long the one who took less goes first, though it
    // came later.
    judges.submit(kHeavy, 7);
    judges.end(3, 0ms);
    ASSERT_TRUE(judges.began(7));
    EXPECT_FALSE(judges.begun(4));
    judges.end(7, 0ms);
    ASSERT_TRUE(judges.began(4));
    judges.end(4, 0ms);
    EXPECT_EQ(judges.order(), (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7, 4}));
}

// A user's looks run one at a time, and the look at a request (a connection let in a moment ago) goes before
// the looks at that user's greetings that came before it.
TEST(Judges, TheLookAtARequestGoesBeforeItsUsersGreetings) {
    HeldLooks judges({.threads = 2, .kept = 1, .costly = 250ms, .half_life = 5s});
    judges.submit(kLight, 1);
    ASSERT_TRUE(judges.began(1));
    judges.submit(kLight, 2);
    judges.submit(kLight, 3, Look::Kind::Request);
    judges.submit(kHeavy, 4);
    ASSERT_TRUE(judges.began(4));
    EXPECT_FALSE(judges.begun(2));
    EXPECT_FALSE(judges.begun(3));
    judges.end(1, 10ms);
    ASSERT_TRUE(judges.began(3));
    judges.end(3, 10ms);
    ASSERT_TRUE(judges.began(2));
    judges.end(2, 10ms);
    judges.end(4, 10ms);
    EXPECT_EQ(judges.order(), (std::vector<std::uint64_t>{1, 4, 3, 2}));
}

}  // namespace
}  // namespace tolm::launchd
