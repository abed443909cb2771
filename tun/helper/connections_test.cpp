#include "tun/helper/connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/guard.hpp"

namespace tolm::tun::helper {
namespace {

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
    // A connection of `uid` from process `pid`: its id, or 0 when it was refused.
    std::uint64_t add(uid_t uid, pid_t pid = 1) {
        pairs.push_back(std::make_unique<Pair>());
        return connections.admit(uid, pid, pairs.back()->ours.get()).value_or(0);
    }
    // A connection of `uid` that passed the check and is in the middle of a request (with `lease`: one that
    // became a presence lease and waits for its next); its id.
    std::uint64_t busy(uid_t uid, pid_t pid = 1, bool lease = false) {
        const auto id = add(uid, pid);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(connections.judged(id), Connections::Judged::Counted);
        EXPECT_TRUE(connections.begin_request(id));
        if (lease)
            connections.end_request(id, true);
        return id;
    }
    Connections::Clock::time_point now{};
    std::vector<uid_t> ended;
    std::vector<std::unique_ptr<Pair>> pairs;
    Connections connections;
};

using namespace std::chrono_literals;

TEST(HelperConnections, AUserUnderItsShareIsAdmittedByEndingTheOldestWaitingOneOfWhoeverHoldsMost) {
    Table t({.per_process = 8, .per_user = 4, .total = 8});
    // Three users take every place; the first holds most.
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(t.add(100), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(t.add(200), 0u);
    ASSERT_NE(t.add(300), 0u);
    // A fourth user: the one who holds most gives up its oldest connection, whatever it has sent, however
    // new it is.
    ASSERT_NE(t.add(400), 0u);
    EXPECT_EQ(t.ended, std::vector<uid_t>{100});
    EXPECT_TRUE(t.pairs[0]->shut_down());
    EXPECT_FALSE(t.pairs[1]->shut_down());
    // 100 and 200 hold 3 each, 300 and 400 one: 300 takes from those over it, one after the other...
    ASSERT_NE(t.add(300), 0u);
    ASSERT_NE(t.add(300), 0u);
    EXPECT_EQ(t.ended, (std::vector<uid_t>{100, 200, 100}));
    // ...until it holds most itself: its next waits while its own came just now, and takes the place of its
    // own oldest once that has waited a while.
    EXPECT_EQ(t.add(300), 0u);
    t.now += 2s;
    ASSERT_NE(t.add(300), 0u);
    EXPECT_EQ(t.ended, (std::vector<uid_t>{100, 200, 100, 300}));
    // A user under it takes from it all the same.
    ASSERT_NE(t.add(400), 0u);
    EXPECT_EQ(t.ended, (std::vector<uid_t>{100, 200, 100, 300, 300}));
    EXPECT_EQ(t.connections.size(), 8u);
    // At its share a user's next takes the place of its own oldest, even with room left, once that has
    // waited a while.
    Table u({.per_process = 8, .per_user = 2, .total = 8});
    ASSERT_NE(u.add(100), 0u);
    ASSERT_NE(u.add(100), 0u);
    EXPECT_EQ(u.add(100), 0u);
    u.now += 2s;
    ASSERT_NE(u.add(200), 0u);
    ASSERT_NE(u.add(100), 0u);
    EXPECT_EQ(u.ended, std::vector<uid_t>{100});
    EXPECT_TRUE(u.pairs[0]->shut_down());
}

// Places held by requests whose replies are never read keep no user under its share out: the user who holds
// most gives up one in the middle of a request, its lease only after those.
TEST(HelperConnections, AUserUnderItsShareIsAdmittedWhenEveryPlaceIsInTheMiddleOfARequest) {
    Table t({.per_process = 8, .per_user = 3, .total = 6});
    const std::uint64_t lease = t.busy(100, 1, true);
    const std::uint64_t first_of_100 = t.busy(100);
    t.busy(100);
    const std::uint64_t first_of_200 = t.busy(200, 2);
    t.busy(200, 2);
    t.busy(200, 2);
    ASSERT_NE(t.add(300, 3), 0u);
    EXPECT_EQ(t.ended, std::vector<uid_t>{200});
    EXPECT_TRUE(t.pairs[3]->shut_down());
    // Its thread learns of it when it takes the next request, and serves it no longer.
    t.connections.end_request(first_of_200, false);
    EXPECT_FALSE(t.connections.begin_request(first_of_200));
    ASSERT_NE(t.add(300, 3), 0u);
    EXPECT_EQ(t.ended, (std::vector<uid_t>{200, 100}));
    EXPECT_TRUE(t.pairs[1]->shut_down()) << "100's oldest in the middle of a request";
    EXPECT_FALSE(t.pairs[0]->shut_down()) << "100's lease";
    EXPECT_FALSE(t.connections.begin_request(first_of_100));
    EXPECT_TRUE(t.connections.begin_request(lease));
    EXPECT_EQ(t.connections.size(), 6u);
}

TEST(HelperConnections, AConnectionServingARequestStaysForItsOwnUsersNextAndALeaseGoesLast) {
    Table t({.per_process = 2, .per_user = 3, .total = 16});
    const auto lease = t.add(100, 7);
    const auto busy = t.add(100, 7);
    const auto waiting = t.add(100, 7);
    ASSERT_EQ(t.connections.judged(lease), Connections::Judged::Counted);
    ASSERT_TRUE(t.connections.begin_request(lease));
    t.connections.end_request(lease, true);
    ASSERT_EQ(t.connections.judged(busy), Connections::Judged::Counted);
    ASSERT_TRUE(t.connections.begin_request(busy));
    // The process holds its share: the one it gave up is the lease, the only one waiting; a connection is
    // never ended in the middle of a request.
    t.now += 2s;
    ASSERT_EQ(t.connections.judged(waiting), Connections::Judged::Counted);
    EXPECT_TRUE(t.pairs[0]->shut_down()) << "the lease, the only one waiting";
    EXPECT_FALSE(t.pairs[1]->shut_down());
    EXPECT_FALSE(t.connections.begin_request(lease)) << "a request on an ended connection is not served";
    // With all of them serving, the user's next connection finds nothing to end in its place.
    t.connections.remove(lease);
    ASSERT_TRUE(t.connections.begin_request(waiting));
    const auto third = t.add(100, 8);
    ASSERT_EQ(t.connections.judged(third), Connections::Judged::Counted);
    ASSERT_TRUE(t.connections.begin_request(third));
    t.now += 2s;
    EXPECT_EQ(t.add(100, 8), 0u);
    // A lease goes only when its user has nothing else waiting.
    Table u({.per_process = 8, .per_user = 2, .total = 16});
    const auto held = u.add(100);
    ASSERT_EQ(u.connections.judged(held), Connections::Judged::Counted);
    ASSERT_TRUE(u.connections.begin_request(held));
    u.connections.end_request(held, true);
    ASSERT_NE(u.add(100), 0u);
    u.now += 2s;
    ASSERT_NE(u.add(100), 0u);
    EXPECT_FALSE(u.pairs[0]->shut_down());
    EXPECT_TRUE(u.pairs[1]->shut_down());
}

}  // namespace
}  // namespace tolm::tun::helper
