#include "src/proxy/controller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "src/proxy/controller_test_support.hpp"

namespace tolm::proxy {
namespace {

namespace lease = proxy_shared::lease;
using namespace std::chrono_literals;
using test::Home;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

nlohmann::json local(std::uint16_t port) {
    return {{"enabled", true}, {"server", "127.0.0.1"}, {"port", port}};
}

class ControllerOnStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        // The user's own settings: a web proxy and an old, switched-off SOCKS address on Ethernet, and an
        // automatic proxy on Wi-Fi (which the controller never touches).
        standin.run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
        standin.run({"-setsocksfirewallproxy", "Ethernet", "10.0.0.3", "1080"});
        standin.run({"-setsocksfirewallproxystate", "Ethernet", "off"});
        standin.run({"-setautoproxyurl", "Wi-Fi", "http://wpad/proxy.pac"});
    }
    nlohmann::json services() const { return standin.state().at("services"); }

    Home home;
    testing::NetworksetupStandin standin{{"Wi-Fi", "Ethernet", "Thunderbolt Bridge"}};
    std::unique_ptr<ProxyController> controller = home.controller();
};

TEST_F(ControllerOnStandin, EnableSetsEveryServiceAndDisableGivesBackExactlyWhatWasThere) {
    const auto before = services();
    ASSERT_TRUE(controller->enable(7890));
    for (const char* service : {"Wi-Fi", "Ethernet", "Thunderbolt Bridge"}) {
        for (const char* kind : {"http", "https", "socks"})
            EXPECT_EQ(standin.setting(service, kind), local(7890)) << service << " " << kind;
    }
    auto backup = controller->store().load().value();
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->applied, (Endpoint{"127.0.0.1", 7890}));
    EXPECT_EQ(controller->platform().original_endpoint(backup->payload), "10.0.0.2:3128");
    auto written = lease::read_lease(home.file(lease::kLeaseFile)).value();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->endpoint, "127.0.0.1:7890");
    EXPECT_EQ(written->payload, backup->payload);
    EXPECT_EQ(mode_of(home.file(lease::kLeaseFile)), 0600u);
    EXPECT_EQ(mode_of(home.file(lease::kLeaseLockFile)), 0600u);

    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), before);
    EXPECT_EQ(controller->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
}

TEST_F(ControllerOnStandin, ALaterEnableKeepsTheFirstSnapshotAndMovesTheEndpoint) {
    const auto before = services();
    ASSERT_TRUE(controller->enable(7890));
    const auto first_payload = controller->store().load().value()->payload;
    const auto first_id = lease::read_lease(home.file(lease::kLeaseFile)).value()->lease_id;
    ASSERT_TRUE(controller->enable(7891));
    auto backup = controller->store().load().value();
    EXPECT_EQ(backup->payload, first_payload);
    EXPECT_EQ(backup->applied.port, 7891);
    auto second = lease::read_lease(home.file(lease::kLeaseFile)).value();
    EXPECT_NE(second->lease_id, first_id);
    EXPECT_EQ(second->endpoint, "127.0.0.1:7891");
    EXPECT_EQ(controller->current_now(), "127.0.0.1:7891");
    EXPECT_EQ(controller->endpoint_in_use({"127.0.0.1", 7891}).value().size(), 9u);
    EXPECT_TRUE(controller->endpoint_in_use({"127.0.0.1", 7890}).value().empty());
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), before);
}

TEST_F(ControllerOnStandin, EnableWaitsAboutThreeSecondsForALockHeldElsewhereThenGivesUp) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    auto holder =
        base::Child::spawn("flock", {"-x", home.file(lease::kLeaseLockFile).string(), "sleep", "60"}, o);
    ASSERT_TRUE(holder);
    while (lease::FileLock::try_exclusive(home.file(lease::kLeaseLockFile)).value())
        std::this_thread::sleep_for(10ms);
    const auto before = services();

    const auto start = std::chrono::steady_clock::now();
    auto r = controller->enable(7890);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "proxy error: 代理看门狗仍在还原上次的系统代理，请稍后重试");
    EXPECT_STREQ(r.error().code(), "INTERNAL");
    EXPECT_GE(waited, 3s);
    std::cout << "lock wait before giving up: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    // The backup is saved; nothing was applied and no lease written.
    EXPECT_TRUE(controller->store().load().value());
    EXPECT_EQ(services(), before);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
    holder->kill_group();
}

