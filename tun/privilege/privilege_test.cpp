// The helper's and the guard agent's registration against a service manager the test plays, and a launchctl
// stand-in that tells whether the agent's job is loaded.
#include "tun/privilege/privilege.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "base/fs.hpp"
#include "base/system_command.hpp"
#include "testing/temp_home.hpp"
#include "tun/identity/identity.hpp"
#include "tun/identity/identity_test_support.hpp"
#include "tun/privilege/agent.hpp"

namespace tolm::tun::privilege {
namespace {

using launchd::ServiceError;
using launchd::ServiceStatus;

// Plays the manager: the statuses to report in turn (the last one repeats) and the registration outcomes.
class FakeManager : public ServiceManagement {
  public:
    bool present = true;
    std::deque<ServiceStatus> statuses;
    std::deque<std::optional<ServiceError>> registrations;
    std::optional<ServiceError> unregistration;
    std::vector<std::string> calls;

    bool available() override { return present; }
    ServiceStatus status(bool, const std::string&) override {
        calls.push_back("status");
        ServiceStatus s = statuses.front();
        if (statuses.size() > 1)
            statuses.pop_front();
        return s;
    }
    std::optional<ServiceError> register_service(bool, const std::string& plist) override {
        calls.push_back("register " + plist);
        if (registrations.empty())
            return std::nullopt;
        auto r = registrations.front();
        registrations.pop_front();
        return r;
    }
    std::optional<ServiceError> unregister_service(bool, const std::string&) override {
        calls.push_back("unregister");
        return unregistration;
    }
};

std::shared_ptr<FakeManager> manager(std::deque<ServiceStatus> statuses) {
    identity::install_for_tests();
    auto m = std::make_shared<FakeManager>();
    m->statuses = std::move(statuses);
    return m;
}

const ServiceError kRefused{"SMAppServiceErrorDomain", 1, "Operation not permitted"};

TEST(HelperRegistration, EnsureRegisteredFollowsTheStatusAfterEachStep) {
    auto enabled = manager({ServiceStatus::Enabled});
    EXPECT_TRUE(SmAppService(enabled).ensure_registered());
    EXPECT_EQ(enabled->calls, std::vector<std::string>{"status"});

    auto approval = manager({ServiceStatus::RequiresApproval});
    auto denied = SmAppService(approval).ensure_registered();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "tun_denied");
    EXPECT_EQ(denied.error().message, "需要在「系统设置 › 登录项与扩展」里允许 Tolm 的后台助手");

    // A failed registration after which the status reads enabled is no failure.
    auto raced = manager({ServiceStatus::NotRegistered, ServiceStatus::Enabled});
    raced->registrations = {kRefused};
    EXPECT_TRUE(SmAppService(raced).ensure_registered());

    auto pending = manager({ServiceStatus::NotFound, ServiceStatus::RequiresApproval});
    auto waits = SmAppService(pending).ensure_registered();
    ASSERT_FALSE(waits);
    EXPECT_EQ(waits.error().code, "tun_denied");
    EXPECT_FALSE(waits.error().detail) << "a registration that went through leaves no detail";

    auto broken = manager({ServiceStatus::NotRegistered});
    broken->registrations = {kRefused};
    auto failed = SmAppService(broken).ensure_registered();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "helper_install_failed");
    EXPECT_EQ(failed.error().message, "安装后台助手失败");
    EXPECT_EQ(failed.error().detail, "Operation not permitted");

    auto stuck = manager({ServiceStatus::NotRegistered});
    auto still = SmAppService(stuck).ensure_registered();
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message, "后台助手安装后仍然不可用");
    EXPECT_EQ(still.error().detail, "注册后状态：not_registered");

    auto odd = manager({ServiceStatus::Unknown});
    EXPECT_EQ(SmAppService(odd).ensure_registered().error().message, "这台机器上的系统版本不支持后台助手");
    auto none = manager({ServiceStatus::Enabled});
    none->present = false;
    EXPECT_EQ(SmAppService(none).ensure_registered().error().detail, "SMAppService 需要 macOS 13 或更高");
    EXPECT_EQ(SmAppService(none).status(), HelperStatus::Unsupported);
    EXPECT_EQ(SmAppService(none).prepare(), HelperStatus::Unsupported);
}

