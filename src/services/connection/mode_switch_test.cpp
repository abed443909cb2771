// The capture-mode switch over a real store: proxy mode runs the stand-in core with ss-server as the node,
// TUN mode the scripted helper.
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/status.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::service_error_of;
using test::World;

class CaptureMode : public ::testing::Test {
  protected:
    void SetUp() override {
        w->add_profile("p", "system_proxy", "proxy_all", true);
        w->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
        auto conn = w->db->conn();
        store::configs::ConfigPatch patch;
        patch.listen_port = std::optional<std::uint16_t>(17890);
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }

    std::string running_mode() { return w->services->runtime_status().value().value("mode", ""); }

    // A world of its own with the profile connected in `mode`.
    void connected_anew_in(const char* mode) {
        w.reset();
        w = std::make_unique<World>();
        SetUp();
        ASSERT_TRUE(w->services->config_set_mode("p", mode, false));
        ASSERT_TRUE(w->services->runtime_start("p"));
        ASSERT_EQ(running_mode(), mode);
    }

    // Neither a tunnel nor the proxy core runs, and the status says so.
    void expect_nothing_running() {
        EXPECT_FALSE(w->tun->running);
        EXPECT_EQ(runtime::to_string(runtime::status(w->manager).state), "idle");
        EXPECT_EQ(w->services->runtime_status().value()["state"], "idle");
    }

    testing::SsServer node;
    std::unique_ptr<World> w = std::make_unique<World>();
};

TEST_F(CaptureMode, AProfileThatIsNotConnectedIsOnlyStored) {
    w->tun->helper_info.registration = tun::HelperStatus::NotRegistered;  // not consulted on this path
    auto switched = w->services->config_set_mode(std::nullopt, "tun", false).value();
    EXPECT_EQ(switched, (json{{"changed", true},
                              {"config_id", "p"},
                              {"confirmation", "not_needed"},
                              {"connected", false},
                              {"mode", "tun"},
                              {"previous_mode", "system_proxy"},
                              {"restored", true}}));
    EXPECT_EQ(w->tun->prepares, 0);
    EXPECT_EQ(w->profile("p").connection_mode, "tun");
    EXPECT_EQ(w->profile("p").listen_port, std::nullopt);
    ASSERT_EQ(w->ui->named("config-changed").size(), 1u);

    auto same = w->services->config_set_mode("p", "tun", false).value();
    EXPECT_EQ(same["changed"], false);
    EXPECT_EQ(w->ui->named("config-changed").size(), 1u);
    EXPECT_EQ(service_error_of(w->services->config_set_mode("p", "TUN", true)).details->at("reason"),
              "invalid_connect_mode");
}

TEST_F(CaptureMode, TheConnectedProfileSwitchesOnlyWithConsentAndAReadyHelper) {
    ASSERT_TRUE(w->services->runtime_start("p"));
    const auto events = w->ui->named("config-changed").size();  // the connect's own
    auto e = service_error_of(w->services->config_set_mode("p", "tun", false));
    EXPECT_EQ(e.details, (json{{"config_id", "p"},
                               {"mode", "tun"},
                               {"previous_mode", "system_proxy"},
                               {"reason", "confirmation_required"},
                               {"will_disconnect", true}}));
    w->tun->helper_info.registration = tun::HelperStatus::RequiresApproval;
    e = service_error_of(w->services->config_set_mode("p", "tun", true));
    EXPECT_EQ(e.details->at("reason"), "helper_requires_approval");
    EXPECT_EQ(e.details->at("readiness"), "approval");
    EXPECT_EQ(w->tun->prepares, 1);
    EXPECT_EQ(running_mode(), "system_proxy");
    EXPECT_EQ(w->profile("p").connection_mode, "system_proxy");
    EXPECT_EQ(w->ui->named("config-changed").size(), events);

    // A second switch of the same profile while the first one starts TUN mode is refused at once.
    w->tun->helper_info.registration = tun::HelperStatus::Enabled;
    JsonResult second;
    w->tun->during_launch = [&] { second = w->services->config_set_mode("p", "system_proxy", true); };
    auto switched = w->services->config_set_mode("p", "tun", true);
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ((*switched)["confirmation"], "accepted");
    EXPECT_EQ((*switched)["connected"], true);
    EXPECT_EQ(running_mode(), "tun");
    EXPECT_EQ(w->profile("p").connection_mode, "tun");
    EXPECT_EQ(w->profile("p").listen_port, std::nullopt);
    const ServiceError busy = service_error_of(second);
    EXPECT_EQ(busy.code, "CONFLICT");
    EXPECT_TRUE(busy.retryable);
    EXPECT_EQ(busy.details->at("reason"), "switch_in_progress");
    EXPECT_EQ(w->ui->named("config-changed").back()["change"], "updated");
    EXPECT_EQ(w->ui->named("config-changed").back()["config"]["connect_mode"], "tun");
}

