// The engine's nine built-in skills: static instruction templates loaded on demand by the Skill tool. A
// template may hold "$ARGUMENTS" (the user's arguments) and "$ARGUMENTS_SUFFIX" (": " and the arguments, or
// nothing without arguments). Skills found on disk with the same name replace them (skill_discovery.hpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ostrel::core::bundled_skills {

struct BundledSkill {
    std::string_view name;
    std::string_view description;
    std::span<const std::string_view> aliases;
    std::string_view template_text;
};

// simplify, remember, debug, stuck, batch, verify, update-config, anthropic-api, loop.
std::span<const BundledSkill> all();

// The template with every "$ARGUMENTS_SUFFIX" filled first, then every "$ARGUMENTS".
std::string expand_prompt(const BundledSkill& skill, std::string_view arguments);

}  // namespace ostrel::core::bundled_skills
