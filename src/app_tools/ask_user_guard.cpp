/*
 * Screens the options of a question call before the wrapped tool sees them. check_options reads a
 * const input and builds a new value, and execute passes only that value to inner(). A refused
 * call ends in finish, so the wrapped tool never runs for it.
 */
#include "src/app_tools/ask_user_guard.hpp"

#include <string>

#include "base/utf8.hpp"
#include "engine/tools/session/ask_user.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_tools/tool_result.hpp"

namespace tolm::app_tools::ask_user {
namespace {

envelope::OrvenError invalid(std::string message) {
    return envelope::OrvenError::make("INVALID_ARGUMENT", std::move(message))
        .with_details(nlohmann::json{{"reason", "invalid_options"}});
}

}  // namespace

base::Result<nlohmann::json, envelope::OrvenError> check_options(const nlohmann::json& input) {
    const nlohmann::json* options = nullptr;
    if (input.is_object()) {
        auto it = input.find("options");
        if (it != input.end())
            options = &*it;
    }
    // A non-object input, a missing key, a non-array and an empty array share this refusal. The
    // null test must stay first because the other two dereference the pointer.
    if (!options || !options->is_array() || options->empty())
        return base::err(invalid("这次提问没有提供选项。请用 options 给出至少一个可选项后重新调用。"));
    auto kept = nlohmann::json::array();
    for (const auto& option : *options) {
        // One non-string entry refuses the whole call. The test must precede get_ref, which throws
        // on another JSON type.
        if (!option.is_string())
            return base::err(invalid("options 的每一项都必须是字符串。"));
        if (!base::utf8::trim(option.get_ref<const std::string&>()).empty())
            kept.push_back(option);
    }
    if (kept.empty())
        return base::err(invalid("选项不能是空字符串，请给出至少一个可选项后重新提问。"));
    // The limit counts kept options: nine entries of which one is blank pass as eight.
    if (kept.size() > kMaxOptions)
        return base::err(invalid("选项最多 8 个"));
    nlohmann::json out = input;
    out["options"] = std::move(kept);
    return out;
}

AskUserQuestionGuard::AskUserQuestionGuard(std::string description)
    : AskUserQuestionGuard(std::make_unique<ostrel::tools::session::AskUserQuestionTool>(),
                           std::move(description)) {}

ostrel::tools::ToolResult AskUserQuestionGuard::execute(nlohmann::json input,
                                                        const ostrel::tools::ToolContext& ctx) const {
    auto checked = check_options(input);
    if (!checked)
        return finish(
            ctx, kToolName,
            envelope::ToolOutcome::fail(std::move(checked.error())).with_display({}, display::Changed::None));
    return inner().execute(std::move(*checked), ctx);
}

}  // namespace tolm::app_tools::ask_user
