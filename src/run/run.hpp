// The program's spine. `run` brings the backend up in a fixed order on the main thread: the single-instance
// check (a second launch hands over to the running one before anything changes files), the data directory,
// logging, the prompt files, the panic hook, the secret store, the database, the proxy-core supervisor, the
// system-proxy controller, the connection services, the signal clean-up, the shared state, the start-up log
// lines, then the desktop shell with its handlers and the generated context, and finally the event loop. The
// proxy-core selection and the helper updater's thread start once the window is on the screen, beside the
// setup step, and the commands that would use or change the core wait for the selection and the step. The
// process ends through the quit and shutdown paths; `run` never returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/context.hpp"
#include "platform/shell/shell.hpp"
#include "src/lifecycle/tray.hpp"
#include "src/run/services.hpp"
#include "src/run/setup.hpp"

namespace tolm::run {

inline constexpr const char* kAppId = "io.github.tarnwick.tolm";

struct Options {
    // The page: the packed front end in the program, a test page in tests.
    std::shared_ptr<const shell::AssetSource> assets;
    ServicesFactory services = wired_services;
    InvokeFactory invoke = built_command_handler;
    std::vector<std::string> argv;
    // WebKit automation (WebKitWebDriver): test builds only.
    bool allow_automation = false;
    lifecycle::TrayTimings tray_timings;
    // The self-update manager's maker; none in a build without self-update.
    UpdateManagerFactory update_manager;
    // The scheduled node refresh of the 60-second tick; none: nothing is refreshed on a schedule.
    lifecycle::NodeRefresh node_refresh;
};

[[noreturn]] void run(Options options);

// The catalog's base address: the setting "catalog_base_url" as stored when it holds non-blank text, else
// "http://127.0.0.1:18090/v1".
std::string catalog_base_url(const std::optional<std::string>& setting);

// Where the files shipped with the program are: "resources" beside the executable, else the build tree's.
std::optional<std::filesystem::path> resource_dir();

}  // namespace tolm::run