TEST(HelperRegistration, RepairRegistersAgainAndReportsOnlyTheSecondFailure) {
    auto m = manager({ServiceStatus::Enabled, ServiceStatus::NotRegistered});
    m->registrations = {kRefused, ServiceError{"SMAppServiceErrorDomain", 2, "second"}};
    m->unregistration = kRefused;
    auto r = SmAppService(m).repair_registration();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "修复后台助手注册失败");
    EXPECT_EQ(r.error().detail, "second");
    EXPECT_EQ(m->calls, (std::vector<std::string>{"status", "register com.tolm.helper.plist", "unregister",
                                                  "register com.tolm.helper.plist", "status"}));
    auto fine = manager({ServiceStatus::Enabled});
    EXPECT_TRUE(SmAppService(fine).repair_registration());
}

TEST(HelperRegistration, UnregisterLeavesAnAbsentJobAloneAndForgivesNotFound) {
    auto never = manager({ServiceStatus::NotRegistered});
    EXPECT_TRUE(SmAppService(never).unregister());
    EXPECT_EQ(never->calls, std::vector<std::string>{"status"});

    auto gone = manager({ServiceStatus::Enabled});
    gone->unregistration =
        ServiceError{"SMAppServiceErrorDomain", 3, "JobNotFound: the job is not registered"};
    EXPECT_TRUE(SmAppService(gone).unregister());

    auto refused = manager({ServiceStatus::Enabled});
    refused->unregistration = kRefused;
    auto r = SmAppService(refused).unregister();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "移除后台助手失败");
    EXPECT_EQ(r.error().detail, "SMAppServiceErrorDomain:1: Operation not permitted");
}

TEST(HelperRegistration, PrepareRegistersOnceWhenNothingIsRegistered) {
    auto m = manager({ServiceStatus::NotRegistered, ServiceStatus::RequiresApproval});
    m->registrations = {kRefused};
    EXPECT_EQ(SmAppService(m).prepare(), HelperStatus::RequiresApproval);
    EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "register com.tolm.helper.plist"), 1);
}

TEST(HelperRegistration, AnEnabledDaemonIsKeptASecondAndForgottenOnEachRegistration) {
    auto fake = manager({ServiceStatus::RequiresApproval, ServiceStatus::Enabled, ServiceStatus::Enabled,
                         ServiceStatus::NotRegistered, ServiceStatus::Enabled});
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto kept = status_memory(fake, std::chrono::seconds(1), [&t] { return t; });
    // Waiting for approval is asked afresh: the approval counts at once.
    EXPECT_EQ(kept->status(false, "d.plist"), ServiceStatus::RequiresApproval);
    EXPECT_EQ(kept->status(false, "d.plist"), ServiceStatus::Enabled);
    t += std::chrono::milliseconds(999);
    EXPECT_EQ(kept->status(false, "d.plist"), ServiceStatus::Enabled);
    EXPECT_EQ(fake->calls.size(), 2u);
    t += std::chrono::milliseconds(1);
    EXPECT_EQ(kept->status(false, "d.plist"), ServiceStatus::Enabled);
    // A change through it is seen at once; an agent's status is never kept.
    EXPECT_FALSE(kept->unregister_service(false, "d.plist"));
    EXPECT_EQ(kept->status(false, "d.plist"), ServiceStatus::NotRegistered);
    EXPECT_EQ(kept->status(true, "a.plist"), ServiceStatus::Enabled);
    EXPECT_EQ(kept->status(true, "a.plist"), ServiceStatus::Enabled);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"status", "status", "status", "unregister", "status",
                                                     "status", "status"}));
}

