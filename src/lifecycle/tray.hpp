// The menu-bar icon "tolm-tray": its menu ("显示 Tolm", "退出") and a task that keeps its image in step with
// the connection (idle, connected, error), from the supervisor's state events, a 2-second poll and a probe of
// the TUN session. Every wait is bounded by a second, because the sources and the icon change can stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "src/lifecycle/state.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::lifecycle {

inline constexpr const char* kTrayId = "tolm-tray";
inline constexpr const char* kTrayShow = "tray-show";
inline constexpr const char* kTrayQuit = "tray-quit";

enum class TrayState : std::uint8_t { Idle = 0, Connected = 1, Error = 2 };
std::string_view name(TrayState state);
// The embedded 32 x 32 PNG of each state (black on transparent).
std::string_view tray_image(TrayState state);

// Connected when the tunnel runs or the supervisor serves (running, degraded); Error when it failed; Idle for
// the other states; nothing (keep the icon) when neither source is known yet.
std::optional<TrayState> derive_tray_state(std::optional<runtime::RuntimeState> supervisor,
                                           std::optional<bool> tun_running);

struct TrayTimings {
    std::chrono::milliseconds poll{std::chrono::seconds(2)};
    std::chrono::milliseconds bound{std::chrono::seconds(1)};
};

// Creates the menu and the icon and starts the state loop; the shell's error when the icon cannot be made.
shell::ShellResult<void> setup_tray(AppHandle app, Parts parts, TrayTimings timings = {});
// The menu's handler: "tray-show" shows the window, "tray-quit" quits by the Tray route; others are ignored.
void on_tray_menu(const AppHandle& app, const Parts& parts, const std::string& id);
void spawn_tray_state_loop(AppHandle app, std::shared_ptr<runtime::RuntimeManager> supervisor,
                           std::shared_ptr<TunSession> tun, TrayTimings timings = {});

}  // namespace tolm::lifecycle
