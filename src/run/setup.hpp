// The setup step: the one piece of start-up that needs the running shell. It loads the AI-service records,
// builds the application menu, repairs what an earlier run left behind (the system proxy, a proxy core,
// plaintext configurations), makes UI events possible, makes the self-update manager, installs the routing
// rules and starts the background work: the runtime-event forwarder, the node-refresh tick, the menu-bar icon
// and the TUN probe. No failure stops the application: each step logs its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/app_commands/state.hpp"
#include "src/lifecycle/background.hpp"
#include "src/lifecycle/state.hpp"
#include "src/lifecycle/tray.hpp"
#include "src/run/setup_gate.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::run {

inline constexpr const char* kAppQuitItem = "app-quit";

// Makes the self-update manager over the application handle, the data directory and the lifecycle parts.
using UpdateManagerFactory = std::function<std::shared_ptr<app_commands::UpdateManager>(
    const shell::AppHandle&, const std::filesystem::path& data_dir, const lifecycle::Parts&)>;

struct SetupInputs {
    shell::AppHandle app;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<app_commands::AppState> state;
    std::filesystem::path data_dir;
    lifecycle::Parts parts;
    lifecycle::TrayTimings tray_timings;
    // Empty in a build without self-update: the step makes nothing and commands find no manager.
    UpdateManagerFactory update_manager;
    // The scheduled node refresh; empty while the program has none, and then nothing ticks.
    lifecycle::NodeRefresh node_refresh;
    // Opened when the step returns; the page's commands that it holds back wait for that (null: none).
    std::shared_ptr<SetupGate> gate;
};

// An optional text as the log shows it: Some("text") or None.
std::string debug_text(const std::optional<std::string>& text);

// The menu bar: "文件" (close window, separator, "退出 Tolm" as "app-quit" with CmdOrCtrl+Q), "编辑" (undo,
// redo, separator, cut, copy, paste, select all), "显示", "窗口" (minimize, maximize), "帮助".
std::vector<shell::Submenu> application_menu();

// The handler of the application menu: "app-quit" logs "菜单退出被拦截" and asks to quit by the Menu route.
void on_app_menu(const shell::AppHandle& app, const lifecycle::Parts& parts, const std::string& id);

// Runs on the main thread, once, when the event loop has started; opens the gate when it returns.
void setup(const SetupInputs& inputs);

}  // namespace tolm::run
