#include "tun/helper/connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/guard.hpp"

namespace tolm::tun::helper {
namespace {

using namespace std::chrono_literals;

// A connection as the helper holds it: its end of a socket pair, and the peer's end, which sees whether the
// helper shut it down.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = base::UniqueFd(fds[0]);
        theirs = base::UniqueFd(fds[1]);
    }
    bool shut_down() const {
        char c = 0;
        return ::recv(theirs.get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    base::UniqueFd ours, theirs;
};

struct Table {
    explicit Table(ConnectionLimits limits)
        : connections(
              limits, [this](uid_t uid, pid_t) { ended.push_back(uid); }, [this] { return now; }) {}
    // A connection of `uid` from process `pid` come to be judged: its id, or 0 when it was refused.
    std::uint64_t add(uid_t uid, pid_t pid) {
        pairs.push_back(std::make_unique<Pair>());
        const auto id = connections.admit(uid, pid, pairs.back()->ours.get()).value_or(0);
        by_id[id] = pairs.size() - 1;
        return id;
    }
    // A connection of `uid` from `pid` that passed the check: its id.
    std::uint64_t judged(uid_t uid, pid_t pid) {
        const auto id = add(uid, pid);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(connections.judged(id), Connections::Judged::Counted) << uid << " " << pid;
        return id;
    }
    // The same, become a presence lease.
    std::uint64_t lease(uid_t uid, pid_t pid) {
        const auto id = judged(uid, pid);
        EXPECT_TRUE(connections.begin_request(id));
        connections.end_request(id, true);
        return id;
    }
    // The same, in the middle of a request.
    std::uint64_t serving(uid_t uid, pid_t pid) {
        const auto id = judged(uid, pid);
        EXPECT_TRUE(connections.begin_request(id));
        return id;
    }
    // A connection of `uid` from `pid` that came and passed the check: its id and where it got.
    std::pair<std::uint64_t, Connections::Judged> newcomer(uid_t uid, pid_t pid) {
        const auto id = add(uid, pid);
        EXPECT_NE(id, 0u);
        return {id, connections.judged(id)};
    }
    bool shut_down(std::uint64_t id) const { return pairs.at(by_id.at(id))->shut_down(); }
    Connections::Clock::time_point now{};
    std::vector<uid_t> ended;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::map<std::uint64_t, std::size_t> by_id;
    Connections connections;
};

constexpr ConnectionLimits kSmall{.per_process = 4,
                                  .per_user = 6,
                                  .total = 8,
                                  .judging_per_user = 2,
                                  .judging = 4,
                                  .judging_kept = 1,
                                  .settled = 1000ms};

// While it is judged a connection holds a place of the reserve only: however full the table, and whoever
// it turns out to be, it ends nobody's; each user holds a few places of the reserve, the last one only a user
// who holds none, and while all are taken the accept loop waits.
TEST(HelperConnections, AConnectionBeingJudgedEndsNobodysAndWaitsInASmallReserve) {
    Table t(kSmall);
    for (uid_t uid = 100; uid < 108; ++uid)
        t.judged(uid, static_cast<pid_t>(uid));
    t.now += 2s;
    ASSERT_EQ(t.connections.size(), 8u);
    // Strangers, refused when judged, come and go.
    for (int i = 0; i < 20; ++i) {
        const auto stranger = t.add(900, 900);
        ASSERT_NE(stranger, 0u);
        t.connections.remove(stranger);
    }
    EXPECT_TRUE(t.ended.empty());
    const auto first = t.add(900, 900);
    ASSERT_NE(first, 0u);
    ASSERT_NE(t.add(900, 901), 0u);
    EXPECT_EQ(t.add(900, 902), 0u) << "its user's share of the reserve";
    ASSERT_NE(t.add(901, 903), 0u);
    EXPECT_EQ(t.add(901, 906), 0u) << "the last place is kept for a user who holds none";
    ASSERT_NE(t.add(902, 904), 0u);
    EXPECT_EQ(t.connections.judging(), 4u);
    EXPECT_EQ(t.add(903, 905), 0u) << "the reserve is full";
    std::atomic<bool> room{false};
    std::jthread waiter([&] {
        t.connections.wait_for_room_to_judge();
        room = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(room);
    t.connections.remove(first);
    waiter.join();
    EXPECT_TRUE(room);
    EXPECT_TRUE(t.ended.empty());
    EXPECT_EQ(t.connections.size(), 8u);
    for (const auto& p : t.pairs)
        EXPECT_FALSE(p->shut_down());
}

// A full table: a judged newcomer takes a place only from a user who holds at least two more than its own
// user, so that no tie falls on anyone; of those who hold most the oldest settled waiting connection goes
// first.
TEST(HelperConnections, AtAFullTableAPlaceGoesOnlyFromWhoHoldsAtLeastTwoMore) {
    {
        // Everyone holds one, a lease: a newcomer, of a user who holds none or one, is turned away.
        Table t(kSmall);
        for (uid_t uid = 100; uid < 108; ++uid)
            t.lease(uid, static_cast<pid_t>(uid));
        t.now += 2s;
        EXPECT_EQ(t.newcomer(900, 900).second, Connections::Judged::TableFull);
        EXPECT_EQ(t.newcomer(107, 107).second, Connections::Judged::TableFull);
        EXPECT_TRUE(t.ended.empty());
        for (const auto& p : t.pairs)
            EXPECT_FALSE(p->shut_down());
    }
    Table t(kSmall);
    t.serving(100, 1);
    const auto a_first = t.judged(100, 1);
    t.lease(200, 2);
    t.now += 2s;
    const auto b_settled = t.judged(200, 2);
    const auto a_settled = t.judged(100, 1);
    t.serving(200, 2);
    t.lease(300, 3);
    t.lease(400, 4);
    t.now += 2s;
    ASSERT_EQ(t.connections.size(), 8u);
    // 100 and 200 hold three each, 300 and 400 one.
    EXPECT_EQ(t.newcomer(300, 3).second, Connections::Judged::Counted);
    EXPECT_TRUE(t.shut_down(a_first)) << "the oldest settled waiting one of the two who hold most";
    EXPECT_EQ(t.newcomer(400, 4).second, Connections::Judged::Counted);
    EXPECT_TRUE(t.shut_down(b_settled)) << "200 holds most now";
    // Four hold two each: a newcomer who holds none takes from them, and then 100, holding one, finds
    // nobody who holds three.
    EXPECT_EQ(t.newcomer(500, 5).second, Connections::Judged::Counted);
    EXPECT_TRUE(t.shut_down(a_settled));
    EXPECT_EQ(t.newcomer(100, 1).second, Connections::Judged::TableFull);
    EXPECT_EQ(t.ended, (std::vector<uid_t>{100, 200, 100}));
    EXPECT_FALSE(t.connections.begin_request(a_first)) << "a request on an ended connection is not served";
}

TEST(HelperConnections, ALeaseGoesBeforeOneJustJudgedAndOneServingARequestGoesLast) {
    Table t({.per_process = 8, .per_user = 8, .total = 4, .judging_per_user = 4, .judging = 4});
    const auto serving = t.serving(100, 1);
    const auto lease = t.lease(100, 1);
    t.now += 2s;
    const auto fresh = t.judged(100, 1);
    t.judged(200, 2);
    // 100 holds three, 200 one: 200's next takes 100's lease before its connection just judged.
    ASSERT_EQ(t.newcomer(200, 2).second, Connections::Judged::Counted);
    EXPECT_TRUE(t.shut_down(lease));
    EXPECT_FALSE(t.shut_down(fresh));
    EXPECT_FALSE(t.shut_down(serving));
    // 100 and 200 hold two each: a newcomer who holds none takes the oldest just judged of theirs.
    ASSERT_EQ(t.newcomer(300, 3).second, Connections::Judged::Counted);
    EXPECT_TRUE(t.shut_down(fresh));
    EXPECT_FALSE(t.shut_down(serving));
    // With nothing else of the user who holds most, one in the middle of a request.
    Table u({.per_process = 8, .per_user = 8, .total = 3, .judging_per_user = 4, .judging = 4});
    const auto first = u.serving(100, 1);
    const auto second = u.serving(100, 1);
    ASSERT_EQ(u.newcomer(200, 2).second, Connections::Judged::Counted) << "room left";
    ASSERT_EQ(u.newcomer(300, 3).second, Connections::Judged::Counted);
    EXPECT_TRUE(u.shut_down(first));
    EXPECT_FALSE(u.shut_down(second));
}

// At its process's or its user's share, or at a full table where nobody holds two more, a user's next takes
// the place of its own oldest that has waited a while, never that of its own lease nor of one serving a
// request.
TEST(HelperConnections, AUsersNextTakesOnlyThePlaceOfItsOwnSettledWaitingOneNeverItsLease) {
    struct Case {
        const char* what;
        ConnectionLimits limits;
        Connections::Judged full;
    } cases[] = {
        {"at the process's share",
         {.per_process = 3, .per_user = 8, .total = 16},
         Connections::Judged::ProcessFull},
        {"at the user's share",
         {.per_process = 8, .per_user = 3, .total = 16},
         Connections::Judged::UserFull},
        {"at a full table", {.per_process = 8, .per_user = 8, .total = 4}, Connections::Judged::TableFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.limits);
        const auto lease = t.lease(100, 1);
        const auto serving = t.serving(100, 1);
        const auto waiting = t.judged(100, 1);
        // Another user's, who holds fewer: never given up for 100's.
        const auto other = c.limits.total == 4 ? t.judged(200, 2) : 0;
        // Its waiting one came just now: the next is turned away rather than judged again and again.
        EXPECT_EQ(t.newcomer(100, 1).second, c.full);
        t.now += 2s;
        const auto [next, counted] = t.newcomer(100, 1);
        EXPECT_EQ(counted, Connections::Judged::Counted);
        EXPECT_TRUE(t.shut_down(waiting));
        // The newcomer is in the middle of a request too: only its lease and those are left.
        ASSERT_TRUE(t.connections.begin_request(next));
        t.now += 2s;
        EXPECT_EQ(t.newcomer(100, 1).second, c.full);
        EXPECT_FALSE(t.shut_down(lease));
        EXPECT_FALSE(t.shut_down(serving));
        EXPECT_TRUE(t.connections.begin_request(lease));
        if (other != 0)
            EXPECT_FALSE(t.shut_down(other));
        EXPECT_EQ(t.ended, std::vector<uid_t>{100});
    }
}

}  // namespace
}  // namespace tolm::tun::helper