// Pressed while a Connect has read the profile but shows nothing of it yet (no core starting, no launch): the
// switch waits for the connect and then switches the connection it made, or is refused and stores nothing.
// Either way the stored mode is the mode the connection runs in.
TEST_F(CaptureMode, ASwitchDuringTheStartOfAConnectWaitsForIt) {
    const struct {
        const char* name;
        tun::HelperStatus helper;
        const char* mode;
    } cases[] = {
        {"the helper is ready", tun::HelperStatus::Enabled, "tun"},
        {"the helper awaits approval", tun::HelperStatus::RequiresApproval, "system_proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();  // a world of its own for each case: the connect must store its first node
        w = std::make_unique<World>();
        SetUp();
        w->tun->helper_info.registration = c.helper;
        JsonResult switched;
        std::jthread switcher;
        // The connect stores the node it starts on before it starts the core: the moment to press.
        w->ui->set_hook([&](const std::string& name, const json& payload) {
            if (name != "config-changed" || switcher.joinable())
                return;
            EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle) << payload.dump();
            switcher = std::jthread([&] { switched = w->services->config_set_mode("p", "tun", true); });
            EXPECT_TRUE(World::eventually([&] { return w->services->mode_switches().contains("p"); }));
        });
        auto connected = w->services->runtime_start("p");
        ASSERT_TRUE(switcher.joinable()) << "the connect stored no node";
        switcher.join();
        w->ui->set_hook(nullptr);
        ASSERT_TRUE(connected) << connected.error().display();

        EXPECT_EQ(running_mode(), c.mode);
        EXPECT_EQ(w->profile("p").connection_mode, c.mode);
        if (std::string(c.mode) == "tun") {
            ASSERT_TRUE(switched) << switched.error().display();
            EXPECT_EQ((*switched)["connected"], true);
            EXPECT_EQ((*switched)["changed"], true);
        } else {
            EXPECT_EQ(service_error_of(switched).details->at("reason"), "helper_requires_approval");
        }
    }
}

TEST_F(CaptureMode, AFailedStartPutsThePreviousModeBackAndConnectsInIt) {
    ASSERT_TRUE(w->services->runtime_start("p"));
    const auto events = w->ui->named("config-changed").size();
    w->tun->launch_error = tun::TunError{tun::TunErrorCode::TunStartFailed, "utun busy", std::nullopt};
    auto e = service_error_of(w->services->config_set_mode("p", "tun", true));
    ASSERT_TRUE(e.details);
    EXPECT_EQ(e.details->at("restored"), true);
    EXPECT_EQ(e.details->at("connected"), true);
    EXPECT_EQ(e.details->at("changed"), false);
    EXPECT_EQ(e.details->at("target_mode"), "tun");
    EXPECT_EQ(e.details->at("previous_mode"), "system_proxy");
    EXPECT_EQ(w->profile("p").connection_mode, "system_proxy");
    EXPECT_EQ(running_mode(), "system_proxy");
    EXPECT_EQ(w->services->runtime_status().value()["state"], "running");
    EXPECT_EQ(w->ui->named("config-changed").size(), events);
}