TEST(HelperRegistration, KnowsWhereTheApplicationLies) {
    EXPECT_TRUE(runs_in_app_bundle("/opt/Tolm.app/Contents/MacOS/tolm"));
    EXPECT_TRUE(runs_in_app_bundle("/home/u/Downloads/Tolm.app/Contents/MacOS/tolm"));
    EXPECT_FALSE(runs_in_app_bundle("/home/u/build/src/bin/tolm/tolm"));
    EXPECT_TRUE(runs_in_app_bundle("/x/Tolm.app/tolm"));
    EXPECT_FALSE(app_location_hint("/opt/Tolm.app/Contents/MacOS/tolm"));
    EXPECT_EQ(app_location_hint("/home/u/Downloads/Tolm.app/Contents/MacOS/tolm"),
              "把 Tolm 拖到「应用程序」文件夹后，接管全部流量才能用");
}

// A launchctl whose "print gui/..." answers 0 once `loaded` exists in its folder; every call is counted.
class FakeLaunchctl {
  public:
    FakeLaunchctl() {
        const auto path = dir_.path() / "launchctl";
        std::ofstream(path) << "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/calls\"\n"
                               "[ -e \"$d/loaded\" ]\n";
        ::chmod(path.c_str(), 0755);
        base::set_system_command_path({dir_.path().string()});
    }
    ~FakeLaunchctl() { base::reset_system_command_path(); }
    void load() { std::ofstream(dir_.path() / "loaded") << ""; }
    std::size_t calls() const {
        auto text = base::read_file(dir_.path() / "calls").value_or("");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string first_call() const {
        auto text = base::read_file(dir_.path() / "calls").value_or("");
        return text.substr(0, text.find('\n'));
    }

  private:
    testing::TempDir dir_;
};

TEST(GuardAgent, ConfirmsTheJobIsLoadedWithOneRepair) {
    {
        FakeLaunchctl launchctl;
        auto approval = manager({ServiceStatus::RequiresApproval});
        EXPECT_EQ(agent::ensure_registered_loaded(*approval, "com.tolm.proxyguard.plist").value(),
                  HelperStatus::RequiresApproval);
        EXPECT_EQ(launchctl.calls(), 0u);
    }
    {
        FakeLaunchctl launchctl;
        launchctl.load();
        auto enabled = manager({ServiceStatus::Enabled});
        EXPECT_EQ(agent::ensure_registered_loaded(*enabled, "com.tolm.proxyguard.plist").value(),
                  HelperStatus::Enabled);
        EXPECT_EQ(launchctl.calls(), 1u);
        EXPECT_EQ(launchctl.first_call(), "print gui/" + std::to_string(::getuid()) + "/com.tolm.proxyguard");
    }
    FakeLaunchctl launchctl;
    auto never = manager({ServiceStatus::Enabled});
    auto r = agent::ensure_registered_loaded(*never, "com.tolm.proxyguard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "重新注册后 launchd 里仍然没有这个任务");
    EXPECT_EQ(launchctl.calls(), 20u);
    EXPECT_EQ(launchctl.first_call(), "print gui/" + std::to_string(::getuid()) + "/com.tolm.proxyguard")
        << "a name without .plist is the label as it stands";
    EXPECT_EQ(std::count(never->calls.begin(), never->calls.end(), "unregister"), 1);
    EXPECT_EQ(std::count(never->calls.begin(), never->calls.end(), "register com.tolm.proxyguard"), 0)
        << "enabled throughout: the repair's registration finds it registered";

    auto absent = manager({ServiceStatus::NotRegistered});
    EXPECT_TRUE(agent::unregister(*absent, "com.tolm.proxyguard.plist"));
    EXPECT_EQ(std::count(absent->calls.begin(), absent->calls.end(), "unregister"), 0);
}

}  // namespace
}  // namespace tolm::tun::privilege
