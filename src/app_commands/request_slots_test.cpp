/*
 * Exercises RequestSlots as a gate that admits one request per session, and RequestSlotGuard as
 * what opens it again. One test races threads on a single session; the other follows one request
 * through cancel, release and a new reservation. Reserving yields a token on success and the
 * holder's request id on refusal, and the checks build on that pair.
 */
#include "src/app_commands/request_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tolm::app_commands {
namespace {

TEST(RequestSlots, SixteenThreadsInOneSessionGetOneSlot) {
    auto slots = std::make_shared<RequestSlots>();
    std::atomic<int> granted{0};
    std::vector<std::string> ids(16);
    std::vector<std::string> refused_with(16);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own index, so the two vectors need no lock; `granted` is
            // shared and therefore atomic.
            ids[i] = RequestSlots::next_request_id();
            auto got = slots->reserve_request(ids[i], "s1");
            if (got)
                ++granted;
            else
                refused_with[i] = got.error();
        });
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(granted.load(), 1);
    std::string winner;
    for (int i = 0; i < 16; ++i) {
        // An empty refusal marks the one thread that was granted.
        if (refused_with[i].empty())
            winner = ids[i];
    }
    for (int i = 0; i < 16; ++i) {
        if (!refused_with[i].empty()) {
            EXPECT_EQ(refused_with[i], winner);
        }
    }
    // std::unique drops only adjacent duplicates, hence the sort; `winner` is a copy and is
    // unaffected.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "request ids are unique";
    // Another session is not held up; the guard frees the slot.
    EXPECT_TRUE(slots->reserve_request(RequestSlots::next_request_id(), "s2"));
    { RequestSlotGuard guard(slots, winner); }
    EXPECT_FALSE(slots->request_in_flight("s1"));
    EXPECT_TRUE(slots->reserve_request(RequestSlots::next_request_id(), "s1"));
}

TEST(RequestSlots, CancelFiresTheTokenAndKeepsTheSlot) {
    auto slots = std::make_shared<RequestSlots>();
    EXPECT_FALSE(slots->cancel_request("req_none"));
    auto token = slots->reserve_request("req_a", "s");
    ASSERT_TRUE(token);
    {
        RequestSlotGuard guard(slots, "req_a");
        EXPECT_TRUE(slots->cancel_request("req_a"));
        EXPECT_TRUE(token->is_cancelled());
        EXPECT_TRUE(slots->cancel_request("req_a")) << "the token stays until the guard goes";
        EXPECT_EQ(slots->reserve_request("req_b", "s").error(), "req_a");
    }
    EXPECT_FALSE(slots->cancel_request("req_a"));
    EXPECT_TRUE(slots->reserve_request("req_b", "s"));
}

}  // namespace
}  // namespace tolm::app_commands
