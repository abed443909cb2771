/*
 * Reads and writes the rules state, and reads settings, in the application's database. Each method
 * holds the connection guard until it returns, hands it to one store function and turns a failure
 * into its display text.
 */
#include "src/rules/state.hpp"

#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::rules {

base::Result<std::optional<RulesState>, std::string> StoreStateStore::load_rules_state() {
    auto guard = db_.conn();
    auto row = store::rules_state::load(*guard);
    if (!row)
        return base::err(row.error().display());
    // A success may still hold an empty optional, which is not an error.
    return std::move(row).value();
}

base::Result<void, std::string> StoreStateStore::save_rules_state(const RulesState& state) {
    auto guard = db_.conn();
    auto saved = store::rules_state::save(*guard, state);
    if (!saved)
        return base::err(saved.error().display());
    return {};
}

base::Result<std::optional<std::string>, std::string> StoreStateStore::get_setting(std::string_view key) {
    auto guard = db_.conn();
    auto value = store::settings::get(*guard, key);
    if (!value)
        return base::err(value.error().display());
    return std::move(value).value();
}

}  // namespace tolm::rules
