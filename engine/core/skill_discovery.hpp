// Skill discovery: the skill files of the project (".ostrel/skills" and ".agents/skills" from the working
// directory up to the repository root), of the engine home, of the user's home, of configured paths and of
// configured git repositories (cloned once into the user cache directory), merged with the built-in skills
// into one registry sorted by name. The first skill found under a name keeps it; a skill on disk replaces
// a built-in one of the same name. Discovery reads the file system (and may run git) on every call: run
// it on a blocking worker.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/bundled_skills.hpp"
#include "engine/core/config.hpp"

namespace ostrel::core::skill_discovery {

struct DiscoveredSkill {
    std::string name;
    std::string description;
    std::string body;  // "$ARGUMENTS" is its only placeholder
    std::filesystem::path path;
    bool operator==(const DiscoveredSkill&) const = default;
};

class RegisteredSkill {
  public:
    explicit RegisteredSkill(const bundled_skills::BundledSkill& bundled) : skill_(&bundled) {}
    explicit RegisteredSkill(DiscoveredSkill discovered) : skill_(std::move(discovered)) {}

    std::string_view name() const;
    std::string_view description() const;
    bool is_bundled() const { return std::holds_alternative<const bundled_skills::BundledSkill*>(skill_); }
    const bundled_skills::BundledSkill* bundled() const;
    // The instruction text for `arguments`.
    std::string expand(std::string_view arguments) const;
    // The directory of a discovered skill's file; nothing for a built-in skill.
    std::optional<std::filesystem::path> base_dir() const;

  private:
    std::variant<const bundled_skills::BundledSkill*, DiscoveredSkill> skill_;
};

class SkillRegistry {
  public:
    // The discovered skills plus the built-in ones whose names none of them takes, sorted by name.
    static SkillRegistry discover(const std::filesystem::path& working_dir, const SkillsConfig& config);

    // The skill of that exact name; else the first built-in skill that has it as an alias; else nothing.
    const RegisteredSkill* get(std::string_view name) const;
    const std::vector<RegisteredSkill>& skills() const { return skills_; }

  private:
    std::vector<RegisteredSkill> skills_;
};

// Every discovered skill by name (duplicates logged as warnings; the first found wins).
std::map<std::string, DiscoveredSkill> discover_skills(const std::filesystem::path& working_dir,
                                                       const SkillsConfig& config);

// From `start` up to the first directory holding ".git" (at most 16 levels), nearest first; only `start`
// when there is none.
std::vector<std::filesystem::path> project_search_dirs(const std::filesystem::path& start);

// A skill file: optional front matter between "---" lines with "name:" and "description:"; nothing when
// the body is empty and the front matter names nothing (an empty file).
std::optional<DiscoveredSkill> parse_skill_file(std::string_view content, const std::filesystem::path& path);

// The directory a configured repository is cloned into: "ostrel/skills/<name>" under the user cache
// directory, the name being the address's last part without ".git" endings. Nothing when the name is empty,
// "." or "..", or there is no cache directory.
std::optional<std::filesystem::path> clone_dir_for(std::string_view url);

}  // namespace ostrel::core::skill_discovery
