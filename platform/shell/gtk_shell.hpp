// The GTK 3 + WebKitGTK 4.1 host of the shell: a GtkApplication that owns its name on the session bus (one
// instance per user), exports the action "quit" as its exit request, shows each configured window with a web
// view on the app scheme (tolm://localhost/, served from the context's assets), carries the page's commands
// and events, and keeps the application menu, the Ayatana menu-bar icon and native dialogs. GTK and WebKit
// types stay inside the implementation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace tolm::shell {

struct GtkShellOptions {
    // The application's name on the session bus: "io.github.tarnwick.tolm".
    std::string app_id;
    // Where the page's own storage (local storage, caches) is kept; none keeps it in memory only.
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> resource_dir;
    // Whether WebKit automation (WebKitWebDriver) may drive the window: test builds only.
    bool allow_automation = false;
    // The process was started by the driver for an automation session.
    bool automation_session = false;
    // The language the window speaks at the moment ("zh" or "en"), for the words the shell draws itself
    // (the notice shown when the page cannot be loaded again by itself). Asked on the main thread each time
    // they are drawn. None: Chinese.
    std::function<std::string()> language;
};

// Create on the main thread; the shell must live until the process ends.
std::shared_ptr<Shell> make_gtk_shell(GtkShellOptions options);

}  // namespace tolm::shell
