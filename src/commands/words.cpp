#include "src/commands/words.hpp"

#include "src/ai_services/commands.hpp"
#include "src/ai_services/records.hpp"
#include "src/app_commands/commands.hpp"
#include "src/app_commands/errors.hpp"
#include "src/control_plane/mobile.hpp"
#include "src/lifecycle/quit.hpp"
#include "src/services/error.hpp"
#include "src/services/profiles/profile_checks.hpp"

namespace tolm::commands::words {

namespace {

using nlohmann::json;

// The text of a value the decoder has let through ("" for anything else).
std::string_view word(const json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

json service_refusal(const services::ServiceResult<void>& checked) {
    return checked ? json() : app_commands::errors::error_value(checked.error());
}

json connect_mode(const json* value) {
    return value ? service_refusal(services::validate_connect_mode(word(*value))) : json();
}

json routing_mode(const json* value) {
    return value ? service_refusal(services::validate_routing_mode(word(*value))) : json();
}

json repair_action(const json* value) {
    return value ? service_refusal(services::validate_repair_action(word(*value))) : json();
}

json quit_action(const json* value) {
    return value ? lifecycle::quit_action_refusal(word(*value)).value_or(json()) : json();
}

json protocol(const json* value) {
    if (!value)
        return json();
    auto checked = ai_services::check_protocol(word(*value));
    return checked ? json() : ai_services::llm_error(checked.error());
}

// The body reads the value itself: an absent one is refused as any other word outside the set.
json client_app(const json* value) {
    auto checked = control_plane::mobile::check_client_app(value ? word(*value) : std::string_view());
    return checked ? json() : checked.error().envelope();
}

json language(const json* value) {
    return app_commands::commands::chosen_language(value ? *value : json())
               ? json()
               : app_commands::commands::language_refusal();
}

}  // namespace

const Words kConnectMode{"ConnectMode", services::kConnectModes, connect_mode};
const Words kRoutingMode{"RoutingMode", services::kRoutingModes, routing_mode,
                         services::kRetiredRoutingModes};
const Words kRepairAction{"RepairAction", services::kRepairActions, repair_action};
const Words kQuitAction{"QuitAction", lifecycle::kQuitActions, quit_action};
const Words kProtocol{"ServiceProtocol", ai_services::kProtocols, protocol};
const Words kClientApp{"ClientApp", control_plane::mobile::kClientApps, client_app};
const Words kLanguage{"LanguageChoice", app_commands::commands::kLanguages, language};

}  // namespace tolm::commands::words
