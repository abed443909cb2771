// The setup step: the one piece of start-up that needs the running shell. It builds the application menu,
// repairs what an earlier run left behind (the system proxy, a proxy core, plaintext configurations), makes
// UI events possible and starts the background work: the runtime-event forwarder, the routing rules, the
// menu-bar icon and the TUN probe. No failure stops the application: each step logs its own.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/agent/state.hpp"
#include "src/lifecycle/state.hpp"
#include "src/lifecycle/tray.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::run {

inline constexpr const char* kAppQuitItem = "app-quit";

struct SetupInputs {
    shell::AppHandle app;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<agent::AppState> state;
    std::filesystem::path data_dir;
    lifecycle::Parts parts;
    lifecycle::TrayTimings tray_timings;
};

// The menu bar: "文件" (close window, separator, "退出 Tolm" as "app-quit" with CmdOrCtrl+Q), "编辑" (undo,
// redo, separator, cut, copy, paste, select all), "显示", "窗口" (minimize, maximize), "帮助".
std::vector<shell::Submenu> application_menu();

// The handler of the application menu: "app-quit" logs "菜单退出被拦截" and asks to quit by the Menu route.
void on_app_menu(const shell::AppHandle& app, const lifecycle::Parts& parts, const std::string& id);

// Runs on the main thread, once, when the event loop has started.
void setup(const SetupInputs& inputs);

}  // namespace tolm::run
