// The helper updater against a backend, a helper file check, an administrator prompt and a clock the test
// plays; and the build identities and the prompt's script.
#include "tun/helper_update/updater.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tun/backend/backend_test_support.hpp"
#include "tun/helper_update/identity_check.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper_update {
namespace {

using namespace std::chrono_literals;
using backend::TunError;
using backend::TunErrorCode;
using backend::TunSnapshot;
using backend::test::FakeClock;

class FakeBackend : public backend::TunBackend {
  public:
    std::optional<TunError> available_error;
    std::deque<base::Result<TunSnapshot, TunError>> statuses;
    std::deque<base::Result<void, TunError>> restarts;
    bool lease_ok = true;
    int restart_calls = 0;
    int leases = 0;

    base::Result<privilege::HelperStatus, TunError> availability() override {
        return privilege::HelperStatus::Enabled;
    }
    base::Result<privilege::HelperStatus, TunError> ensure_available() override {
        if (available_error)
            return base::err(*available_error);
        return privilege::HelperStatus::Enabled;
    }
    base::Result<backend::StartReply, TunError> start(const std::vector<std::uint8_t>&) override {
        return base::err(TunError::make(TunErrorCode::Internal, "x"));
    }
    base::Result<void, TunError> stop() override { return {}; }
    base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds) override { return {}; }
    base::Result<void, TunError> flush_dns() override { return {}; }
    base::Result<void, TunError> restore_dns() override { return {}; }
    base::Result<TunSnapshot, TunError> status() override {
        auto s = statuses.front();
        if (statuses.size() > 1)
            statuses.pop_front();
        return s;
    }
    base::Result<void, TunError> restart() override {
        ++restart_calls;
        auto r = restarts.front();
        if (restarts.size() > 1)
            restarts.pop_front();
        return r;
    }
    base::Result<backend::Lease, TunError> acquire_lease() override {
        ++leases;
        if (!lease_ok)
            return base::err(TunError::make(TunErrorCode::Timeout, "no lease"));
        return backend::Lease{};
    }
};

TunSnapshot helper_with(std::optional<std::string> build) {
    TunSnapshot s;
    s.helper_pid = 77;
    s.helper_build = std::move(build);
    return s;
}

const TunError kOld =
    TunError::make(TunErrorCode::BadRequest, "未知方法：restart").with_detail({{"wire_code", "bad_request"}});

struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    int prompts = 0;
    bool prompt_answer = false;
    std::shared_ptr<HelperUpdater> updater;
    explicit Rig(bool bundled = true, std::optional<std::string> expected = std::string("ABC")) {
        HelperUpdater::Seams seams;
        seams.admin_restart = [this] {
            ++prompts;
            return prompt_answer;
        };
        seams.helper_path = [] { return std::filesystem::path("/opt/Tolm.app/Contents/MacOS/tolm-helper"); };
        seams.file_build =
            [expected](const std::filesystem::path&) -> base::Result<std::string, std::string> {
            if (expected)
                return *expected;
            return base::err(std::string("没有可执行权限"));
        };
        seams.clock = clock;
        seams.in_app_bundle = bundled;
        updater = std::make_shared<HelperUpdater>(backend, seams);
    }
};

TEST(HelperUpdaterInfo, ComparesBuildsAndTellsWhatItCannotKnow) {
    Rig rig;
    rig.backend->statuses = {helper_with(std::string(" abc "))};
    EXPECT_EQ(rig.updater->info().state, HelperState::Running);
    TunSnapshot no_pid;
    rig.backend->statuses = {no_pid};
    auto stale = rig.updater->info();
    EXPECT_EQ(stale.state, HelperState::Stale) << "a helper whose pid is unknown is not taken for current";
    EXPECT_TRUE(stale.stale);
    Rig invalid(true, std::nullopt);
    auto bad = invalid.updater->info();
    EXPECT_EQ(bad.state, HelperState::FileInvalid);
    EXPECT_TRUE(bad.needs_admin_restart);
    EXPECT_EQ(bad.expected_build, "");
    EXPECT_TRUE(cdhash_eq("ABCD ", "abcd"));
    EXPECT_FALSE(cdhash_eq("", ""));
}

