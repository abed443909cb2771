// The AskUserQuestion tool: hands one question (and its optional choices) to whoever holds the receiving end
// of the context's question channel and waits for the one answer, without a time limit of its own but
// ending with the run's cancellation. Without a channel it returns the question with metadata a front end
// can render. Options are checked for their JSON types only: wrappers (the application's guard) add rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

struct AskUserInput {
    std::string question;
    std::optional<std::vector<std::string>> options;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AskUserInput& out);

class AskUserQuestionTool final : public Tool {
  public:
    std::string name() const override { return "AskUserQuestion"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
