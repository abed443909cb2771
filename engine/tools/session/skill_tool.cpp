#include "engine/tools/session/skill_tool.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/core/skill_discovery.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

using core::skill_discovery::RegisteredSkill;
using core::skill_discovery::SkillRegistry;

// Leading "/"s and every trailing ".md" removed; nothing else changes.
std::string clean_skill_name(std::string_view name) {
    while (name.starts_with('/'))
        name.remove_prefix(1);
    while (name.ends_with(".md"))
        name.remove_suffix(3);
    return std::string(name);
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SkillInput& out) {
    return tolm::base::JsonRecord("SkillInput")
        .required("skill", out.skill)
        .defaulted("args", out.args)
        .read(node);
}

std::vector<std::string> list_skills(const std::vector<RegisteredSkill>& skills) {
    std::vector<std::string> lines;
    lines.reserve(skills.size());
    for (const auto& skill : skills)
        lines.push_back(fmt::format("  {} \u2014 {}{}", skill.name(), skill.description(),
                                    skill.is_bundled() ? " [bundled]" : ""));
    return lines;
}

std::string SkillTool::description() const {
    return "Load a skill's instructions by name. Skills are listed in the system prompt under "
           "<available_skills>; use skill=\"list\" to enumerate them. The skill's instructions are returned "
           "for "
           "you to follow.";
}

nlohmann::json SkillTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"skill", {{"type", "string"}, {"description", "Skill name, or \"list\" to enumerate skills"}}},
          {"args",
           {{"type", "string"},
            {"description", "Arguments passed to the skill \u2014 replaces $ARGUMENTS in the template"}}}}},
        {"required", {"skill"}},
    };
}

ToolResult SkillTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<SkillInput>(input);
    if (!parsed)
        return std::move(parsed).error();

    // Discovery reads the file system and may clone repositories: it runs on the blocking pool, and a
    // cancelled call stops waiting for it.
    auto discovery = tolm::base::spawn_blocking(
        [dir = ctx.working_dir, skills = ctx.config.skills] { return SkillRegistry::discover(dir, skills); });
    auto registry = discovery.join(tolm::base::kForever, ctx.cancel_token);
    if (!registry)
        return ToolResult::error("Skill discovery failed: " + registry.error().message);

    if (parsed->skill == "list") {
        const auto lines = list_skills(registry->skills());
        if (lines.empty())
            return ToolResult::success(
                "No skills found. Add a skill as .ostrel/skills/<name>/SKILL.md (or .agents/skills/).");
        return ToolResult::success(
            fmt::format("Available skills ({}):\n{}", lines.size(), fmt::join(lines, "\n")));
    }

    const std::string name = clean_skill_name(parsed->skill);
    tolm::base::log::debug("ostrel_tools::skill_tool", "Loading skill skill={}", name);
    const RegisteredSkill* skill = registry->get(name);
    if (!skill)
        return ToolResult::error(
            fmt::format("Skill '{}' not found. Use skill=\"list\" to see available skills.", name));
    const auto base_dir = skill->base_dir();
    if (const auto file = skill->file_path()) {
        // The file itself is what the handler decides on: its path goes with the request.
        auto allowed = ctx.request_permission_inner(
            ctx.build_permission_request("Skill", "Load skill " + name, std::nullopt, file->string(), true));
        if (!allowed)
            return ToolResult::error(allowed.error().display());
    }
    const std::string expanded(tolm::base::utf8::trim(skill->expand(parsed->args.value_or(""))));
    if (expanded.empty())
        return ToolResult::error(fmt::format("Skill '{}' expanded to empty content.", name));
    if (base_dir) {
        const std::string dir = base_dir->string();
        return ToolResult::success(fmt::format(
            "<skill_content name=\"{}\" base_dir=\"{}\">\n{}\n\nRelative paths in this skill (for example "
            "scripts/ or references/) are relative to the base directory {}; use absolute paths built from "
            "it "
            "in tool calls.\n</skill_content>",
            skill->name(), dir, expanded, dir));
    }
    return ToolResult::success(
        fmt::format("<skill_content name=\"{}\">\n{}\n</skill_content>", skill->name(), expanded));
}

}  // namespace ostrel::tools::session