TEST_F(ControllerOnStandin, DisableIsRefusedWhileAServiceStillUsesTheEndpoint) {
    standin.run({"-setnetworkserviceenabled", "Thunderbolt Bridge", "off"});
    ASSERT_TRUE(controller->enable(7890));
    // A service the snapshot does not know comes up and is pointed at the endpoint too.
    standin.run({"-setnetworkserviceenabled", "Thunderbolt Bridge", "on"});
    ASSERT_TRUE(controller->enable(7890));
    auto refused = controller->disable();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "proxy error: 127.0.0.1:7890 仍被网络服务使用");
    EXPECT_TRUE(controller->store().load().value());
    EXPECT_TRUE(fs::exists(home.file(lease::kLeaseFile)));
    EXPECT_EQ(controller->endpoint_in_use({"127.0.0.1", 7890}).value().size(), 3u);

    for (const char* verb : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"})
        standin.run({verb, "Thunderbolt Bridge", "off"});
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(controller->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
}

TEST_F(ControllerOnStandin, DisableWithNothingStoredRemovesALeftoverLease) {
    ASSERT_TRUE(
        lease::write_lease(home.file(lease::kLeaseFile), lease::ProxyLease::create("linux", "x:1", {})));
    ASSERT_TRUE(controller->disable());
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
}

TEST_F(ControllerOnStandin, ALeaseThatCannotBeWrittenOnlyCostsTheCrashRepair) {
    base::log::ScopedCapture logs;
    fs::create_directories(home.file(lease::kLeaseFile) / "in-the-way");
    ASSERT_TRUE(controller->enable(7890));
    EXPECT_EQ(controller->current_now(), "127.0.0.1:7890");
    EXPECT_TRUE(logs.contains("写代理租约失败，崩溃后只能等下次启动恢复："));
}

TEST_F(ControllerOnStandin, WithoutADataDirectoryOnlyTheStoreIsUsed) {
    auto bare = home.controller(std::make_shared<MacProxy>(), false);
    const auto before = services();
    ASSERT_TRUE(bare->enable(7890));
    EXPECT_EQ(bare->applied_endpoint().value(), (Endpoint{"127.0.0.1", 7890}));
    ASSERT_TRUE(bare->disable());
    EXPECT_EQ(services(), before);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseLockFile)));
}

TEST_F(ControllerOnStandin, ApplyFailureLeavesBackupLeaseAndLockForTheRollBack) {
    standin.add_fault(
        {{"nth_service", 2}, {"verb", "-setsecurewebproxy"}, {"action", "error_output"}, {"times", 1}});
    const auto before = services();
    auto r = controller->enable(7890);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "proxy error: networksetup -setsecurewebproxy failed: ** Error: The operation couldn't be "
              "completed.");
    EXPECT_TRUE(fs::exists(home.file(lease::kLeaseFile)));
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), before);
}

// Every kind of one service pointed at the endpoint, as the application's apply leaves it.
void point_at(testing::NetworksetupStandin& standin, const std::string& service, const std::string& server,
              std::uint16_t port) {
    for (const char* verb : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
        standin.run({verb, service, server, std::to_string(port)});
}

// A run that ended before it gave the proxy back left Wi-Fi on 127.0.0.1:7890; the user has a proxy of
// their own on another local port. Answers the services as they are once the leftover is gone.
nlohmann::json leftover_on_wifi(testing::NetworksetupStandin& standin) {
    point_at(standin, "Wi-Fi", "127.0.0.1", 7890);
    standin.run({"-setwebproxy", "Thunderbolt Bridge", "127.0.0.1", "8118"});
    nlohmann::json expected = standin.state().at("services");
    const nlohmann::json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
    for (auto& service : expected) {
        if (service["name"] == "Wi-Fi")
            service["http"] = service["https"] = service["socks"] = off;
    }
    return expected;
}

TEST_F(ControllerOnStandin, TheApplicationsOwnEndpointIsNeverKeptForTheUsersSetting) {
    // The leftover is on a port the application had used (the enable and disable before made it one); the
    // user's Ethernet settings and their own local proxy stay theirs.
    ASSERT_TRUE(controller->enable(7890));
    ASSERT_TRUE(controller->disable());
    const auto expected = leftover_on_wifi(standin);

    // Connected on another port: the saved settings read Wi-Fi as no proxy.
    ASSERT_TRUE(controller->enable(7891));
    const auto payload = controller->store().load().value()->payload;
    EXPECT_EQ(controller->platform().forget_endpoints(payload, {"127.0.0.1:7890"}), payload);
    const auto saved = proxy_shared::macos_wire::payload_from_json(payload).value();
    for (const auto& state : saved.services) {
        if (state.service == "Wi-Fi")
            EXPECT_EQ(state.http, proxy_shared::macos_wire::Setting{});
        if (state.service == "Thunderbolt Bridge")
            EXPECT_EQ(state.http.port, 8118);
    }
    EXPECT_EQ(lease::read_lease(home.file(lease::kLeaseFile)).value()->payload, payload);
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), expected);
    EXPECT_EQ(controller->own_endpoints(), (std::vector<std::string>{"127.0.0.1:7890", "127.0.0.1:7891"}));

    // A fresh home knows no port yet; the one being applied is the application's all the same.
    Home fresh;
    auto first = fresh.controller();
    point_at(standin, "Wi-Fi", "127.0.0.1", 7890);
    ASSERT_TRUE(first->enable(7890));
    ASSERT_TRUE(first->disable());
    EXPECT_EQ(services(), expected);
}

