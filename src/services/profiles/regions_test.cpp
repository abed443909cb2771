// The rule categories, the rules status and the region: the search page over a made-up rule set, and the
// operations over a real store with the shipped rules installed.
#include "src/services/profiles/regions.hpp"

#include <gtest/gtest.h>

#include "src/services/services_test_support.hpp"
#include "src/store/settings.hpp"
#include "testing/temp_home.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::World;

// Checks the category search page over a made-up list, and the rules status and region operations
// over a World. made_up gives n numbered categories and then one different one, so a list for 250
// holds 251. The region test is one sequence on one World: refused codes, the same region stated
// twice, the count of events, and last the environment's override, which has to follow the checks
// that expect the setting to win.
std::vector<rules::Category> made_up(int n) {
    std::vector<rules::Category> out;
    for (int i = 0; i < n; ++i)
        out.push_back({"cat" + std::to_string(i),
                       "分类" + std::to_string(i),
                       "Category " + std::to_string(i),
                       "only-in-description",
                       i,
                       {"geosite-x"},
                       false});
    // Standing last, beyond the default cap of 50, this entry is found only if the filter runs
    // before the cap.
    out.push_back({"streaming", "流媒体", "Video Streaming", "", 3, {"geosite-video"}, true});
    return out;
}

TEST(CategoryPage, LimitsAndQueries) {
    // 251 entries exceed the largest limit of 200, so the upper clamp shows in the results.
    const auto all = made_up(250);
    struct Case {
        std::optional<std::string> query;
        std::optional<std::uint32_t> limit;
        // shown is the length of the returned page; total counts the matches before the cap.
        std::size_t shown;
        std::size_t total;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 50, 251},
        {std::nullopt, 0, 1, 251},
        {std::nullopt, 1000, 200, 251},
        {"", 7, 7, 251},
        {"  VIDEO ", std::nullopt, 1, 1},  // the English name, any ASCII case, trimmed
        {"流媒", std::nullopt, 1, 1},
        {"cat24", std::nullopt, 11, 11},  // cat24 and cat240 to cat249
        {"only-in-description", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        const auto page = category_page(all, c.query, c.limit);
        EXPECT_EQ(page["categories"].size(), c.shown) << c.query.value_or("-");
        EXPECT_EQ(page["total"], c.total) << c.query.value_or("-");
    }
    // The whole object is compared, so an added, renamed or missing key fails here too.
    const auto first = category_page(all, "STREAM", std::nullopt)["categories"][0];
    EXPECT_EQ(first, (json{{"description", ""},
                           {"dns_classifiable", true},
                           {"id", "streaming"},
                           {"item_count", 3},
                           {"name_en", "Video Streaming"},
                           {"name_zh", "流媒体"},
                           {"rule_sets", {"geosite-video"}}}));
}

TEST(Regions, TheShippedRulesAndTheRegionInForce) {
    // An inherited value would override the setting, so the variable is cleared before the World
    // is built.
    testing::ScopedEnv region_env("TOLM_REGION", nullptr);
    World w;
    const auto status = w.services->rules_status();
    ASSERT_TRUE(status);
    EXPECT_FALSE((*status)["active_version"].get<std::string>().empty()) << *status;
    EXPECT_EQ((*status)["pending_update"], false);
    const auto categories = w.services->category_list(std::nullopt, std::nullopt);
    ASSERT_TRUE(categories);
    // Equal only while the shipped set fits in the default page of 50; a larger one would be cut
    // and fail here.
    EXPECT_EQ((*categories)["total"], (*categories)["categories"].size());
    EXPECT_GT((*categories)["total"].get<int>(), 0);

    // Too long, a digit, empty, and blank once trimmed.
    for (const char* bad : {"jpn", "j1", "", "  "}) {
        const auto refused = w.services->set_user_region(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(test::service_error_of(refused).details, (json{{"reason", "invalid_region"}})) << bad;
    }
    EXPECT_EQ(w.services->set_user_region("  JP ").value(), (json{{"region", "jp"}, {"source", "ai"}}));
    // The second call takes the early return, as "jp" is already stored.
    EXPECT_EQ(w.services->set_user_region("jp").value(), (json{{"region", "jp"}, {"source", "ai"}}));
    {
        auto conn = w.db->conn();
        EXPECT_EQ(store::settings::get(*conn, store::settings::USER_REGION).value(), "jp");
    }
    // The same region twice: one event.
    const auto events = w.ui->named("region-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["region"], "jp");
    EXPECT_EQ(events[0]["source"], "ai");
    EXPECT_EQ(events[0]["contract_version"], "2.32.0");
    // Ten characters of date, "T", eight of time, a dot, three digits and "Z" make 24.
    EXPECT_EQ(events[0]["emitted_at"].get<std::string>().size(), 24u);  // milliseconds and "Z"
    EXPECT_EQ(w.services->system_region().value(), (json{{"region", "jp"}, {"source", "ai"}}));
    // The environment overrides the setting.
    region_env.set("de");
    // The stored "jp" is still there; the source turns to "system" because the setting did not
    // decide.
    EXPECT_EQ(w.services->system_region().value(), (json{{"region", "de"}, {"source", "system"}}));
}

}  // namespace
}  // namespace tolm::services
