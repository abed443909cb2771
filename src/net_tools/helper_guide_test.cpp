#include "src/net_tools/helper_guide.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/net_tools/net_tools_test_support.hpp"

namespace tolm::net_tools::helper_guide {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A readiness scripted per poll (counted from 1), running `on_poll` first.
class ScriptedReadiness final : public Readiness {
  public:
    explicit ScriptedReadiness(std::function<bool(int)> answer) : answer_(std::move(answer)) {}
    bool awaiting_approval() override { return answer_(++polls); }
    std::atomic<int> polls{0};

  private:
    std::function<bool(int)> answer_;
};

// A registry on a clock the test moves, recording its events.
struct Recorded {
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
    std::atomic<std::int64_t> offset_s{0};
    GuideRegistry registry{
        [this] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(offset_s.load()); },
        [this](const std::string& event, json payload) {
            std::lock_guard lock(mu);
            events.emplace_back(event, std::move(payload));
        }};

    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            out.push_back(name == "helper-guide-settled" ? "settled:" + payload["outcome"].get<std::string>()
                                                         : name + ":" + payload["source"].get<std::string>());
        return out;
    }
};

TEST(HelperGuide, IdsCarryTheTimeAndACounter) {
    const auto a = next_guide_id();
    const auto b = next_guide_id();
    ASSERT_TRUE(a.starts_with("hg_"));
    EXPECT_NE(a, b);
    const auto hex = a.substr(3, a.find('_', 3) - 3);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_EQ(std::stoull(b.substr(b.rfind('_') + 1)), std::stoull(a.substr(a.rfind('_') + 1)) + 1);
}

TEST(HelperGuide, ApprovalOnTheThirdPollSettlesApprovedWithOneEventEach) {
    Recorded r;
    ScriptedReadiness readiness([](int poll) { return poll < 4; });  // start's probe, then polls 1 and 2
    auto guide = start(std::string("req_a"), readiness, false, r.registry);
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->active());
    EXPECT_EQ(r.events.at(0).second["request_id"], guide->id());
    EXPECT_EQ(r.events.at(0).second["contract_version"], "2.32.0");
    EXPECT_EQ(wait(*guide, readiness, 10ms, 5s, base::CancellationToken::none()), GuideOutcome::Approved);
    EXPECT_FALSE(guide->active());
    EXPECT_EQ(readiness.polls.load(), 4);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"helper-guide-requested:connect", "settled:approved"}));
    EXPECT_FALSE(r.registry.contains(guide->id()));
    guide.reset();  // settled already: dropping it sends nothing more
    EXPECT_EQ(r.names().size(), 2u);
}

TEST(HelperGuide, NoGuideWhenTheHelperNoLongerWaits) {
    Recorded r;
    ScriptedReadiness readiness([](int) { return false; });
    EXPECT_FALSE(start(std::nullopt, readiness, true, r.registry));
    EXPECT_TRUE(r.names().empty());
}