TEST_F(ControllerOnStandin, ABackupThatHoldsTheOwnEndpointIsGivenBackAsNoProxy) {
    // An earlier version kept what the desktop held, its own endpoint included, as the user's settings.
    const auto before = services();
    point_at(standin, "Wi-Fi", "127.0.0.1", 7890);
    const auto polluted = controller->platform().capture().value();
    ASSERT_TRUE(controller->store().save(ProxyBackup::create("linux", {"127.0.0.1", 7890}, polluted)));

    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), before);
    EXPECT_EQ(controller->store().load().value(), std::nullopt);

    // Found by an enable, it is saved again without it.
    point_at(standin, "Wi-Fi", "127.0.0.1", 7890);
    ASSERT_TRUE(controller->store().save(ProxyBackup::create("linux", {"127.0.0.1", 7890}, polluted)));
    ASSERT_TRUE(controller->enable(7890));
    EXPECT_EQ(controller->store().load().value()->payload,
              controller->platform().forget_endpoints(polluted, {"127.0.0.1:7890"}));
    ASSERT_TRUE(controller->disable());
    EXPECT_EQ(services(), before);
}

TEST_F(ControllerOnStandin, ClearLeftoversTouchesOnlyTheApplicationsOwnEndpoints) {
    ASSERT_TRUE(controller->enable(7890));
    ASSERT_TRUE(controller->disable());
    EXPECT_TRUE(controller->clear_leftovers().value().empty());

    const auto expected = leftover_on_wifi(standin);
    EXPECT_EQ(controller->clear_leftovers().value(), std::vector<std::string>{"127.0.0.1:7890"});
    EXPECT_EQ(services(), expected);

    // A service that takes the endpoint again at once is reported.
    point_at(standin, "Wi-Fi", "127.0.0.1", 7890);
    standin.add_fault({{"verb", "-setwebproxy"}, {"service", "Wi-Fi"}, {"action", "fail"}, {"times", 1}});
    EXPECT_FALSE(controller->clear_leftovers());
}

// The networksetup stand-in, with a hook run at the start of every apply.
class HeldApply final : public MacProxy {
  public:
    std::function<void()> before_apply;
    ProxyResult<void> apply(std::uint16_t port) override {
        if (auto hook = std::exchange(before_apply, nullptr))
            hook();
        return MacProxy::apply(port);
    }
};

TEST_F(ControllerOnStandin, ADisableThatComesDuringAnEnableWaitsForIt) {
    // The order that once lost the user's settings: the disable lands after the enable saved them and before
    // it applied, restores and forgets them, and the apply then leaves every service on the dead port.
    auto held = std::make_shared<HeldApply>();
    auto racing = home.controller(held);
    const auto before = services();
    std::atomic<bool> disabled{false};
    std::jthread disabling;
    held->before_apply = [&] {
        disabling = std::jthread([&] {
            EXPECT_TRUE(racing->disable());
            disabled = true;
        });
        // Given the chance to land first; it may not, whose outcome is the same.
        for (auto deadline = std::chrono::steady_clock::now() + 1s;
             !disabled && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
    };
    ASSERT_TRUE(racing->enable(7890));
    disabling.join();
    EXPECT_EQ(services(), before);
    EXPECT_EQ(racing->store().load().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.file(lease::kLeaseFile)));

    // enable_unless asks its question once no disable can come between: a true answer changes nothing.
    EXPECT_EQ(racing->enable_unless(7890, [] { return true; }).value(), false);
    EXPECT_EQ(services(), before);
    EXPECT_EQ(racing->store().load().value(), std::nullopt);
}

}  // namespace
}  // namespace tolm::proxy
