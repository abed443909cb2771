// The stand-ins' shared pieces: faults and their count-down, macOS's route destinations, Linux's route list
// and the fixture rows.
#include "platform/standin/standin.hpp"

#include <gtest/gtest.h>

#include "platform/standin/routes.hpp"

namespace tolm::platform::standin {
namespace {

// The three entries cover a fault tied to one verb, one that fires on any verb a limited number of
// times, and one whose action is unknown.
TEST(Standin, FaultsFireByVerbAndCountDown) {
    nlohmann::json state = {{"faults",
                             {{{"verb", "get"}, {"action", "hang"}},
                              {{"action", "fail"}, {"message", "boom"}, {"exit_code", 3}, {"times", 2}},
                              {{"action", "explode"}}}}};
    bool counted = false;
    // The first entry has no "times", so firing it leaves the state as it was and counted stays
    // false.
    auto f = take_fault(state, "get", counted);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->action, FaultAction::Hang);
    EXPECT_FALSE(counted);
    // "delete" passes over the first entry because of its verb and takes the second, whose count
    // goes from 2 to 1.
    f = take_fault(state, "delete", counted);
    ASSERT_TRUE(f);
    EXPECT_TRUE(counted);
    EXPECT_EQ(state["faults"][1]["times"], 1);
    const Answer a = fault_answer(*f);
    EXPECT_EQ(a.err, "boom\n");
    EXPECT_EQ(a.status, 3);
    (void)take_fault(state, "delete", counted);
    // The second firing used up the entry, leaving the "get" fault and the unknown action.
    EXPECT_EQ(state["faults"].size(), 2u);
    EXPECT_FALSE(take_fault(state, "delete", counted));  // the unknown action never fires
    // A default-constructed value is null, which is also what a missing state file reads as.
    nlohmann::json none;
    EXPECT_FALSE(take_fault(none, "get", counted));
}

TEST(Standin, MacosDestinations) {
    struct Case {
        const char* linux_form;
        const char* mac;
    };
    for (const Case& c : std::vector<Case>{{"default", "default"},
                                           {"1.0.0.0/8", "1"},
                                           {"2.0.0.0/7", "2/7"},
                                           {"0.0.0.0/1", "0/1"},
                                           {"128.0.0.0/1", "128.0/1"},
                                           {"10.0.0.0/8", "10"},
                                           {"172.16.0.0/12", "172.16/12"},
                                           {"169.254.0.0/16", "169.254"},
                                           {"192.168.1.0/24", "192.168.1"},
                                           {"192.0.2.0/25", "192.0.2/25"},
                                           {"10.1.2.0/24", "10.1.2/24"},
                                           {"172.19.0.1", "172.19.0.1"}}) {
        EXPECT_EQ(mac_destination(c.linux_form), c.mac) << c.linux_form;
    }
    EXPECT_EQ(linux_destination("0/1"), "0.0.0.0/1");
    EXPECT_EQ(linux_destination("128.0/1"), "128.0.0.0/1");
    // Without a slash, the number of octets written sets the length.
    EXPECT_EQ(linux_destination("10"), "10.0.0.0/8");
    EXPECT_EQ(linux_destination("192.168.1"), "192.168.1.0/24");
    // A fifth octet and an empty one are refused rather than cut or read as zero.
    EXPECT_EQ(linux_destination("1.2.3.4.5"), std::nullopt);
    EXPECT_EQ(linux_destination("1..2"), std::nullopt);
}

TEST(Standin, LinuxRoutesAndFixtureRows) {
    const auto routes = parse_ip_routes(
        R"([{"dst":"default","gateway":"192.0.2.1","dev":"en0","flags":[]},)"
        R"({"dst":"128.0.0.0/1","dev":"utun7","scope":"link","flags":["linkdown"]},)"
        R"({"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel"},)"
        R"({"type":"blackhole","dst":"10.9.0.0/16","flags":[]}])");
    // The local route is dropped for its type although it has both a destination and a device; the
    // blackhole fails on its type as well.
    ASSERT_EQ(routes.size(), 2u);
    // The S comes from the absent protocol, which is not "kernel".
    EXPECT_EQ(mac_row(routes[0]), (MacRow{"default", "192.0.2.1", "UGSc", "en0", std::nullopt}));
    EXPECT_EQ(mac_row(routes[1]).destination, "128.0/1");
    EXPECT_EQ(mac_row(routes[1]).netif, "utun7");
    EXPECT_TRUE(parse_ip_routes("not json").empty());

    // The first row names no device and so is kept although utun9 need not exist. The second goes
    // with its missing device, and the third relies on the loopback interface "lo" being present.
    const nlohmann::json state = {
        {"rows",
         {{{"destination", "0/1"}, {"netif", "utun9"}},
          {{"destination", "128.0/1"}, {"netif", "utun9"}, {"device", "tolm-no-such-device"}},
          {{"destination", "default"}, {"gateway", "172.19.0.1"}, {"netif", "lo"}, {"device", "lo"}}}}};
    const auto rows = fixture_rows(state);
    ASSERT_EQ(rows.size(), 2u);
    // The gateway and flags were not staged, so these are the defaults that fixture_rows fills in.
    EXPECT_EQ(rows[0], (MacRow{"0/1", "link#0", "UGSc", "utun9", std::nullopt}));
    // The staged default row answers, so the result does not depend on the machine's own routes.
    const auto d = default_route(state);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->interface, "lo");
    EXPECT_EQ(d->gateway, "172.19.0.1");
}

}  // namespace
}  // namespace tolm::platform::standin
