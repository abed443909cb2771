// "node_forget" and "node_remove": the bodies of the assistant and application commands, over the process's
// store and secret store, with the control plane's dismissal and the stop of a live connection as effects.
#include "base/log.hpp"
#include "src/agent/app_handle.hpp"
#include "src/agent/commands.hpp"
#include "src/agent/node_removal.hpp"
#include "src/agent/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"

namespace tolm::commands {

using nlohmann::json;

namespace {

agent::commands::NodeRemovalEffects effects_of(const Context& context) {
    agent::commands::NodeRemovalEffects effects;
    effects.dismiss = agent::commands::dismiss_server;
    effects.stop = [services = context.services]() -> std::optional<std::string> {
        if (!services || !agent::server_watch::runtime_is_live(*services))
            return std::nullopt;
        if (auto stopped = services->runtime_stop(); !stopped)
            return stopped.error().display();
        return std::nullopt;
    };
    effects.emit = [](base::UiEvent event, json payload) {
        agent::app_handle::emit(event, std::move(payload));
    };
    effects.secrets = secrets::installed();
    return effects;
}

using Body = CommandResult (*)(store::Store&, const std::string&, const agent::commands::NodeRemovalEffects&);

Handler removal(Body body) {
    return [body](const json& a, const Context& context) -> CommandResult {
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(
                agent::errors::value("INTERNAL", agent::errors::reason("store_unavailable"), true));
        return body(*store, a.at("nodeId").get<std::string>(), effects_of(context));
    };
}

}  // namespace

void bind_node_removal(Registry& r) {
    r.bind("node_forget", removal(agent::commands::forget_owned_node));
    r.bind("node_remove", removal(agent::commands::remove_custom_node));
}

}  // namespace tolm::commands
