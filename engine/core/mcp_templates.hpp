// Fills "{{path.to.key}}" placeholders in an MCP prompt template from a JSON context.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ostrel::core::mcp_templates {

struct TemplateRenderer {
    // Unresolvable placeholders stay as written (logged at debug level); inserted text is never scanned
    // again.
    static std::string render(std::string_view tmpl, const nlohmann::json& context);
    // Strings as they are, arrays joined with ", ", objects as "[object]", the rest as JSON writes it.
    static std::string value_to_string(const nlohmann::json& value);
};

}  // namespace ostrel::core::mcp_templates
