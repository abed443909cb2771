#include "src/proxy_shared/macos_wire.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/system_command.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy_shared::macos_wire {
namespace {

using namespace std::chrono_literals;
using testing::NetworksetupStandin;

TEST(MacWireParse, ServiceListSkipsTheHeaderDisabledServicesAndBlankLines) {
    EXPECT_EQ(parse_service_list("An asterisk (*) denotes that a network service is disabled.\r\n"
                                 "Wi-Fi\r\n*Bluetooth PAN\n\n  Thunderbolt Bridge  \n"),
              (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
    EXPECT_TRUE(
        parse_service_list("An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi").empty());
}

TEST(MacWireParse, SettingLines) {
    struct Case {
        std::string text;
        Setting want;
    };
    const Case cases[] = {
        {"Enabled: Yes\nServer: 10.0.0.2\nPort: 3128\nAuthenticated Proxy Enabled: 0",
         {true, "10.0.0.2", 3128}},
        {"Enabled: yes\nServer:\nPort: 0", {true, "", 0}},
        {"Enabled: YES\nPort: +8080", {true, "", 8080}},
        {"Enabled: No\nServer: old.host\nPort: abc", {false, "old.host", 0}},
        {"Enabled: 1\nPort: 70000", {false, "", 0}},
        {"Enabled:\nPort:", {false, "", 0}},
        {"Enabled: Yes\nEnabled: No\nPort: 1\nPort: 2", {false, "", 2}},  // a later line overrides
        {"enabled: Yes\nport: 5", {false, "", 0}},                        // case-sensitive line starts
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_setting(c.text), c.want) << c.text;
}

TEST(MacWirePayload, ReadsObjectsAndArraysAndRefusesIncompleteRecords) {
    const MacPayload p{
        {ServiceState{"Wi-Fi", {true, "127.0.0.1", 7890}, {false, "", 0}, {false, "10.0.0.2", 1080}}}};
    auto back = payload_from_json(to_json(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    // Written out, the keys come sorted.
    EXPECT_EQ(
        to_json(p).dump(),
        R"({"services":[{"http":{"enabled":true,"port":7890,"server":"127.0.0.1"},"https":{"enabled":false,)"
        R"("port":0,"server":""},"service":"Wi-Fi","socks":{"enabled":false,"port":1080,"server":"10.0.0.2"}}]})");

    auto arrays =
        nlohmann::json::parse(R"({"services":[["Wi-Fi",[true,"h",1],[false,"",0],[false,"",0]]],"extra":1})");
    ASSERT_TRUE(payload_from_json(arrays));
    EXPECT_EQ(payload_from_json(arrays)->services[0].http, (Setting{true, "h", 1}));

    auto missing = payload_from_json(nlohmann::json::parse(R"({"services":[{"service":"x","http":{}}]})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field"), std::string::npos);
    auto big_port =
        nlohmann::json::parse(R"({"services":[["x",[true,"h",70000],[false,"",0],[false,"",0]]]})");
    EXPECT_FALSE(payload_from_json(big_port));
    auto repeated = base::parse_json_node(R"({"services":[],"services":[]})");
    MacPayload out;
    EXPECT_FALSE(json_read(*repeated, out));
}

TEST(MacWirePayload, OriginalEndpoint) {
    EXPECT_FALSE(original_endpoint(nullptr));
    EXPECT_FALSE(original_endpoint("text"));
    EXPECT_FALSE(original_endpoint(nlohmann::json::object()));
    EXPECT_FALSE(original_endpoint(to_json(MacPayload{})));
    MacPayload p{{ServiceState{"a", {true, "x", 0}, {false, "off", 9}, {false, "", 0}},
                  ServiceState{"b", {false, "", 0}, {false, "", 0}, {true, "", 8080}}}};
    EXPECT_EQ(original_endpoint(to_json(p)), ":8080");
}

TEST(MacWirePayload, ForgottenEndpointsReadAsNoProxy) {
    MacPayload p{
        {ServiceState{"a", {true, "127.0.0.1", 7890}, {true, "127.0.0.1", 7890}, {false, "127.0.0.1", 7890}},
         ServiceState{"b", {true, "127.0.0.1", 8118}, {true, "10.0.0.2", 3128}, {true, "127.0.0.1", 7891}}}};
    const auto forgotten =
        payload_from_json(forget_endpoints(to_json(p), {"127.0.0.1:7890", "127.0.0.1:7891"}));
    ASSERT_TRUE(forgotten);
    // Every setting on one of them, switched on or not; the others exactly as they were.
    EXPECT_EQ(forgotten->services[0], (ServiceState{"a", {}, {}, {}}));
    EXPECT_EQ(forgotten->services[1],
              (ServiceState{"b", {true, "127.0.0.1", 8118}, {true, "10.0.0.2", 3128}, {}}));
    EXPECT_EQ(original_endpoint(to_json(*forgotten)), "127.0.0.1:8118");
    // Nothing to forget, or a snapshot that does not read: the value comes back as it is.
    EXPECT_EQ(forget_endpoints(to_json(p), {"127.0.0.1:1"}), to_json(p));
    EXPECT_EQ(forget_endpoints("text", {"127.0.0.1:7890"}), "text");
}

class MacWireStandin : public ::testing::Test {
  protected:
    void TearDown() override {
        set_run_timeout(kDefaultRunTimeout);
        base::set_system_command_path({NetworksetupStandin::program().parent_path().string()});
        forget_tool();
    }
    // Puts a networksetup in front of the stand-in that notes each run's verb (and runs `prelude` first, a
    // shell line that may answer instead); the verbs noted so far are runs().
    void count_runs(const std::string& prelude = "") {
        const auto program = counting.path() / "networksetup";
        std::ofstream(program) << "#!/bin/sh\necho \"$1\" >> '" << (counting.path() / "runs").string()
                               << "'\n"
                               << prelude << "\nexec '" << NetworksetupStandin::program().string()
                               << "' \"$@\"\n";
        ::chmod(program.c_str(), 0755);
        base::set_system_command_path({counting.path().string()});
        forget_tool();
    }
    std::vector<std::string> runs() {
        std::vector<std::string> verbs;
        std::istringstream lines(base::read_file(counting.path() / "runs").value_or(""));
        for (std::string line; std::getline(lines, line);)
            verbs.push_back(line);
        std::filesystem::remove(counting.path() / "runs");
        return verbs;
    }
    NetworksetupStandin standin{{"Wi-Fi", "Ethernet"}};
    testing::TempDir counting;
};

TEST_F(MacWireStandin, CaptureApplyReadAndRestore) {
    standin.run({"-setsecurewebproxy", "Ethernet", "10.0.0.2", "3128"});
    auto snapshot = capture();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(original_endpoint(*snapshot), "10.0.0.2:3128");

    ASSERT_TRUE(apply(7890));
    EXPECT_EQ(current().value(), "127.0.0.1:7890");
    EXPECT_EQ(active_endpoints().value(), std::vector<std::string>(6, "127.0.0.1:7890"));

    ASSERT_TRUE(restore(*snapshot));
    EXPECT_EQ(current().value(), "10.0.0.2:3128");
    EXPECT_EQ(standin.setting("Wi-Fi", "http"),
              nlohmann::json({{"enabled", false}, {"server", ""}, {"port", 0}}));
}

TEST_F(MacWireStandin, RunFailuresBecomeTheirTexts) {
    struct Case {
        nlohmann::json fault;
        std::string want;
    };
    const Case cases[] = {
        {{{"action", "error_output"}, {"message", "The parameters were not valid."}},
         "networksetup -getwebproxy failed: ** Error: The parameters were not valid."},
        {{{"action", "fail"}, {"message", "Operation NOT permitted"}},
         "networksetup -getwebproxy needs administrator rights: Operation NOT permitted"},
        {{{"action", "fail"}, {"message", "You must be root to run this"}},
         "networksetup -getwebproxy needs administrator rights: You must be root to run this"},
        {{{"action", "fail"}, {"message", ""}, {"exit_code", 3}}, "networksetup -getwebproxy failed: "},
    };
    for (const auto& c : cases) {
        auto fault = c.fault;
        fault["verb"] = "-getwebproxy";
        fault["times"] = 1;
        standin.add_fault(fault);
        auto r = read("Wi-Fi", ProxyKind::Http);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST_F(MacWireStandin, AHungRunIsKilledAtTheTimeLimit) {
    // One run, the hung one, under the short limit: a run that only starts slowly on a loaded machine
    // must not be the one that times out (a compound call such as current() makes several runs).
    standin.add_fault({{"verb", "-getsocksfirewallproxy"}, {"action", "hang"}, {"times", 1}});
    set_run_timeout(300ms);
    auto r = read("Wi-Fi", ProxyKind::Socks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "networksetup -getsocksfirewallproxy failed: timed out after 0.3 s");
}

TEST_F(MacWireStandin, MissingToolAndNoEnabledService) {
    {
        testing::TempDir empty;
        base::set_system_command_path({empty.path().string()});
        auto r = list_services();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "failed to run networksetup: No such file or directory");
    }
    base::set_system_command_path({NetworksetupStandin::program().parent_path().string()});
    standin.run({"-setnetworkserviceenabled", "Wi-Fi", "off"});
    standin.run({"-setnetworkserviceenabled", "Ethernet", "off"});
    EXPECT_EQ(capture().error(), "networksetup reported no enabled network services");
}

TEST_F(MacWireStandin, ApplyStopsAtTheFailingServiceAndKeepsWhatItChanged) {
    standin.add_fault(
        {{"nth_service", 2}, {"verb", "-setwebproxy"}, {"action", "fail"}, {"message", "busy"}});
    auto r = apply(7890);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "networksetup -setwebproxy failed: busy");
    for (const char* kind : {"http", "https", "socks"}) {
        EXPECT_EQ(standin.setting("Wi-Fi", kind),
                  nlohmann::json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}}));
        EXPECT_EQ(standin.setting("Ethernet", kind)["enabled"], false);
    }
}

TEST_F(MacWireStandin, RestoreOfIncompleteAndSwitchedOffSettings) {
    base::log::ScopedCapture logs;
    MacPayload saved{{ServiceState{"Wi-Fi", {true, "", 0}, {false, "10.0.0.2", 3128}, {false, "", 0}},
                      ServiceState{"Ethernet", {}, {}, {}}}};
    ASSERT_TRUE(apply(7890));
    ASSERT_TRUE(restore(to_json(saved)));
    EXPECT_EQ(standin.setting("Wi-Fi", "http"),
              nlohmann::json({{"enabled", true}, {"server", ""}, {"port", 0}}));
    EXPECT_EQ(standin.setting("Wi-Fi", "https"),
              nlohmann::json({{"enabled", false}, {"server", "10.0.0.2"}, {"port", 3128}}));
    EXPECT_TRUE(logs.contains("Wi-Fi 的 HTTP 代理 备份状态不完整（Enabled: Yes 但无地址）"));
    // On but without a port is no endpoint.
    EXPECT_EQ(current().value(), std::nullopt);

    EXPECT_EQ(restore(nullptr).error().rfind("parse macOS proxy backup: ", 0), 0u);
}

TEST_F(MacWireStandin, ApplyListsServicesAnewSoALaterServiceIsNotInTheSnapshot) {
    standin.run({"-setnetworkserviceenabled", "Ethernet", "off"});
    auto snapshot = capture();
    ASSERT_TRUE(snapshot);
    standin.run({"-setnetworkserviceenabled", "Ethernet", "on"});
    ASSERT_TRUE(apply(7890));
    ASSERT_TRUE(restore(*snapshot));
    EXPECT_EQ(active_endpoints().value(), std::vector<std::string>(3, "127.0.0.1:7890"));
}

TEST_F(MacWireStandin, AWithdrawalIsOneRunAndAServiceTheListingAddsASecond) {
    count_runs();
    standin.run({"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"});
    standin.run({"-setnetworkserviceenabled", "Ethernet", "off"});
    auto snapshot = capture();
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(apply(7890));
    runs();

    Withdrawal back = withdraw(*snapshot);
    EXPECT_FALSE(back.restore_error);
    EXPECT_FALSE(back.read_error);
    EXPECT_EQ(back.active, std::vector<std::string>{"10.0.0.2:3128"});
    EXPECT_EQ(runs(), std::vector<std::string>{"-batch"});
    EXPECT_EQ(current().value(), "10.0.0.2:3128");
    EXPECT_EQ(runs(), std::vector<std::string>{"-batch"});

    // A service enabled since the last listing is read in a second run.
    standin.run({"-setnetworkserviceenabled", "Ethernet", "on"});
    standin.run({"-setwebproxy", "Ethernet", "127.0.0.1", "7890"});
    back = withdraw(*snapshot);
    EXPECT_EQ(back.active, (std::vector<std::string>{"10.0.0.2:3128", "127.0.0.1:7890"}));
    EXPECT_EQ(runs(), (std::vector<std::string>{"-batch", "-batch"}));

    // A guessed service the tool no longer knows fails its reading, which speaks for no listed service.
    forget_tool();
    expect_services(
        to_json(MacPayload{{ServiceState{"Gone", {}, {}, {}}, ServiceState{"Wi-Fi", {}, {}, {}}}}));
    EXPECT_EQ(current().value(), "10.0.0.2:3128");
    EXPECT_EQ(runs(), (std::vector<std::string>{"-batch", "-batch"}));
}

TEST_F(MacWireStandin, WithdrawalTellsTheRestoreFromTheReadingAfterIt) {
    MacPayload saved{{ServiceState{"Wi-Fi", {true, "", 0}, {false, "10.0.0.2", 3128}, {}},
                      ServiceState{"Ethernet", {}, {}, {}}}};
    base::log::ScopedCapture logs;
    standin.add_fault(
        {{"verb", "-setsecurewebproxy"}, {"action", "fail"}, {"message", "denied"}, {"times", 1}});
    Withdrawal w = withdraw(to_json(saved));
    EXPECT_EQ(w.restore_error, "networksetup -setsecurewebproxy failed: denied");
    // The web proxy's step ran before the failing one, and warned.
    EXPECT_TRUE(logs.contains("Wi-Fi 的 HTTP 代理 备份状态不完整"));

    standin.add_fault({{"verb", "-getsocksfirewallproxy"},
                       {"service", "Ethernet"},
                       {"action", "error_output"},
                       {"message", "gone"}});
    w = withdraw(to_json(saved));
    EXPECT_FALSE(w.restore_error);
    EXPECT_EQ(w.read_error, "networksetup -getsocksfirewallproxy failed: ** Error: gone");
    EXPECT_EQ(withdraw("not a payload").restore_error.value_or("").rfind("parse macOS proxy backup: ", 0),
              0u);
}

TEST_F(MacWireStandin, AToolWithoutBatchesRunsEachStepAsBefore) {
    count_runs(
        R"(if [ "$1" = -batch ]; then echo "networksetup: unknown or incomplete command $1" >&2; exit 1; fi)");
    standin.run({"-setsocksfirewallproxy", "Ethernet", "10.0.0.2", "1080"});
    auto snapshot = capture();
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(apply(7890));
    EXPECT_EQ(active_endpoints().value(), std::vector<std::string>(6, "127.0.0.1:7890"));
    Withdrawal back = withdraw(*snapshot);
    EXPECT_FALSE(back.restore_error);
    EXPECT_EQ(back.active, std::vector<std::string>{"10.0.0.2:1080"});
    // The tool is asked for a batch once; then a capture or a reading is 1 + 3 runs per service, an apply
    // 1 + 6 and the withdrawal 6 + 1 + 3 per service.
    const auto verbs = runs();
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "-batch"), 1);
    EXPECT_EQ(verbs.size(), 1u + 7 + 13 + 7 + 19);
}

}  // namespace
}  // namespace tolm::proxy_shared::macos_wire
