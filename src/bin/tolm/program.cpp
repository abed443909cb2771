#include "src/bin/tolm/program.hpp"

#include <nlohmann/json.hpp>

#include "src/lifecycle/shutdown.hpp"
#include "src/node_refresh/run.hpp"
#include "src/run/context.hpp"
#include "src/update/manager.hpp"

namespace tolm::program {

run::Options program_options(std::vector<std::string> argv,
                             std::shared_ptr<const shell::AssetSource> assets) {
    run::Options options;
    options.assets = std::move(assets);
    options.argv = std::move(argv);
    // The connection services' one service object, handed to the page's commands, which all go through the
    // one command table.
    options.services = run::wired_services;
    options.invoke = run::built_command_handler;
    // Own servers, free nodes, public nodes and subscriptions, refreshed when due on the 60-second tick and
    // on demand; the own servers through the control plane's sync.
    options.node_refresh = node_refresh::scheduled_tick;
    node_refresh::install_environment(node_refresh::program_environment());
    // The self-update manager over the feed and key of the generated configuration; an update replaces the
    // program file resolved at start-up.
    options.update_manager =
        [](const shell::AppHandle& app, const std::filesystem::path& data_dir,
           const lifecycle::Parts& parts) -> std::shared_ptr<app_commands::UpdateManager> {
        const auto config = run::app_config();
        return update::make_manager(app, data_dir, parts,
                                    config.plugins.value("updater", nlohmann::ordered_json()), config.version,
                                    lifecycle::restart_program());
    };
    return options;
}

}  // namespace tolm::program
