/*
 * Joins the tool list's schemas to the stored-call redaction. The redactor finds a tool by name on
 * each call and passes its schema, or null for an unknown name, to redact_args.
 */
#include "src/app_tools/audit_redaction.hpp"

#include <algorithm>
#include <optional>

#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::app_tools::audit {

store::tool_calls::Redactor redactor_for(const ostrel::tools::ToolList& tools) {
    return [&tools](std::string_view tool_name, const nlohmann::json& args) {
        const auto it = std::find_if(tools.begin(), tools.end(),
                                     [&](const auto& tool) { return tool->name() == tool_name; });
        // Holds the schema by value so that the pointer given to redact_args stays valid during
        // that call.
        std::optional<nlohmann::json> schema;
        if (it != tools.end())
            schema = (*it)->input_schema();
        return envelope::redact_args(schema ? &*schema : nullptr, args);
    };
}

void redact_stored_calls(const store::Store& store,
                         const std::shared_ptr<services::VpnToolServices>& services) {
    const auto tools = vpn_tools(services);
    store::tool_calls::redact_history_at_startup(store, redactor_for(tools));
}

}  // namespace tolm::app_tools::audit
