// The node-refresh commands: the three refresh switches with the interval, and a manual run of every class
// that answers the run's report.
#include <array>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "src/app_commands/commands.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/decode.hpp"
#include "src/node_refresh/run.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace errors = app_commands::errors;

constexpr const char* kRefreshTarget = app_commands::commands::kTarget;

// Ties an argument name as the page sends it to the settings key its switch is stored under. Both
// are views, so they must point at text that outlives the table, as string literals do.
struct SwitchArgument {
    std::string_view argument;
    std::string_view key;
};

// The order here is the order in which settings_set checks and then writes the switches. A further
// entry is accepted by settings_set at once, but refresh_settings_json names its fields by hand
// and needs the matching one.
constexpr std::array<SwitchArgument, 3> kSwitchArguments = {
    SwitchArgument{"serversEnabled", store::settings::NODE_REFRESH_SERVERS_ENABLED},
    SwitchArgument{"seedEnabled", store::settings::NODE_REFRESH_SEED_ENABLED},
    SwitchArgument{"subscriptionsEnabled", store::settings::NODE_REFRESH_SUBSCRIPTIONS_ENABLED}};

json refresh_settings_json(store::Store& store) {
    const std::uint16_t minutes = node_refresh::sync_interval_minutes(store);
    const node_refresh::Switches on = node_refresh::switches(store);
    return json{{"interval_minutes", minutes},
                {"seed_enabled", on.seed},
                {"servers_enabled", on.servers},
                {"subscriptions_enabled", on.subscriptions}};
}

// The caller gets shared ownership, so the store stays alive while the command uses it.
base::Result<std::shared_ptr<store::Store>, json> settings_store() {
    if (auto store = store::GLOBAL.get())
        return store;
    base::log::warn(kRefreshTarget, "[node_refresh_settings] code=INTERNAL reason=store_unavailable");
    return base::err(errors::command_error("INTERNAL", "", nullptr));
}

CommandResult settings_set(const json& args) {
    auto store = settings_store();
    if (!store)
        return base::err(store.error());
    // Every argument is checked before the first write, so a bad one leaves all switches as they were.
    std::vector<std::pair<std::string_view, bool>> writes;
    for (const auto& [argument, key] : kSwitchArguments) {
        // A null value means "leave this switch alone", so the page may send just the switch that
        // changed.
        const json value = opt_any(args, argument);
        if (value.is_null())
            continue;
        // Numbers and strings are refused, not converted: {"serversEnabled": true, "seedEnabled":
        // 1} queues the first, fails on the second and stores neither.
        if (!value.is_boolean()) {
            base::log::warn(kRefreshTarget,
                            "[node_refresh_settings] code=INVALID_ARGUMENT reason=invalid_value key={}", key);
            return base::err(errors::command_error("INVALID_ARGUMENT", "", errors::reason("invalid_value")));
        }
        writes.emplace_back(key, value.get<bool>());
    }
    // With no switch given, `writes` is empty and the call simply answers the current settings.
    for (const auto& [key, on] : writes)
        if (!node_refresh::set_switch(**store, key, on)) {
            base::log::warn(kRefreshTarget, "[node_refresh_settings] code=INTERNAL reason=store_error key={}",
                            key);
            return base::err(errors::command_error("INTERNAL", "", nullptr));
        }
    // Read back from the store, not echoed from the arguments, so the answer also carries the
    // interval and the switches this call did not touch.
    json answer = refresh_settings_json(**store);
    base::log::info(kRefreshTarget, "节点刷新开关已更新：servers={} seed={} subscriptions={}",
                    answer["servers_enabled"].get<bool>(), answer["seed_enabled"].get<bool>(),
                    answer["subscriptions_enabled"].get<bool>());
    return answer;
}

// Whatever keeps the state from being read (no services, a failed status, a missing or non-string
// "state") counts as not active. "degraded" counts as active, just like "running".
bool core_active(const Context& context) {
    if (!context.services)
        return false;
    const auto status = context.services->runtime_status();
    if (!status || !status->is_object())
        return false;
    const auto state = status->find("state");
    return state != status->end() && state->is_string() &&
           (state->get<std::string>() == "running" || state->get<std::string>() == "degraded");
}

CommandResult refresh_all(const Context& context) {
    auto store = store::GLOBAL.get();
    if (!store) {
        base::log::warn(kRefreshTarget, "[node_refresh_all] code=INTERNAL reason=store_unavailable");
        return base::err(errors::value("INTERNAL", errors::reason("internal"), true));
    }
    // The connection state is sampled once, before the run starts; a connect or disconnect during
    // the run does not change the value passed in.
    return node_refresh::run_all(*store, false, core_active(context)).to_json();
}

}  // namespace

// The handlers capture nothing and look the store up on each call, so binding may happen before
// the process-wide store is set.
void bind_refresh(Registry& r) {
    r.bind("node_refresh_settings_get", [](const json&, const Context&) -> CommandResult {
        auto store = settings_store();
        if (!store)
            return base::err(store.error());
        return refresh_settings_json(**store);
    });
    r.bind("node_refresh_settings_set", [](const json& args, const Context&) { return settings_set(args); });
    r.bind("node_refresh_all", [](const json&, const Context& context) { return refresh_all(context); });
}

}  // namespace tolm::commands
