/*
 * Ends a tool call as the engine's result and checks the arguments tools have in common. finish
 * derives the call's key from the context, passes the outcome to envelope::finish and hands what
 * comes back to to_tool_result. The argument helpers keep no state and only read the JSON they
 * get, so a tool can run them in any order before it settles on an outcome.
 */
#include "src/app_tools/tool_result.hpp"

#include <fmt/format.h>

#include "engine/tools/tool_context.hpp"

namespace tolm::app_tools {

envelope::CallKey call_key(const ostrel::tools::ToolContext& ctx) {
    return envelope::CallKey{ctx.session_id, ctx.tool_use_id};
}

ostrel::tools::ToolResult to_tool_result(envelope::FinishedResult finished) {
    ostrel::tools::ToolResult result;
    result.content = std::move(finished.content);
    result.is_error = finished.is_error;
    result.metadata = std::move(finished.metadata);
    return result;
}

ostrel::tools::ToolResult finish(const ostrel::tools::ToolContext& ctx, std::string_view tool_name,
                                 envelope::ToolOutcome outcome) {
    return to_tool_result(envelope::finish(call_key(ctx), tool_name, std::move(outcome)));
}

envelope::OrvenError invalid_argument(std::string_view reason, std::string message) {
    return envelope::OrvenError::make("INVALID_ARGUMENT", std::move(message))
        .with_details(nlohmann::json{{"reason", reason}});
}

std::optional<std::string> first_key_outside(const nlohmann::json& object,
                                             std::initializer_list<std::string_view> allowed) {
    // The explicit span selects the other overload; passing the list itself on would call this
    // function again without end. The span only borrows the list's array, which lives until the
    // caller's full expression is over.
    return first_key_outside(object, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

std::optional<std::string> first_key_outside(const nlohmann::json& object,
                                             std::span<const std::string_view> allowed) {
    if (!object.is_object())
        return std::nullopt;
    // With `allowed` {"a"}, the object {"c": 1, "a": 2, "b": 3} gives "b": keys come sorted, not
    // in the order they were written.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto name : allowed)
            known = known || key == name;
        if (!known)
            return key;
    }
    return std::nullopt;
}

base::Result<std::optional<std::string>, envelope::OrvenError> optional_string(const nlohmann::json& args,
                                                                               std::string_view key) {
    if (!args.is_object())
        return std::optional<std::string>();
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::optional<std::string>();
    if (it->is_string())
        return std::optional<std::string>(it->get<std::string>());
    // Strings and null have returned by now, so an object is the kind left over when no branch
    // below matches. is_number covers integers and fractions alike: 5 and 1.5 are both named 数字.
    std::string_view kind = "对象";
    if (it->is_boolean())
        kind = "布尔值";
    else if (it->is_number())
        kind = "数字";
    else if (it->is_array())
        kind = "数组";
    return base::err(envelope::OrvenError::make("INVALID_ARGUMENT",
                                                fmt::format("{} 必须是字符串，收到的是{}", key, kind)));
}

}  // namespace tolm::app_tools
