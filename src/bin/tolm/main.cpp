// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/node_refresh/run.hpp"
#include "src/run/context.hpp"
#include "src/run/run.hpp"
#include "src/update/manager.hpp"

int main(int argc, char** argv) {
    tolm::run::Options options;
    options.assets = tolm::shell::packed_assets();
    options.argv.assign(argv, argv + argc);
    // The connection services' one service object, handed to the page's commands, which all go through the
    // one command table.
    options.services = tolm::run::wired_services;
    options.invoke = tolm::run::built_command_handler;
    // Own servers, free nodes, public nodes and subscriptions, refreshed when due on the 60-second tick and
    // on demand; the own servers through the control plane's sync.
    options.node_refresh = tolm::node_refresh::scheduled_tick;
    tolm::node_refresh::install_environment(tolm::node_refresh::program_environment());
    // The self-update manager over the feed and key of the generated configuration; an update replaces the
    // program file resolved at start-up.
    options.update_manager =
        [](const tolm::shell::AppHandle& app, const std::filesystem::path& data_dir,
           const tolm::lifecycle::Parts& parts) -> std::shared_ptr<tolm::agent::UpdateManager> {
        const auto config = tolm::run::app_config();
        return tolm::update::make_manager(app, data_dir, parts,
                                          config.plugins.value("updater", nlohmann::ordered_json()),
                                          config.version, tolm::lifecycle::restart_program());
    };
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
