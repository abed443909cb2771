// The checks the assistant's question tool runs before a question reaches the user: 1 to 8 options, each a
// text, blank ones dropped and the others passed on untrimmed. A refusal is an INVALID_ARGUMENT error with
// reason "invalid_options" that the model reads and may correct.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"
#include "src/app_tools/envelope.hpp"

namespace tolm::app_tools::ask_user {

inline constexpr std::string_view kToolName = "AskUserQuestion";
inline constexpr std::size_t kMaxOptions = 8;
inline constexpr std::string_view kDescriptionZh =
    "向用户提一个问题并等待回答，用于需要澄清、确认或补充信息时。\n问题与选项是给人看的，不写工具名、字段名、"
    "配置 ID。";
inline constexpr std::string_view kDescriptionEn =
    "Ask the user a question and wait for their answer. Use it when you need clarification, confirmation, or "
    "more "
    "information from the user. The question is shown in a dialog and the user can type an answer or pick "
    "one of "
    "the options.\nQuestions and options are for a person: never include tool names, field names or config "
    "ids.";

// The input with "options" rewritten to the kept texts, or the error to finish the call with.
base::Result<nlohmann::json, envelope::OrvenError> check_options(const nlohmann::json& input);

// The question tool the model is offered: the options checked (a refusal finishes the call through the
// envelope and asks nothing), then the engine's question tool with the rewritten input. Its input schema is
// the engine tool's, unchanged.
class AskUserQuestionGuard final : public ostrel::tools::WrappedTool {
  public:
    // `question_tool` is the engine's AskUserQuestion (a test may give another).
    AskUserQuestionGuard(std::unique_ptr<ostrel::tools::Tool> question_tool, std::string description)
        : WrappedTool(std::move(question_tool)), description_(std::move(description)) {}
    // Around the engine's AskUserQuestion.
    explicit AskUserQuestionGuard(std::string description);
    std::string description() const override { return description_; }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::string description_;
};

}  // namespace tolm::app_tools::ask_user
