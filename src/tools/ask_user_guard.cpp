#include "src/tools/ask_user_guard.hpp"

#include <string>

#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/tools/tool_result.hpp"

namespace tolm::tools::ask_user {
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
    if (!options || !options->is_array() || options->empty())
        return base::err(invalid("这次提问没有提供选项。请用 options 给出至少一个可选项后重新调用。"));
    auto kept = nlohmann::json::array();
    for (const auto& option : *options) {
        if (!option.is_string())
            return base::err(invalid("options 的每一项都必须是字符串。"));
        if (!base::utf8::trim(option.get_ref<const std::string&>()).empty())
            kept.push_back(option);
    }
    if (kept.empty())
        return base::err(invalid("选项不能是空字符串，请给出至少一个可选项后重新提问。"));
    if (kept.size() > kMaxOptions)
        return base::err(invalid("选项最多 8 个"));
    nlohmann::json out = input;
    out["options"] = std::move(kept);
    return out;
}

ostrel::tools::ToolResult AskUserQuestionGuard::execute(nlohmann::json input,
                                                        const ostrel::tools::ToolContext& ctx) const {
    auto checked = check_options(input);
    if (!checked)
        return finish(ctx, kToolName, envelope::ToolOutcome::fail(std::move(checked.error())));
    return inner().execute(std::move(*checked), ctx);
}

std::string QuestionTool::description() const {
    return "Ask the user a question and wait for the answer.";
}

nlohmann::json QuestionTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"question", {{"type", "string"}}},
              {"options", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
            {"required", {"question"}}};
}

ostrel::tools::ToolResult QuestionTool::execute(nlohmann::json input,
                                                const ostrel::tools::ToolContext& ctx) const {
    using ostrel::tools::ToolResult;
    struct Input {
        std::string question;
        std::optional<std::vector<std::string>> options;
    };
    if (!input.is_object())
        return ToolResult::error("Invalid input: expected an object");
    Input in;
    const auto question = input.find("question");
    if (question == input.end() || !question->is_string())
        return ToolResult::error("Invalid input: missing field `question`");
    in.question = question->get<std::string>();
    if (const auto options = input.find("options"); options != input.end() && !options->is_null()) {
        if (!options->is_array())
            return ToolResult::error("Invalid input: `options` must be an array of strings");
        std::vector<std::string> texts;
        for (const auto& option : *options) {
            if (!option.is_string())
                return ToolResult::error("Invalid input: `options` must be an array of strings");
            texts.push_back(option.get<std::string>());
        }
        in.options = std::move(texts);
    }
    if (ctx.non_interactive)
        return ToolResult::error("Cannot ask user questions in non-interactive mode");
    if (!ctx.question_sender)
        return ToolResult::error("Question channel closed");
    auto [reply, answer] = base::oneshot<std::string>();
    auto sender = *ctx.question_sender;
    if (!sender.send(ostrel::tools::UserQuestionEvent{in.question, in.options, std::move(reply)}))
        return ToolResult::error("Question channel closed");
    auto text = answer.recv(base::kForever, ctx.cancel_token);
    if (!text)
        return ToolResult::error("Question channel closed before answer received");
    if (text->empty())
        return ToolResult::success("The user dismissed the question without answering.");
    return ToolResult::success("The user answered: " + *text);
}

}  // namespace tolm::tools::ask_user
