/*
 * Pins the codes, details and message texts of the TUN errors, and the words that describe how
 * ready the macOS helper is. The inputs are plain values built by hand, so no helper, tunnel or
 * network takes part. The error tests unwrap an Error through service() and compare the
 * ServiceError inside. The readiness test covers both steps, from helper information to a word and
 * from a word to a blocking reason.
 */
#include "src/services/connection/tun_errors.hpp"

#include <gtest/gtest.h>

#include "src/services/connection/helper.hpp"

namespace tolm::services {
namespace {

using tun::TunError;
using tun::TunErrorCode;

// Each case holds one TunError with its complete details object and launch code, so an added or
// renamed detail key fails the comparison. The cases cover a code sent by the helper, codes raised
// locally, a details string that overrides the local code, and a number there that does not.
TEST(TunErrors, DetailsTellPermissionFromTunnelAndCarryTheCodes) {
    struct Case {
        TunError error;
        nlohmann::json details;
        const char* launch_code;
    };
    const Case cases[] = {
        {{TunErrorCode::ConfigInvalid, "bad", std::nullopt},
         {{"reason", "tun_start_failed"},
          {"permission_problem", false},
          {"wire_code", "config_invalid"},
          {"local_code", nullptr},
          {"detail", nullptr}},
         "tun_start_failed"},
        {{TunErrorCode::Timeout, "slow", std::nullopt},
         {{"reason", "tun_start_failed"},
          {"permission_problem", false},
          {"wire_code", nullptr},
          {"local_code", "timeout"},
          {"detail", nullptr}},
         "tun_start_failed"},
        {{TunErrorCode::Timeout, "slow", nlohmann::json{{"local_code", "xpc_timeout"}}},
         {{"reason", "tun_start_failed"},
          {"permission_problem", false},
          {"wire_code", nullptr},
          {"local_code", "xpc_timeout"},
          {"detail", {{"local_code", "xpc_timeout"}}}},
         "tun_start_failed"},
        {{TunErrorCode::UnsupportedPlatform, "no", std::nullopt},
         {{"reason", "unsupported_platform"},
          {"permission_problem", false},
          {"wire_code", nullptr},
          {"local_code", nullptr},
          {"detail", nullptr}},
         "helper_missing"},
        {{TunErrorCode::HelperUnavailable, "gone", nlohmann::json{{"local_code", 5}}},
         {{"reason", "helper_missing"},
          {"permission_problem", true},
          {"wire_code", nullptr},
          {"local_code", "helper_unavailable"},
          {"detail", {{"local_code", 5}}}},
         "helper_missing"},
        {{TunErrorCode::PeerUnverified, "who", std::nullopt},
         {{"reason", "helper_missing"},
          {"permission_problem", false},
          {"wire_code", nullptr},
          {"local_code", "peer_unverified"},
          {"detail", nullptr}},
         "tun_start_failed"},
        {{TunErrorCode::TunDenied, "denied", std::nullopt},
         {{"reason", "tun_denied"},
          {"permission_problem", true},
          {"wire_code", nullptr},
          {"local_code", nullptr},
          {"detail", nullptr}},
         "tun_denied"},
    };
    // display() is streamed into the failure output to tell which case broke, as the loop itself
    // gives no name.
    for (const auto& c : cases) {
        EXPECT_EQ(tun_error_details(c.error), c.details) << c.error.display();
        const Error launch = tun_launch_error(c.error);
        const ServiceError* s = launch.service();
        // ASSERT ends the test here, because the next lines dereference the pointer.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->code, c.launch_code) << c.error.display();
        EXPECT_EQ(s->message, c.error.message);
    }
}

TEST(TunErrors, TakeoverIncompleteSaysWhatTheRollbackDid) {
    // The ServiceError is copied within the same expression, while the temporary Error it comes
    // from is still alive.
    auto clean = *takeover_incomplete_error({}, std::nullopt, false, std::nullopt).service();
    EXPECT_EQ(clean.code, "tun_start_failed");
    EXPECT_EQ(clean.message, "TUN 接管路由没有完整生效，已自动停止并清理路由，DNS 缓存已刷新");
    EXPECT_EQ(clean.details->at("detail"), (nlohmann::json{{"reason", "takeover_incomplete"},
                                                           {"missing", nlohmann::json::array()},
                                                           {"stopped", true},
                                                           {"residual_routes", false},
                                                           {"dns_flushed", true}}));

    // Stop succeeded, routes remained and the flush failed: the text carries both warnings and
    // ends with the two ranges joined by "、". The text "flush failed" itself goes to the log, not
    // into the message.
    auto missing =
        *takeover_incomplete_error({"64.0.0.0/2", "128.0.0.0/1"}, std::nullopt, true, "flush failed")
             .service();
    EXPECT_EQ(
        missing.message,
        "TUN 接管路由没有完整生效，已自动停止。未能确认接管路由已清除，请到设置里执行「强制重置网络」。DNS "
        "缓存未能刷新，若仍无法上网请重启系统（未覆盖：64.0.0.0/2、128.0.0.0/1）");

    // A failed stop wins over the residual routes in the message; both stay in the details.
    auto stuck = *takeover_incomplete_error({}, TunError{TunErrorCode::Internal, "x", std::nullopt}, true,
                                            std::nullopt)
                      .service();
    // Matching fragments rather than the full sentence checks which of the two exclusive branches
    // wrote the text.
    EXPECT_NE(stuck.message.find("停止未成功"), std::string::npos);
    EXPECT_EQ(stuck.message.find("未能确认"), std::string::npos);
    EXPECT_EQ(stuck.details->at("detail").at("stopped"), false);
    EXPECT_EQ(stuck.details->at("detail").at("residual_routes"), true);

    // The name is placed in the message unchanged, and the inner detail holds nothing but the
    // reason.
    auto unresolved = *node_unresolved_error("东京").service();
    EXPECT_EQ(unresolved.message, "节点「东京」的服务器域名解析失败，请检查网络或换一个节点");
    EXPECT_EQ(unresolved.details->at("detail"), (nlohmann::json{{"reason", "node_server_unresolved"}}));
}

// The cases fix the precedence between conflicting readings, since a helper can be registered,
// running and stale at once.
TEST(HelperReadiness, WordsAndBlockingReasons) {
    using tun::HelperState;
    using tun::HelperStatus;
    // Both flags default to false, so a case names them only where they matter; the fourth
    // argument needs the third spelled out.
    auto info = [](HelperStatus r, HelperState s, bool stale = false, bool admin = false) {
        tun::HelperInfo i;
        i.registration = r;
        i.state = s;
        i.stale = stale;
        i.needs_admin_restart = admin;
        return i;
    };
    // A false first argument decides alone: even an enabled, running helper gives "unsupported".
    EXPECT_EQ(macos_helper_readiness(false, info(HelperStatus::Enabled, HelperState::Running)),
              "unsupported");
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::Unsupported, HelperState::FileInvalid)),
              "unsupported");
    // An invalid file outranks a pending approval, so the answer is "reinstall" and not
    // "approval".
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::RequiresApproval, HelperState::FileInvalid)),
              "reinstall");
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::Enabled, HelperState::Running)), "none");
    // Enabled and running is not enough for "none": a stale helper, or one that needs an
    // administrator restart, gives "restart".
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::Enabled, HelperState::Running, true)),
              "restart");
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::Enabled, HelperState::Running, false, true)),
              "restart");
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::Enabled, HelperState::NotRunning)), "restart");
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::NotFound, HelperState::NotRunning)),
              "unregistered");
    // The registration outranks the state here: a running helper that still requires approval
    // gives "approval".
    EXPECT_EQ(macos_helper_readiness(true, info(HelperStatus::RequiresApproval, HelperState::Running)),
              "approval");

    EXPECT_EQ(helper_blocking_reason("approval")->first, "helper_requires_approval");
    EXPECT_EQ(helper_blocking_reason("reinstall")->first, "helper_requires_reinstall");
    EXPECT_EQ(helper_blocking_reason("unregistered")->first, "helper_registration_failed");
    // These words yield no blocking reason. "restart" is among them, so a helper that needs a
    // restart is not reported as a blocker by this function.
    for (const char* word : {"none", "restart", "unsupported"})
        EXPECT_FALSE(helper_blocking_reason(word)) << word;
}

}  // namespace
}  // namespace tolm::services
