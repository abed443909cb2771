// "node_forget" and "node_remove": the bodies of the assistant and application commands, over the process's
// store and secret store, with the control plane's dismissal and the stop of a live connection as effects.
#include "base/log.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/commands.hpp"
#include "src/app_commands/node_removal.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"

namespace tolm::commands {

using nlohmann::json;

namespace {

app_commands::commands::NodeRemovalEffects effects_of(const Context& context) {
    app_commands::commands::NodeRemovalEffects effects;
    effects.dismiss = app_commands::commands::dismiss_server;
    // The lambda holds its own copy of the services handle, not a reference to the context. An
    // empty result means that nothing was live or that the stop worked; text means the stop failed
    // and says why.
    effects.stop = [services = context.services]() -> std::optional<std::string> {
        if (!services || !app_commands::server_watch::runtime_is_live(*services))
            return std::nullopt;
        if (auto stopped = services->runtime_stop(); !stopped)
            return stopped.error().display();
        return std::nullopt;
    };
    effects.emit = [](base::UiEvent event, json payload) {
        app_commands::app_handle::emit(event, std::move(payload));
    };
    // Looked up for each command, and null while no secret store is installed.
    effects.secrets = secrets::installed();
    return effects;
}

using Body = CommandResult (*)(store::Store&, const std::string&,
                               const app_commands::commands::NodeRemovalEffects&);

// Both commands share this handler and differ only in the body passed in; the effects are built
// anew for each call from its context.
Handler removal(Body body) {
    return [body](const json& a, const Context& context) -> CommandResult {
        // The local pointer keeps the store alive until the body returns. Without a store the
        // answer is a retryable INTERNAL error and the body does not run.
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(app_commands::errors::value(
                "INTERNAL", app_commands::errors::reason("store_unavailable"), true));
        return body(*store, a.at("nodeId").get<std::string>(), effects_of(context));
    };
}

}  // namespace

void bind_node_removal(Registry& r) {
    r.bind("node_forget", removal(app_commands::commands::forget_owned_node));
    r.bind("node_remove", removal(app_commands::commands::remove_custom_node));
}

}  // namespace tolm::commands