// A Disconnect pressed while the switch's start runs (during the core's start in proxy mode, during the
// helper's launch in TUN mode) ends the switch there: nothing is started again, the mode the user picked
// stays stored, and the answer says the profile is not connected.
TEST_F(CaptureMode, ADisconnectDuringTheSwitchsStartEndsItWithTheNewModeStoredAndNothingRunning) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {{"tun", "system_proxy"}, {"system_proxy", "tun"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        connected_anew_in(c.from);
        if (HasFatalFailure())
            return;
        const std::size_t launches = w->tun->launched_configs.size();

        JsonResult stopped;
        std::optional<testing::ScopedEnv> slow_core;
        std::jthread disconnect;
        if (std::string(c.to) == "tun") {
            w->tun->during_launch = [&] { stopped = w->services->runtime_stop(); };
        } else {
            slow_core.emplace("TOLM_STANDIN_START_DELAY_MS", "3000");
            disconnect = std::jthread([&] {
                EXPECT_TRUE(World::eventually(
                    [&] { return runtime::status(w->manager).state == runtime::RuntimeState::Starting; }));
                stopped = w->services->runtime_stop();
            });
        }
        const auto events = w->ui->named("config-changed").size();
        auto e = service_error_of(w->services->config_set_mode("p", c.to, true));
        if (disconnect.joinable())
            disconnect.join();
        w->tun->during_launch = nullptr;
        ASSERT_TRUE(stopped) << stopped.error().display();
        ASSERT_TRUE(e.details) << e.debug();
        EXPECT_EQ(e.details->at("reason"), "cancelled") << e.debug();
        EXPECT_EQ(e.details->at("changed"), true);
        EXPECT_EQ(e.details->at("connected"), false);
        EXPECT_EQ(e.details->at("restored"), false);
        EXPECT_FALSE(e.details->contains("rollback_reason")) << e.debug();

        EXPECT_EQ(w->profile("p").connection_mode, c.to);
        EXPECT_EQ(w->tun->launched_configs.size(), launches + (std::string(c.to) == "tun" ? 1 : 0))
            << "a TUN start after the Disconnect";
        expect_nothing_running();
        ASSERT_GT(w->ui->named("config-changed").size(), events);
        EXPECT_EQ(w->ui->named("config-changed").back()["config"]["connect_mode"], c.to);
    }
}

