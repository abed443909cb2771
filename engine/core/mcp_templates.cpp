/*
 * Fills placeholders from left to right in one working copy of the template: render follows each
 * dotted path through nested JSON objects, and value_to_string turns the value it reaches into
 * text.
 */
#include "engine/core/mcp_templates.hpp"

#include "base/log.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core::mcp_templates {

std::string TemplateRenderer::value_to_string(const nlohmann::json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object())
        return "[object]";
    // Nested arrays come out flat, since the recursion adds no brackets: [1,[2,3]] gives "1, 2,
    // 3".
    if (v.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out += ", ";
            first = false;
            out += value_to_string(e);
        }
        return out;
    }
    return to_compact(v);
}

std::string TemplateRenderer::render(std::string_view tmpl, const nlohmann::json& context) {
    std::string out(tmpl);
    std::size_t pos = 0;
    for (;;) {
        auto open = out.find("{{", pos);
        if (open == std::string::npos)
            break;
        auto close = out.find("}}", open);
        if (close == std::string::npos)
            break;
        // Spaces are kept, so "{{ a }}" looks up the key " a ".
        std::string path = out.substr(open + 2, close - open - 2);
        const nlohmann::json* cur = &context;
        std::size_t start = 0;
        for (;;) {
            auto dot = path.find('.', start);
            std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // Only objects can be stepped into; a path that goes on below an array or a string is
            // unresolvable.
            if (!cur->is_object()) {
                cur = nullptr;
                break;
            }
            auto it = cur->find(key);
            if (it == cur->end()) {
                cur = nullptr;
                break;
            }
            cur = &*it;
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        if (!cur) {
            tolm::base::log::debug("ostrel_core::mcp_templates", "Template variable not found in context: {}",
                                   path);
            pos = close + 2;
            continue;
        }
        std::string value = value_to_string(*cur);
        out.replace(open, close + 2 - open, value);
        // Searching resumes behind the inserted value, which keeps a value that itself holds
        // "{{x}}" from being expanded.
        pos = open + value.size();
    }
    return out;
}

}  // namespace ostrel::core::mcp_templates
