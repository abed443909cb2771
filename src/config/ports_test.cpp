#include "src/config/ports.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolm::config::ports {
namespace {

TEST(Ports, ProxyPortCandidates) {
    EXPECT_EQ(proxy_port_candidates(7893),
              (std::vector<std::uint16_t>{7893, 7890, 7891, 7892, 7894, 7895, 7896, 7897, 7898, 7899}));
    auto c = proxy_port_candidates(8080);
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(c.front(), 8080);
    EXPECT_EQ(c.back(), 7899);
    EXPECT_EQ(proxy_port_candidates(0).front(), 0);
}

TEST(Ports, AvailabilityAndFreePorts) {
    auto held = probe_bind(0);
    ASSERT_TRUE(held);
    auto port = any_free_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(port_availability(*port), PortAvailability::Free);
    EXPECT_EQ(port_availability(*port), PortAvailability::Free);  // the probe left it free

    auto listener = probe_bind(*port);
    ASSERT_TRUE(listener);
    EXPECT_EQ(port_availability(*port), PortAvailability::Occupied);

    auto picked = pick_free_port_excluding({});
    ASSERT_TRUE(picked);
    EXPECT_GE(*picked, 1024);
}

TEST(Ports, PickNeverReturnsExcluded) {
    // Every random draw maps to 65535 and the system keeps offering the same excluded port.
    const std::vector<std::uint16_t> excluded = {65535, 40000};
    auto r = pick_free_port_excluding_with(
        excluded, [] { return 0xFFFFFFFFu; },
        []() -> base::Result<std::uint16_t, RuntimeError> { return 40000; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "config error: no free local port");

    int calls = 0;
    auto second = pick_free_port_excluding_with(
        excluded, [] { return 0xFFFFFFFFu; },
        [&]() -> base::Result<std::uint16_t, RuntimeError> { return ++calls < 3 ? 40000 : 40001; });
    EXPECT_EQ(*second, 40001);

    auto failing = pick_free_port_excluding_with(
        excluded, [] { return 0xFFFFFFFFu; },
        []() -> base::Result<std::uint16_t, RuntimeError> {
            return base::err(RuntimeError::config("no free local port: boom"));
        });
    EXPECT_EQ(failing.error().message, "no free local port: boom");
}

TEST(Ports, RandomSecret) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string s = random_secret();
        EXPECT_EQ(s.size(), 43u);
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tolm::config::ports