// A Disconnect that lands between the switch's stop and its start, or between a failed start and the start
// back in the previous mode (the switch held there, so the order is certain), is not undone: the switch
// starts nothing after it and says that the profile is not connected.
TEST_F(CaptureMode, ADisconnectBetweenTheSwitchsStopAndItsStartIsNotUndone) {
    const struct {
        const char* name;
        const char* from;
        const char* to;
        const char* disconnect_at;  // the switch's hold the Disconnect lands in
        bool start_fails;
    } cases[] = {
        {"Tun to Proxy mode, before the start", "tun", "system_proxy", "start", false},
        {"Proxy to Tun mode, before the start", "system_proxy", "tun", "start", false},
        {"Proxy to Tun mode, before the start back", "system_proxy", "tun", "rollback", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connected_anew_in(c.from);
        if (HasFatalFailure())
            return;
        const std::size_t launches = w->tun->launched_configs.size();
        if (c.start_fails)
            w->tun->launch_error =
                tun::TunError{tun::TunErrorCode::TunStartFailed, "utun busy", std::nullopt};
        const auto events = w->ui->named("config-changed").size();

        test::HeldSwitchCall switched([&] { return w->services->config_set_mode("p", c.to, true); });
        if (std::string_view(c.disconnect_at) == "rollback") {
            ASSERT_TRUE(switched.reaches("start")) << "the switch never came to its start";
            switched.let_go();
        }
        ASSERT_TRUE(switched.reaches(c.disconnect_at)) << "the switch never came to its hold";
        const JsonResult stopped = w->services->runtime_stop();
        ASSERT_TRUE(stopped) << stopped.error().display();
        const JsonResult result = switched.result();

        EXPECT_EQ(w->tun->launched_configs.size(), launches + (c.start_fails ? 1 : 0))
            << "a TUN start after the Disconnect";
        expect_nothing_running();

        const ServiceError e = service_error_of(result);
        const json details = e.details.value_or(json::object());
        const auto detail = [&](const char* key) { return details.value(key, json()); };
        EXPECT_EQ(detail("connected"), false) << e.debug();
        EXPECT_EQ(detail("restored"), false) << e.debug();
        if (c.start_fails) {
            // The new mode's failure is what the switch says; the previous mode is stored again, not started.
            EXPECT_EQ(e.code, "tun_start_failed") << e.debug();
            EXPECT_EQ(detail("changed"), false);
            EXPECT_EQ(detail("rollback_reason"), "cancelled");
            EXPECT_EQ(w->profile("p").connection_mode, c.from);
        } else {
            EXPECT_EQ(detail("reason"), "cancelled") << e.debug();
            EXPECT_EQ(detail("changed"), true);
            EXPECT_FALSE(details.contains("rollback_reason")) << e.debug();
            EXPECT_EQ(w->profile("p").connection_mode, c.to);
            ASSERT_GT(w->ui->named("config-changed").size(), events);
            EXPECT_EQ(w->ui->named("config-changed").back()["config"]["connect_mode"], c.to);
        }
        w->tun->launch_error.reset();
    }
}

// A Disconnect pressed once the switch has decided to reconnect but before its stop (the switch held there)
// is not undone either: the switch finds the profile no longer connected, stores the new mode as for a
// profile that is not connected, and starts nothing.
TEST_F(CaptureMode, ADisconnectBeforeTheSwitchsStopLeavesTheNewModeOnlyStored) {
    for (const auto& [from, to] : {std::pair{"tun", "system_proxy"}, std::pair{"system_proxy", "tun"}}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        connected_anew_in(from);
        if (HasFatalFailure())
            return;
        const std::size_t launches = w->tun->launched_configs.size();

        test::HeldSwitchCall switched([&, to = to] { return w->services->config_set_mode("p", to, true); },
                                      true);
        ASSERT_TRUE(switched.reaches("stop")) << "the switch never came to its stop";
        const JsonResult stopped = w->services->runtime_stop();
        ASSERT_TRUE(stopped) << stopped.error().display();
        const JsonResult result = switched.result();

        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ((*result)["changed"], true);
        EXPECT_EQ((*result)["connected"], false);
        EXPECT_EQ(w->tun->launched_configs.size(), launches) << "a TUN start after the Disconnect";
        expect_nothing_running();
        EXPECT_EQ(w->profile("p").connection_mode, to);
    }
}

// The switch's start fails and so does the start back in the previous mode: the answer says nothing runs and
// carries the second start's reason; the previous mode stays stored.
TEST_F(CaptureMode, AFailedStartWhoseRollbackFailsToo) {
    ASSERT_TRUE(w->services->config_set_mode("p", "tun", false));
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    ASSERT_EQ(running_mode(), "tun");

    w->standin().add_fault(
        {{"verb", "-setsocksfirewallproxy"}, {"action", "fail"}, {"message", "denied"}, {"times", 1}});
    w->tun->launch_error = tun::TunError{tun::TunErrorCode::TunStartFailed, "utun busy", std::nullopt};
    auto e = service_error_of(w->services->config_set_mode("p", "system_proxy", true));
    ASSERT_TRUE(e.details) << e.message;
    EXPECT_EQ(e.message.rfind("设置系统代理失败：", 0), 0u) << e.message;
    EXPECT_EQ(e.details->at("restored"), false);
    EXPECT_EQ(e.details->at("connected"), false);
    EXPECT_EQ(w->profile("p").connection_mode, "tun");
    EXPECT_NE(w->services->runtime_status().value()["state"], "running");

    // The reason is the one the TUN start gives on its own.
    const ServiceError alone = service_error_of(w->services->runtime_start("p"));
    ASSERT_TRUE(alone.details);
    ASSERT_TRUE(alone.details->contains("reason"));
    EXPECT_EQ(e.details->at("rollback_reason"), alone.details->at("reason"));
}

}  // namespace
}  // namespace tolm::services