TEST(HelperUpdaterConnect, RefusesUnbundledAndLeaselessRuns) {
    Rig unbundled(false);
    auto refused = unbundled.updater->ensure_current_for_connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "dev_unbundled");
    Rig leaseless;
    leaseless.backend->statuses = {helper_with(std::string("abc"))};
    leaseless.backend->lease_ok = false;
    EXPECT_EQ(leaseless.updater->ensure_current_for_connect().error().reason, "helper_lease_unavailable");
    Rig denied;
    denied.backend->available_error = TunError::make(TunErrorCode::TunDenied, "需要允许");
    EXPECT_EQ(denied.updater->ensure_current_for_connect().error().reason, "tun_denied");
    Rig fine;
    fine.backend->statuses = {helper_with(std::string("abc"))};
    EXPECT_TRUE(fine.updater->ensure_current_for_connect());
    EXPECT_TRUE(fine.updater->has_presence());
}

TEST(HelperUpdaterRestart, AnOldHelperPromptsOnceUntilTheUserAsksAgain) {
    Rig rig;
    rig.backend->statuses = {helper_with(std::string("old"))};
    rig.backend->restarts = {base::err(kOld)};
    rig.updater->check_and_upgrade();
    EXPECT_EQ(rig.prompts, 0) << "the background check never prompts";
    EXPECT_TRUE(rig.updater->info().needs_admin_restart);
    auto first = rig.updater->ensure_current_for_connect();
    ASSERT_FALSE(first);
    EXPECT_EQ(rig.prompts, 1);
    EXPECT_EQ(first.error().reason, "helper_admin_cancelled");
    EXPECT_EQ(first.error().message, "这次没有授权换新后台组件，可以再试一次。代理模式与直连仍可用。");
    EXPECT_EQ(rig.updater->ensure_current_for_connect().error().reason, "helper_admin_cancelled");
    EXPECT_EQ(rig.prompts, 1) << "no second prompt";
    rig.prompt_answer = true;
    rig.backend->statuses = {helper_with(std::string("old")), helper_with(std::string("abc"))};
    auto report = rig.updater->restart_from_user();
    EXPECT_EQ(rig.prompts, 2);
    EXPECT_TRUE(report.ok);
    EXPECT_TRUE(report.restarted);
}

TEST(HelperUpdaterRestart, ARestartThatNeverComesUpAndABusyHelper) {
    Rig rig;
    rig.backend->statuses = {helper_with(std::string("old"))};
    rig.backend->restarts = {base::Result<void, TunError>{}};
    auto refused = rig.updater->ensure_current_for_connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "helper_start_failed");
    EXPECT_EQ(refused.error().message,
              "后台组件换新后没有启动起来，暂时不能接管全部流量。代理模式与直连仍可用。");
    rig.backend->statuses = {base::err(TunError::make(TunErrorCode::HelperMissing, "gone"))};
    auto after = rig.updater->info();
    EXPECT_EQ(after.state, HelperState::StartFailed);
    EXPECT_TRUE(after.needs_admin_restart);

    Rig busy;
    busy.backend->statuses = {helper_with(std::string("old"))};
    busy.backend->restarts = {base::err(TunError::make(TunErrorCode::TunStartFailed, "正在启动")
                                            .with_detail({{"wire_code", "precondition_failed"}}))};
    EXPECT_EQ(busy.updater->ensure_current_for_connect().error().reason, "helper_busy");
}

TEST(HelperUpdaterPrompt, TheScriptQuotesThePrompt) {
    identity::Identity id;
    id.mach_service = "com.tolm.helper";
    (void)tun::install(id);
    const std::string script = admin_restart_script();
    EXPECT_EQ(
        script.rfind(
            "do shell script \"/bin/launchctl kickstart -k system/com.tolm.helper\" with prompt \"Tolm ", 0),
        0u);
    EXPECT_TRUE(script.ends_with("\" with administrator privileges")) << script;
}

}  // namespace
}  // namespace tolm::tun::helper_update
