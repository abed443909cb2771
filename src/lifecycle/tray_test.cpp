// The menu-bar icon on the recording shell: the icon and its menu as created, the state loop following the
// supervisor's events and polls and the tunnel's probe, and what the two menu items do (the quit over a
// real system-proxy controller on the networksetup stand-in).
#include "src/lifecycle/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell/recording_shell.hpp"
#include "src/lifecycle/state.hpp"
#include "src/proxy/controller.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace tolm::lifecycle {
namespace {

using runtime::RuntimeEventKind;
using runtime::RuntimeState;
using namespace std::chrono_literals;

// A tunnel that runs when the test says so.
class SwitchedTunnel final : public TunSession {
  public:
    std::atomic<bool> up{false};
    std::atomic<int> stops{0};

    bool running() override { return up.load(); }
    base::Result<void, std::string> stop_with_deadline(std::uint32_t) override {
        ++stops;
        up = false;
        return {};
    }
    std::optional<std::string> running_identity() override { return std::nullopt; }
    void begin_data_plane() override {}
    bool record_data_plane(bool) override { return false; }
    Health data_plane_health() override { return {}; }
};

class TrayIcon : public ::testing::Test {
  protected:
    void SetUp() override {
        QUITTING.store(false);
        EXIT_PROMPT_OPEN.store(false);
        parts.config_dir = home.path() / ".tolm" / "config";
        parts.supervisor = runtime::RuntimeManager::make(runtime::RuntimeConfig::make(home.path() / ".tolm"));
        auto store = std::make_shared<store::Store>(store::Store::open_file(home.path() / ".tolm").value());
        parts.controller = std::make_shared<proxy::ProxyController>(
            proxy::ControllerOptions{}, std::make_unique<proxy::SqliteBackupStore>(store),
            std::make_shared<proxy::MacProxy>());
        parts.tun = tunnel;
    }
    void TearDown() override {
        QUITTING.store(false);
        EXIT_PROMPT_OPEN.store(false);
    }

    // The supervisor moves to `to`, as its own transitions do: the state first, then the event.
    void supervisor_goes(RuntimeState to, RuntimeEventKind kind) {
        RuntimeState from;
        {
            auto inner = parts.supervisor->inner.lock();
            from = inner->state;
            inner->state = to;
        }
        parts.supervisor->publish_state(from, to, kind, std::nullopt, runtime::status(parts.supervisor));
    }

    // The images set so far, once there are `count` of them (fewer after a generous wait).
    std::vector<std::string> images(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (shell->tray_images(kTrayId).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return shell->tray_images(kTrayId);
    }

    testing::TempHome home;
    testing::NetworksetupStandin standin;
    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
    std::shared_ptr<SwitchedTunnel> tunnel = std::make_shared<SwitchedTunnel>();
    Parts parts;
    // Polls often, so that the test need not wait; every wait of the loop stays bounded by a second.
    TrayTimings timings{50ms, 1s};
};

TEST_F(TrayIcon, FollowsTheSupervisorAndTheTunnelAndRedrawsOnlyOnAChange) {
    ASSERT_TRUE(setup_tray(shell, parts, timings));
    const auto spec = shell->tray(kTrayId);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->png, tray_image(TrayState::Idle));
    EXPECT_TRUE(spec->template_image);
    EXPECT_TRUE(spec->menu_on_left_click);
    ASSERT_EQ(spec->menu.size(), 2u);
    for (const auto& [item, id, label] :
         {std::tuple{spec->menu[0], kTrayShow, "显示 Tolm"}, std::tuple{spec->menu[1], kTrayQuit, "退出"}}) {
        EXPECT_EQ(item.kind, shell::MenuItem::Kind::Custom);
        EXPECT_EQ(item.id, id);
        EXPECT_EQ(item.label, label);
        EXPECT_TRUE(item.enabled);
        EXPECT_FALSE(item.accelerator);
    }

    // An idle supervisor and no tunnel: the first derivation draws the idle image.
    ASSERT_EQ(images(1).size(), 1u);
    // Connecting in proxy mode: starting changes nothing, running connects, once.
    supervisor_goes(RuntimeState::Starting, RuntimeEventKind::StartReq);
    supervisor_goes(RuntimeState::Running, RuntimeEventKind::ProcessReady);
    ASSERT_EQ(images(2).size(), 2u);
    // Degraded is still connected; failed with no tunnel is the error.
    supervisor_goes(RuntimeState::Degraded, RuntimeEventKind::HealthFail);
    supervisor_goes(RuntimeState::Failed, RuntimeEventKind::GiveUp);
    ASSERT_EQ(images(3).size(), 3u);
    // A tunnel that runs while the supervisor has failed: connected, from the probe a poll asks for.
    tunnel->up = true;
    ASSERT_EQ(images(4).size(), 4u);
    // The supervisor is idle again (the tunnel still shows connected), then the tunnel goes.
    supervisor_goes(RuntimeState::Idle, RuntimeEventKind::Stopped);
    tunnel->up = false;
    const auto drawn = images(5);
    EXPECT_EQ(drawn,
              (std::vector<std::string>{
                  std::string(tray_image(TrayState::Idle)), std::string(tray_image(TrayState::Connected)),
                  std::string(tray_image(TrayState::Error)), std::string(tray_image(TrayState::Connected)),
                  std::string(tray_image(TrayState::Idle))}));
}

TEST_F(TrayIcon, ShowBringsTheWindowBackAndQuitGivesTheNetworkBackWithoutAQuestion) {
    ASSERT_TRUE(setup_tray(shell, parts, timings));
    hide_main_window(shell);
    ASSERT_FALSE(shell->visible(shell::kMainWindow));
    shell->choose_menu("tray-other");
    EXPECT_FALSE(shell->visible(shell::kMainWindow));
    shell->choose_menu(kTrayShow);
    EXPECT_TRUE(shell->visible(shell::kMainWindow));
    EXPECT_EQ(shell->policy(), shell::ActivationPolicy::Regular);

    // Connected: the system proxy points at the local port and a tunnel runs.
    const auto before = standin.setting("Wi-Fi", "http");
    ASSERT_TRUE(parts.controller->enable(7890));
    ASSERT_EQ(standin.setting("Wi-Fi", "http")["port"], 7890);
    tunnel->up = true;

    shell->choose_menu(kTrayQuit);
    ASSERT_TRUE(shell->wait_for_exit(60s));
    EXPECT_EQ(shell->exits(), std::vector<int>{0});
    EXPECT_EQ(shell->dialog_count(), 0u);
    EXPECT_TRUE(shell->event_names().empty()) << "the page was asked";
    EXPECT_EQ(tunnel->stops.load(), 1);
    EXPECT_EQ(standin.setting("Wi-Fi", "http"), before);
}

}  // namespace
}  // namespace tolm::lifecycle
