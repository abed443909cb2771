// The reachability command's own checks and its report, with the real probes on loopback; the helper's
// service commands where no service manager runs (its registration's paths are tun/privilege's tests).
#include "src/commands/platform_bodies.hpp"

#include <gtest/gtest.h>

#include "src/commands/bodies.hpp"
#include "src/tun_identity/tun_identity.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

TEST(Reachability, ArgumentsAreCheckedInOrderAndAMissingPingStillMeasuresTcp) {
    const probe::PingTool missing{"no-such-ping", {"/nonexistent"}};
    struct Case {
        std::string ip;
        std::uint16_t port;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{{"example", 0, "invalid_ip"},
                                           {"192.0.2.300", 443, "invalid_ip"},
                                           {"192.0.2.7", 0, "invalid_port"}}) {
        auto r = node_probe_reachability(c.ip, c.port, missing);
        ASSERT_FALSE(r) << c.ip;
        EXPECT_EQ(r.error()["code"], "INVALID_ARGUMENT");
        EXPECT_EQ(r.error()["details"], (json{{"reason", c.reason}})) << c.ip;
        EXPECT_EQ(r.error()["message"], "");
        EXPECT_EQ(r.error()["request_id"], "");
    }
    // Port 1 on loopback: nothing listens there.
    auto report = node_probe_reachability("127.0.0.1", 1, missing);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["icmp"],
              (json{{"ok", false}, {"rtt_ms", nullptr}, {"loss", 100.0}, {"error", "spawn_failed"}}));
    EXPECT_EQ((*report)["tcp"], (json{{"ok", false}, {"ms", nullptr}, {"error", "refused"}}));
    auto v6 = node_probe_reachability("::1", 1, probe::PingTool{});
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)["icmp"]["ok"], true);
}

TEST(HelperServiceCommands, RepliesOfTheFourCommands) {
    tun_identity::install();
    Registry registry;
    bind_platform(registry);
    const auto call = [&](std::string_view name) {
        return registry.find(name)->handler(json::object(), Context{});
    };

    EXPECT_EQ(*call("tun_service_status"), (json{{"installed", true}, {"running", true}, {"stale", false}}));
    EXPECT_EQ(call("install_tun_service").error(),
              (json{{"code", "unsupported"}, {"message", "后台服务安装只在 Windows 上可用"}}));
    // Without a service manager there is nothing to approve or to remove.
    EXPECT_EQ(*call("tun_helper_open_settings"), (json{{"opened", true}}));
    EXPECT_EQ(*call("tun_helper_uninstall"), (json{{"ok", true}}));
}

}  // namespace
}  // namespace tolm::commands
