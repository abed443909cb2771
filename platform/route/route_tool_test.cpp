// The route stand-in over fixture rows (the Linux side is proven through the route checks and the reset).
#include "platform/route/route_tool.hpp"

#include <gtest/gtest.h>

namespace tolm::platform::route {
namespace {

// The steps share one state, so their order matters: the delete that does not stick must leave the
// row for the one that does.
TEST(RouteStandin, DefaultRouteAndFixtureDeletes) {
    nlohmann::json routes = {{"rows",
                              {{{"destination", "default"}, {"gateway", "172.19.0.1"}, {"netif", "lo"}},
                               {{"destination", "0/1"}, {"netif", "utun9"}},
                               {{"destination", "128.0/1"}, {"netif", "utun9"}}}}};
    bool changed = false;
    auto a = run_route(routes, {"-n", "get", "default"}, true, changed);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.out.find("    gateway: 172.19.0.1\n  interface: lo\n"), std::string::npos) << a.out;
    EXPECT_EQ(verb_of({"-n", "delete", "-net", "0/1"}), "delete");

    // With `sticks` false the answer is still a success, yet all three rows remain and nothing is
    // reported as changed.
    a = run_route(routes, {"-n", "delete", "-net", "0/1", "-ifscope", "utun9"}, false, changed);
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(routes["rows"].size(), 3u);
    // The same command now takes the row out, leaving two.
    a = run_route(routes, {"-n", "delete", "-net", "0/1", "-ifscope", "utun9"}, true, changed);
    EXPECT_EQ(a.out, "delete net 0/1: gateway utun9\n");
    EXPECT_TRUE(changed);
    EXPECT_EQ(routes["rows"].size(), 2u);

    // Matches no row and is no address either, so it ends with 68 before any `ip` command is run.
    EXPECT_EQ(
        run_route(routes, {"-n", "delete", "-net", "1.2.3.4.5", "-ifscope", "utun9"}, true, changed).status,
        68);
    EXPECT_EQ(run_route(routes, {"-n", "flush"}, true, changed).status, 64);
}

}  // namespace
}  // namespace tolm::platform::route