TEST(HelperGuide, CancelByIdOrByScopeOrTokenEndsTheWaitAsCancelled) {
    Recorded r;
    ScriptedReadiness never([](int) { return true; });
    auto by_id = start(std::string("req_b"), never, true, r.registry);
    ASSERT_TRUE(by_id);
    std::jthread page([&] {
        std::this_thread::sleep_for(50ms);
        r.registry.cancel(by_id->id());
    });
    EXPECT_EQ(wait(*by_id, never, 10ms, 30s, base::CancellationToken::none()), GuideOutcome::Cancelled);
    page.join();

    // A scope cancels every guide opened under it; a guide of another scope stays.
    auto first = start(std::string("req_c"), never, true, r.registry);
    auto second = start(std::string("req_c"), never, false, r.registry);
    auto other = start(std::nullopt, never, false, r.registry);
    r.registry.cancel_scope("req_c");
    EXPECT_TRUE(r.registry.is_cancelled(first->id()));
    EXPECT_TRUE(r.registry.is_cancelled(second->id()));
    EXPECT_FALSE(r.registry.is_cancelled(other->id()));
    EXPECT_EQ(wait(*first, never, 10ms, 30s, base::CancellationToken::none()), GuideOutcome::Cancelled);

    // The request's token wakes the sleep at once.
    base::CancellationToken token;
    std::jthread cancel([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(*other, never, 30s, 60s, token), GuideOutcome::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    cancel.join();

    // A handle dropped while its guide is open still settles it.
    second.reset();
    EXPECT_EQ(r.names(),
              (std::vector<std::string>{"helper-guide-requested:mode", "settled:cancelled",
                                        "helper-guide-requested:mode", "helper-guide-requested:connect",
                                        "helper-guide-requested:connect", "settled:cancelled",
                                        "settled:cancelled", "settled:cancelled"}));
    // Unknown ids: nothing happens; a second finish still sends its event.
    r.registry.cancel("hg_unknown");
    EXPECT_FALSE(r.registry.is_cancelled("hg_unknown"));
    r.registry.finish(first->id(), GuideOutcome::Cancelled);
    EXPECT_EQ(r.names().size(), 9u);
}

TEST(HelperGuide, ApprovalSeenInTheSamePollAsACancelIsCancelled) {
    Recorded r;
    std::string id;
    ScriptedReadiness readiness([&](int poll) {
        if (poll == 2)
            r.registry.cancel(id);
        return poll < 2;
    });
    auto guide = start(std::nullopt, readiness, false, r.registry);
    id = guide->id();
    EXPECT_EQ(wait(*guide, readiness, 10ms, 30s, base::CancellationToken::none()), GuideOutcome::Cancelled);
}

TEST(HelperGuide, TimeoutAfterTheLimit) {
    Recorded r;
    ScriptedReadiness never([](int) { return true; });
    auto guide = start(std::nullopt, never, false, r.registry);
    EXPECT_EQ(wait(*guide, never, 20ms, 100ms, base::CancellationToken::none()), GuideOutcome::Timeout);
    EXPECT_EQ(r.names().back(), "settled:timeout");
    EXPECT_GE(never.polls.load(), 3);
}

TEST(HelperGuide, ACancelledScopeOpensNoGuideForSixtySecondsAndStaleGuidesGo) {
    Recorded r;
    ScriptedReadiness never([](int) { return true; });
    r.registry.cancel_scope("req_d");
    auto blocked = start(std::string("req_d"), never, false, r.registry);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(blocked->active());
    EXPECT_EQ(never.polls.load(), 0);  // not even asked
    EXPECT_EQ(wait(*blocked, never, 10ms, 30s, base::CancellationToken::none()), GuideOutcome::Cancelled);
    EXPECT_TRUE(r.names().empty());  // never announced, never settled

    r.offset_s = 59;
    EXPECT_TRUE(r.registry.scope_is_cancelled("req_d"));
    r.offset_s = 60;
    EXPECT_FALSE(r.registry.scope_is_cancelled("req_d"));
    auto opened = start(std::string("req_d"), never, false, r.registry);
    ASSERT_TRUE(opened && opened->active());

    // An entry nobody settled goes when a later start finds it 360 seconds old.
    r.offset_s = 60 + 359;
    auto later = start(std::nullopt, never, false, r.registry);
    EXPECT_TRUE(r.registry.contains(opened->id()));
    r.offset_s = 60 + 360;
    auto latest = start(std::nullopt, never, false, r.registry);
    EXPECT_FALSE(r.registry.contains(opened->id()));
    EXPECT_TRUE(r.registry.contains(later->id()));
}

TEST(HelperGuide, WhichErrorsCallForTheGuide) {
    test::FakeServices services;
    services.awaiting = [](int) { return true; };
    const auto with = [](json details) {
        return services::svc_error_with_details("PRECONDITION_FAILED", "m", std::move(details));
    };
    EXPECT_TRUE(is_guideable(with({{"reason", "tun_denied"}}), services));
    EXPECT_TRUE(is_guideable(with({{"reason", "helper_missing"}}), services));
    EXPECT_TRUE(is_guideable(with({{"reason", "helper_requires_approval"}}), services));
    for (const char* readiness : {"update", "install", "approval"})
        EXPECT_TRUE(
            is_guideable(with({{"reason", "helper_requires_approval"}, {"readiness", readiness}}), services));
    EXPECT_FALSE(
        is_guideable(with({{"reason", "helper_requires_approval"}, {"readiness", "reinstall"}}), services));
    EXPECT_TRUE(is_guideable(with({{"reason", "helper_requires_approval"}, {"readiness", 3}}), services));
    EXPECT_FALSE(is_guideable(with({{"reason", ""}}), services));
    EXPECT_FALSE(is_guideable(with({{"reason", 1}}), services));
    EXPECT_FALSE(is_guideable(services::svc_error("PRECONDITION_FAILED", "m"), services));
    EXPECT_FALSE(is_guideable(services::Error::other("PRECONDITION_FAILED: tun_denied"), services));
    services.awaiting = [](int) { return false; };
    EXPECT_FALSE(is_guideable(with({{"reason", "helper_missing"}}), services));
}

}  // namespace
}  // namespace tolm::net_tools::helper_guide
