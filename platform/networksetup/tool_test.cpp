/*
 * The tests run verbs, batches and staged faults against an in-memory State, then look at both the
 * Answer and what happened to the State. Small builders make the services, faults and GNOME
 * readings, and one function gives the shared starting model. Within a test the State carries over
 * from step to step, so the order of calls matters: a setter's effect shows in a later getter, and
 * a used-up fault stays gone. The last tests cover the JSON round trip and the two directions
 * between the model and GNOME's proxy settings.
 */
#include "platform/networksetup/tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/networksetup/gnome.hpp"

namespace tolm::platform::networksetup {
namespace {

Service named(std::string name, bool enabled = true) {
    Service s;
    s.name = std::move(name);
    s.enabled = enabled;
    return s;
}

// Only the action is set. With no verb and no service number a fault matches whatever run comes
// next, as the -listallnetworkservices case below shows.
Fault fault(FaultAction action) {
    Fault f;
    f.action = action;
    return f;
}

// Fills in the HTTP kind alone; the other proxy kinds keep their defaults, which is why the import
// test expects an untouched SOCKS setting.
GnomeValues gnome_values(std::string mode, std::string url, std::string http_host, int http_port) {
    GnomeValues v;
    v.mode = std::move(mode);
    v.autoconfig_url = std::move(url);
    v.http_host = std::move(http_host);
    v.http_port = http_port;
    return v;
}

// The disabled service sits between two enabled ones, so Ethernet is services[2] but the second
// enabled service. The fault and GNOME tests rely on that difference.
State two_services() {
    State s;
    s.services.push_back(named("Wi-Fi"));
    s.services.push_back(named("Bluetooth PAN", false));
    s.services.push_back(named("Ethernet"));
    return s;
}

TEST(NetworksetupTool, ListsServicesWithTheHeaderAndMarksDisabledOnes) {
    State s = two_services();
    auto a = run_verb(s, {"-listallnetworkservices"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(
        a.out,
        "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nEthernet\n");
}

TEST(NetworksetupTool, SettingAnAddressTurnsTheProxyOnAndTheSwitchTurnsItOff) {
    State s = two_services();
    // The setter stores the address and switches the proxy on in one step; no state verb runs
    // before the getter answers "Enabled: Yes".
    EXPECT_TRUE(run_verb(s, {"-setsecurewebproxy", "Wi-Fi", "10.0.0.2", "3128"}).changed);
    EXPECT_EQ(run_verb(s, {"-getsecurewebproxy", "Wi-Fi"}).out,
              "Enabled: Yes\nServer: 10.0.0.2\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
    EXPECT_EQ(run_verb(s, {"-setsecurewebproxystate", "Wi-Fi", "off"}).status, 0);
    // Switching off clears the flag alone; server and port stay in the model.
    EXPECT_EQ(s.services[0].https, (ProxySetting{false, "10.0.0.2", 3128}));
    // The secure proxy is kept apart from the plain one, which must still be at its defaults.
    EXPECT_EQ(s.services[0].http, ProxySetting{});
    // An empty address is taken, as the system tool takes it.
    run_verb(s, {"-setsocksfirewallproxy", "Ethernet", "", "0"});
    EXPECT_EQ(s.services[2].socks, (ProxySetting{true, "", 0}));
}

TEST(NetworksetupTool, RefusesUnknownServicesAndBadArgumentsLikeTheSystemTool) {
    State s = two_services();
    auto unknown = run_verb(s, {"-getwebproxy", "Nope"});
    EXPECT_EQ(unknown.status, 4);
    EXPECT_TRUE(unknown.out.starts_with("** Error"));
    // A port above 65535, a missing port, and a switch word that is neither on nor off. Each must
    // be refused before the model is touched.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-setwebproxy", "Wi-Fi", "h", "70000"},
                                                                  {"-setwebproxy", "Wi-Fi", "h"},
                                                                  {"-setwebproxystate", "Wi-Fi", "maybe"}}) {
        auto a = run_verb(s, args);
        EXPECT_EQ(a.status, 4) << args[0];
        EXPECT_FALSE(a.changed);
    }
    // An unknown verb gives status 1, while a known verb with bad arguments gives 4.
    EXPECT_EQ(run_verb(s, {"-frobnicate"}).status, 1);
}

TEST(NetworksetupTool, AutomaticProxyAndServiceSwitches) {
    State s = two_services();
    run_verb(s, {"-setautoproxyurl", "Wi-Fi", "http://wpad/proxy.pac"});
    EXPECT_EQ(run_verb(s, {"-getautoproxyurl", "Wi-Fi"}).out, "URL: http://wpad/proxy.pac\nEnabled: Yes\n");
    run_verb(s, {"-setnetworkserviceenabled", "Bluetooth PAN", "on"});
    EXPECT_TRUE(s.services[1].enabled);
}

TEST(NetworksetupTool, FaultsMatchVerbAndNthEnabledServiceAndCountDown) {
    State s = two_services();
    Fault second = fault(FaultAction::ErrorOutput);
    second.verb = "-setwebproxy";
    second.nth_service = 2;
    second.times = 2;
    s.faults.push_back(second);
    // Neither of these two calls uses up a count: Wi-Fi is enabled service 1, and the second call
    // has another verb. Both firings are still left when the Ethernet call comes.
    EXPECT_FALSE(take_fault(s, {"-setwebproxy", "Wi-Fi", "h", "1"}));
    EXPECT_FALSE(take_fault(s, {"-getwebproxy", "Ethernet"}));
    // Ethernet is the second enabled service (Bluetooth PAN is disabled).
    auto fired = take_fault(s, {"-setwebproxy", "Ethernet", "h", "1"});
    ASSERT_TRUE(fired);
    auto answer = fault_answer(*fired);
    // This kind of fault shows in the text alone. The status stays 0, so a caller that checks only
    // the status would take the run for a success.
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.out.starts_with("** Error: "));
    EXPECT_TRUE(take_fault(s, {"-setwebproxy", "Ethernet", "h", "1"}));
    // The two firings above used up times = 2 and the fault left the list, so the third matching
    // call finds nothing.
    EXPECT_FALSE(take_fault(s, {"-setwebproxy", "Ethernet", "h", "1"}));
    EXPECT_TRUE(s.faults.empty());

    Fault any_run = fault(FaultAction::Fail);
    any_run.message = "You must be root";
    any_run.exit_code = 14;
    s.faults.push_back(any_run);
    auto any = take_fault(s, {"-listallnetworkservices"});
    ASSERT_TRUE(any);
    // The message was set without a line end; fault_answer adds it.
    EXPECT_EQ(fault_answer(*any).err, "You must be root\n");
    EXPECT_EQ(fault_answer(*any).status, 14);
}

TEST(NetworksetupTool, ABatchAnswersEachCommandAsItsOwnRunAndStopsAtTheFirstFailure) {
    using nlohmann::json;
    State s = two_services();
    Fault busy = fault(FaultAction::Fail);
    busy.verb = "-setwebproxystate";
    busy.nth_service = 2;
    busy.message = "busy";
    busy.times = 1;
    s.faults.push_back(busy);
    // Ethernet is enabled service 2, so the fault hits the second command. The third would change
    // Ethernet's address and must not run.
    const json commands = {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"},
                           {"-setwebproxystate", "Ethernet", "on"},
                           {"-setwebproxy", "Ethernet", "127.0.0.1", "7890"}};
    auto a = run_batch(s, {"-batch", commands.dump()});
    // The batch itself reports 0 although a command in it failed. The failure is found only in
    // that command's entry, so a caller has to read the array.
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.changed);
    EXPECT_TRUE(a.faults_used);
    EXPECT_EQ(json::parse(a.out), json::parse(R"([{"status":0,"out":"","err":""},
                                                  {"status":1,"out":"","err":"busy\n"}])"));
    // What ran before the failure stays in the model; a stopped batch is not rolled back.
    EXPECT_EQ(s.services[0].http, (ProxySetting{true, "127.0.0.1", 7890}));
    EXPECT_EQ(s.services[2].http, ProxySetting{});
    EXPECT_TRUE(s.faults.empty());

