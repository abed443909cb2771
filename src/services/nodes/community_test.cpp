// The public-node refresh as a service operation and the rebuild of a running connection after it, over a
// real tolm.db, the stand-in core and an ss-server node.
#include <gtest/gtest.h>

#include <atomic>

#include "src/services/services_test_support.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services::test {
namespace {

using nlohmann::json;

TEST(CommunityRefresh, NothingIsFetchedWithoutConsentAndAnUnreachableListIsAnOutcome) {
    std::atomic<int> lookups{0};
    WorldOptions o;
    o.adjust = [&](WiredDeps& d) {
        d.import_fetch.resolver =
            [&](const std::string&, std::uint16_t,
                std::chrono::milliseconds) -> base::Result<std::vector<std::string>, std::string> {
            ++lookups;
            return base::err(std::string("no network"));
        };
    };
    World w(o);

    const auto refused = service_error_of(w.services->community_nodes_refresh());
    EXPECT_EQ(refused.code, "PRECONDITION_FAILED");
    EXPECT_EQ(refused.message, "还没有同意使用公开免费节点，需要用户先在界面确认同意");
    EXPECT_EQ(refused.details, (json{{"reason", "consent_required"}}));
    EXPECT_EQ(lookups.load(), 0);

    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::settings::set(*conn, store::settings::COMMUNITY_NODES_CONSENT, "1"));
    }
    const auto offline = w.services->community_nodes_refresh();
    ASSERT_TRUE(offline) << offline.error().display();
    EXPECT_EQ((*offline)["state"], "offline") << offline->dump();
    EXPECT_EQ((*offline)["reason"], "offline");
    EXPECT_EQ((*offline)["cached"], false);
    EXPECT_GE(lookups.load(), 1);
}

TEST(CommunityRefresh, TheRebuildSkipsWithoutAProfileOrDuringAModeSwitchAndOtherwiseRebuilds) {
    testing::SsServer node;
    World w;
    const auto rebuild = [&](std::vector<std::string> ids) {
        auto answer = w.services->rebuild_runtime_after_community_refresh(std::move(ids));
        return answer ? *answer : json(answer.error().display());
    };
    EXPECT_EQ(rebuild({}), (json{{"reason", "config_missing"}, {"status", "skipped"}}));

    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    ASSERT_TRUE(w.services->runtime_start("p"));
    const auto pid_before = w.services->runtime_status().value().value("pid", json());

    // The refresh may only have removed nodes: an empty list still rebuilds the running connection.
    EXPECT_EQ(rebuild({}), (json{{"new_nodes", json::array()}, {"status", "applied"}}));
    const auto status = w.services->runtime_status().value();
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["config_id"], "p");
    EXPECT_NE(status.value("pid", json()), pid_before);

    // While the profile's connect mode is being switched the rebuild answers at once instead of waiting.
    json during;
    w.tun->during_launch = [&] { during = rebuild({"n1"}); };
    ASSERT_TRUE(w.services->config_set_mode("p", "tun", true));
    EXPECT_EQ(during, (json{{"reason", "switch_in_progress"}, {"status", "skipped"}}));
}

}  // namespace
}  // namespace tolm::services::test
