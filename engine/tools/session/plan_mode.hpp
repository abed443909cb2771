// EnterPlanMode and ExitPlanMode: declarations of the model's intent, not switches. Each answers with a
// confirmation and metadata naming the transition, changes no state, setting or permission, and reads
// input it cannot understand as if no text were given.
#pragma once

#include <string>

#include "engine/tools/tool.hpp"

namespace ostrel::tools::session {

// What tells the two tools apart.
struct PlanModeTexts {
    std::string_view name;
    std::string_view description;
    std::string_view key;              // the optional text input ("reason", "summary")
    std::string_view key_description;  // its schema description
    std::string_view plain_answer;     // without the text
    std::string_view answer_prefix;    // followed by the text
    std::string_view transition;       // the metadata "type"
    std::string_view log_message;
    std::string_view log_target;
};

class PlanModeTool : public Tool {
  public:
    explicit PlanModeTool(const PlanModeTexts& texts) : texts_(texts) {}
    std::string name() const override { return std::string(texts_.name); }
    std::string description() const override { return std::string(texts_.description); }
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;

  private:
    const PlanModeTexts& texts_;
};

class EnterPlanModeTool final : public PlanModeTool {
  public:
    EnterPlanModeTool();
};

class ExitPlanModeTool final : public PlanModeTool {
  public:
    ExitPlanModeTool();
};

}  // namespace ostrel::tools::session
