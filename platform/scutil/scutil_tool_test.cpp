// The scutil stand-in's scripts and resolver report over its model, with the system back end on a file of
// the test's own.
#include "platform/scutil/scutil_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/temp_home.hpp"

namespace tolm::platform::scutil {
namespace {

// The default route leaves through "lo", the interface two_services gives S-ETH, so S-ETH is the
// primary service in both tests. No default route uses "wlan9", so S-WIFI stays secondary.
const nlohmann::json kRoutes = {
    {"rows", {{{"destination", "default"}, {"gateway", "192.0.2.1"}, {"netif", "lo"}, {"device", "lo"}}}}};

// Only S-WIFI starts with a DNS entry. Whatever a read reports for S-ETH before a "set" must
// therefore come from the file at `resolv`, or be absent when `system` is false.
nlohmann::json two_services(bool system, const std::string& resolv) {
    nlohmann::json ethernet = {{"id", "S-ETH"}, {"name", "Ethernet"}, {"interface", "lo"}};
    nlohmann::json wifi = {{"id", "S-WIFI"}, {"name", "Wi-Fi"}, {"interface", "wlan9"}};
    wifi["dns"]["ServerAddresses"] = {"9.9.9.9"};
    return {
        {"system", system}, {"resolv_conf", resolv}, {"services", nlohmann::json::array({ethernet, wifi})}};
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ScutilStandin, ScriptsReadAndWriteTheStore) {
    testing::TempDir dir;
    const auto resolv = dir.path() / "resolv.conf";
    // The temporary stream closes at the end of the statement, so both lines are on disk before
    // the first script reads them.
    std::ofstream(resolv) << "search corp.example\nnameserver 10.0.0.53\n";
    // The same state goes by reference through each run below, so the steps depend on their order:
    // the "--dns" report shows what the earlier "set" stored.
    auto state = two_services(true, resolv.string());

    auto a = run_scutil(state, kRoutes, {}, "open\nshow State:/Network/Global/IPv4\n", {});
    EXPECT_EQ(a.out,
              "<dictionary> {\n  PrimaryInterface : lo\n  PrimaryService : S-ETH\n  Router : 192.0.2.1\n}\n");
    // The primary service reads the system's resolver until it has a DNS entry of its own.
    a = run_scutil(state, kRoutes, {}, "open\nshow State:/Network/Service/S-ETH/DNS\nshow State:/Nope\n", {});
    // The file's "search" line comes back as SearchDomains and its "nameserver" line as
    // ServerAddresses. The unknown key adds its own line after the first answer instead of an
    // empty dictionary.
    EXPECT_EQ(a.out,
              "<dictionary> {\n  SearchDomains : <array> {\n    0 : corp.example\n  }\n"
              "  ServerAddresses : <array> {\n    0 : 10.0.0.53\n  }\n}\n  No such key\n");
    // The pattern is a regular expression, in which ".*" covers the service id. S-ETH is listed
    // although its DNS still comes from the file.
    a = run_scutil(state, kRoutes, {}, "open\nlist State:/Network/Service/.*/DNS\n", {});
    EXPECT_EQ(a.out,
              "  subKey [0] = State:/Network/Service/S-ETH/DNS\n"
              "  subKey [1] = State:/Network/Service/S-WIFI/DNS\n");

    a = run_scutil(state, kRoutes, {},
                   "open\nd.init\nd.add ServerAddresses * 172.19.0.2\nset State:/Network/Service/S-ETH/DNS\n",
                   {});
    EXPECT_TRUE(a.changed);
    // The file is replaced as a whole: the new dictionary holds only ServerAddresses, so the
    // earlier "search corp.example" line is gone.
    EXPECT_EQ(read(resolv), "# written by the scutil stand-in\nnameserver 172.19.0.2\n");
    EXPECT_EQ(state["services"][0]["dns"]["ServerAddresses"], nlohmann::json({"172.19.0.2"}));
    a = run_scutil(state, kRoutes, {"--dns"}, "", {});
    // Only the text before the first "  flags" is compared, which leaves the rest of the report
    // free to vary. Without such a line, find gives npos and the whole output is compared.
    EXPECT_EQ(a.out.substr(0, a.out.find("  flags")),
              "DNS configuration\n\nresolver #1\n  nameserver[0] : 172.19.0.2\n");

    // A non-primary service's entry is stored only.
    a = run_scutil(state, kRoutes, {},
                   "d.init\nd.add ServerAddresses * 1.1.1.1 8.8.8.8\nset State:/Network/Service/S-WIFI/DNS\n",
                   {});
    // The file still holds the text from the S-ETH write, while in the model the two new addresses
    // replace 9.9.9.9. This script also runs without an "open" line.
    EXPECT_EQ(read(resolv), "# written by the scutil stand-in\nnameserver 172.19.0.2\n");
    EXPECT_EQ(state["services"][1]["dns"]["ServerAddresses"], nlohmann::json({"1.1.1.1", "8.8.8.8"}));
}

TEST(ScutilStandin, FaultsOnScriptCommands) {
    auto state = two_services(false, "/nonexistent/resolv.conf");
    // A deep copy, needed because run_scutil works on `state` itself.
    const auto before = state;
    auto a =
        run_scutil(state, kRoutes, {},
                   "open\nd.init\nd.add ServerAddresses * 1.2.3.4\nset State:/Network/Service/S-ETH/DNS\n",
                   [](std::string_view verb) -> std::optional<standin::Fault> {
                       if (verb != "set")
                           return std::nullopt;
                       standin::Fault f;
                       f.action = standin::FaultAction::NoEffect;
                       return f;
                   });
    EXPECT_EQ(a.status, 0);
    // A write without effect still ends with status 0, so only the model shows that nothing was
    // stored. S-ETH thus keeps no DNS entry, which the last check of this test relies on.
    EXPECT_EQ(state, before);
    a = run_scutil(state, kRoutes, {},
                   "open\nshow State:/Network/Global/IPv4\nshow State:/Network/Global/DNS\n",
                   [](std::string_view verb) -> std::optional<standin::Fault> {
                       // The count is static, so it survives copies of the callable. "open" fails
                       // the first test and is not counted, the first "show" makes it 1 and
                       // passes, and the second makes it 2 and gets the fault.
                       static int shows = 0;
                       if (verb != "show" || ++shows < 2)
                           return std::nullopt;
                       standin::Fault f;
                       f.message = "scutil: lost";
                       f.exit_code = 1;
                       return f;
                   });
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "scutil: lost\n");
    // What the first "show" printed is kept although the second one ended the script.
    EXPECT_TRUE(a.out.starts_with("<dictionary> {\n  PrimaryInterface : lo\n"));
    // Without the system back end the resolver in force is the primary service's entry: none here.
    EXPECT_EQ(run_scutil(state, kRoutes, {"--dns"}, "", {}).out,
              "DNS configuration\n\nNo DNS configuration available\n");
}

}  // namespace
}  // namespace tolm::platform::scutil