    // "** Error" output with status 0 is a failure too; a reading answers its lines.
    Fault error_output = fault(FaultAction::ErrorOutput);
    error_output.verb = "-getsecurewebproxy";
    s.faults.push_back(error_output);
    auto read = run_batch(
        s,
        {"-batch",
         R"([["-listallnetworkservices"],["-getwebproxy","Wi-Fi"],["-getsecurewebproxy","Wi-Fi"],["-getwebproxy","Wi-Fi"]])"});
    const json steps = json::parse(read.out);
    // Four commands give three answers: the failing one is still listed, the one after it is not.
    ASSERT_EQ(steps.size(), 3u) << read.out;
    EXPECT_EQ(steps[1]["out"],
              "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
    EXPECT_TRUE(steps[2]["out"].get<std::string>().starts_with("** Error: "));
    // The listing and the readings leave the model alone, and a fault that fires on one of them
    // does not count as a change either.
    EXPECT_FALSE(read.changed);

    // Replaces the whole list, so no earlier fault can answer in place of the hang.
    s.faults = {fault(FaultAction::Hang)};
    EXPECT_TRUE(run_batch(s, {"-batch", R"([["-getwebproxy","Wi-Fi"]])"}).hang);
    // Text that is not JSON, a value that is not an array, a command without a verb, and an
    // argument that is not text. The batch is refused as a whole, with no per-command array.
    for (const char* bad : {"not json", "{}", "[[]]", "[[\"-getwebproxy\", 1]]"}) {
        auto refused = run_batch(s, {"-batch", bad});
        EXPECT_EQ(refused.status, 4) << bad;
        EXPECT_TRUE(refused.out.starts_with("** Error")) << bad;
    }
    EXPECT_EQ(run_batch(s, {"-batch"}).status, 4);
}

TEST(NetworksetupState, ReadsBackWhatItWrites) {
    State s = two_services();
    s.services[0].http = ProxySetting{true, "127.0.0.1", 7890};
    s.services[0].auto_proxy = AutoProxy{true, "http://wpad/x.pac"};
    Fault hang = fault(FaultAction::Hang);
    hang.verb = "-getwebproxy";
    s.faults.push_back(hang);
    s.gnome_seen = gnome_values("manual", "", "127.0.0.1", 7890);
    // Goes through the text form and back, so a field that is written but not read, or the
    // reverse, shows up as a difference below.
    auto back = base::json_from_text<State>(state_text(s));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->services, s.services);
    ASSERT_EQ(back->faults.size(), 1u);
    EXPECT_EQ(back->faults[0].action, FaultAction::Hang);
    EXPECT_EQ(back->gnome_seen, s.gnome_seen);
}

TEST(NetworksetupGnome, FirstEnabledServiceDecidesTheGlobalMode) {
    State s = two_services();
    s.services[0].enabled = false;  // Ethernet is now the first enabled one
    s.services[2].auto_proxy = AutoProxy{true, "http://wpad/proxy.pac"};
    auto t = gnome::derive(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, "auto");
    EXPECT_EQ(t->autoconfig_url, "http://wpad/proxy.pac");

    // Manual wins over auto; a kind that is off shows no host, so GNOME does not use it.
    s.services[2].http = ProxySetting{true, "127.0.0.1", 7890};
    s.services[2].socks = ProxySetting{false, "10.0.0.2", 1080};
    // Both the automatic URL and the HTTP proxy are on now. Manual mode drops the URL from the
    // result, and SOCKS stays out although its address is still stored.
    t = gnome::derive(s);
    EXPECT_EQ(t->mode, "manual");
    EXPECT_FALSE(t->autoconfig_url);
    EXPECT_EQ(t->http, std::make_pair(std::string("127.0.0.1"), 7890));
    EXPECT_FALSE(t->socks);

    // A fresh service has neither a proxy nor an automatic URL switched on, which leaves the mode
    // at "none".
    s.services[2] = named("Ethernet");
    EXPECT_EQ(gnome::derive(s)->mode, "none");
}

TEST(NetworksetupGnome, ImportTakesHostsAsOnOnlyInManualMode) {
    State s = two_services();
    gnome::import_into(s, gnome_values("auto", "http://wpad/p.pac", "", 8080));
    // In auto mode the port is still taken over, 8080 here, but the kind stays off.
    EXPECT_EQ(s.services[0].http, (ProxySetting{false, "", 8080}));
    EXPECT_EQ(s.services[0].auto_proxy, (AutoProxy{true, "http://wpad/p.pac"}));
    gnome::import_into(s, gnome_values("manual", "", "proxy.corp", 3128));
    // The first import was checked on services[0] and this one on services[2], so the import has
    // to reach more than the first service.
    EXPECT_EQ(s.services[2].http, (ProxySetting{true, "proxy.corp", 3128}));
    EXPECT_EQ(s.services[2].socks, ProxySetting{});
    // The second import runs on the same State, so it must also switch off the automatic proxy
    // that the first one switched on.
    EXPECT_FALSE(s.services[2].auto_proxy.enabled);
}

}  // namespace
}  // namespace tolm::platform::networksetup
