// The self-update commands: "app_update_check", "app_update_status" and "app_update_install" over the
// manager the setup step keeps in the shared state. They answer the manager's snapshot (or null for the
// install); refusals and failures reach the page as "app-update-failed" events. A build without a
// self-update manager answers not_built.
#include <memory>

#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/update/manager.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

std::shared_ptr<update::UpdateManager> manager_of(const Context& context) {
    if (!context.state)
        return nullptr;
    return std::dynamic_pointer_cast<update::UpdateManager>(context.state->update_manager());
}

template <class Body>
Handler with_manager(Body body) {
    return [body](const json& args, const Context& context) -> CommandResult {
        const auto manager = manager_of(context);
        if (!manager)
            return base::err(not_built());
        return body(*manager, args);
    };
}

}  // namespace

void bind_update(Registry& r) {
    r.bind("app_update_status",
           with_manager([](update::UpdateManager& m, const json&) { return json(m.snapshot()); }));
    r.bind("app_update_check", with_manager([](update::UpdateManager& m, const json& args) {
               return json(m.check(args["manual"].get<bool>()));
           }));
    r.bind("app_update_install", with_manager([](update::UpdateManager& m, const json&) {
               m.install();
               return json();
           }));
}

}  // namespace tolm::commands
