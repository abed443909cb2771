// The Skill tool: loads a skill's instructions by name (or lists the skills with "list"), from a registry
// the engine's skill discovery builds anew on every call. A skill file is loaded only with the permission
// handler's approval; built-in skills load without asking. The text comes back framed for the model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tool.hpp"

namespace ostrel::core::skill_discovery {
class RegisteredSkill;
}

namespace ostrel::tools::session {

struct SkillInput {
    std::string skill;
    std::optional<std::string> args;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SkillInput& out);

// "  {name} — {description}" per skill (" [bundled]" after a built-in one), in registry order.
std::vector<std::string> list_skills(const std::vector<core::skill_discovery::RegisteredSkill>& skills);

class SkillTool final : public BuiltinTool {
  public:
    SkillTool() : BuiltinTool("Skill") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::session
