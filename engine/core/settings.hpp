// The engine's settings file "settings.json" in the engine home: finding the home, loading the file into
// `Settings` and saving it back. Saving never leaves a torn or half-written file: the text goes to a
// temporary file (mode 0600) beside the target, is flushed to disk and then renamed over it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/core/config.hpp"

namespace ostrel::core {

struct ProjectSettings {
    std::vector<std::string> allowed_tools;
    std::vector<McpServerConfig> mcp_servers;
    std::optional<std::string> custom_system_prompt;
    bool operator==(const ProjectSettings&) const = default;
};

// An error of loading or saving: one human-readable message.
struct SettingsError {
    std::string message;
};

struct Settings {
    Config config;
    std::optional<std::uint32_t> version;
    std::map<std::string, ProjectSettings> projects;
    bool remote_control_at_startup = false;
    bool trust_project_mcp_servers = false;
    std::vector<SerializedPermissionRule> permission_rules;
    std::set<std::string> enabled_plugins;
    std::set<std::string> disabled_plugins;
    std::set<std::string> disabled_mcp_servers;
    bool has_completed_onboarding = false;
    bool skip_dangerous_mode_permission_prompt = false;
    std::vector<std::string> allowed_bash_prefixes;
    SandboxSettings sandbox;
    std::optional<std::string> last_seen_version;
    std::optional<std::string> provider;
    ProviderMap providers;
    std::map<std::string, ModelOverride> model_overrides;
    std::map<std::string, CommandTemplate> commands;
    std::map<std::string, FormatterConfig> formatter;
    std::map<std::string, AgentDefinition> agents;
    HookMap hooks;
    SkillsConfig skills;
    std::optional<ManagedAgentConfig> managed_agents;
    bool auto_copy_on_highlight = false;
    bool show_cwd = false;
    bool show_git_branch = false;
    bool notifications = false;
    bool show_turn_duration = false;
    bool reduce_motion = false;
    bool terminal_progress_bar = false;
    bool terminal_program_status = false;
    bool auto_compact = true;
    std::uint64_t file_autocomplete_limit = 0;
    bool file_autocomplete_show_hidden_files = false;
    bool file_injection_enabled = false;
    std::uint64_t file_injection_max_size = 0;

    bool operator==(const Settings&) const = default;

    // The engine home: $OSTREL_HOME when set and not empty; else ~/.ostrel when that is a directory; else
    // $XDG_CONFIG_HOME/ostrel when that variable is absolute; else ~/.config/ostrel ("." for an unknown
    // home). Creates nothing.
    static std::filesystem::path config_dir();
    static std::filesystem::path global_settings_path();

    // Reads a whole settings text; the error names the path and says the file was not modified.
    static tolm::base::Result<Settings, SettingsError> parse_file(std::string_view text,
                                                                  const std::filesystem::path& path);
    // Defaults when nothing is at the path; an unreadable file (a directory, bytes that are not UTF-8)
    // gives the read error's text.
    static tolm::base::Result<Settings, SettingsError> load_from_path_sync(const std::filesystem::path& path);
    static tolm::base::Result<Settings, SettingsError> load_sync();
    // Same as load_sync; blocking, to be run on the blocking pool.
    static tolm::base::Result<Settings, SettingsError> load() { return load_sync(); }

    // Writes the record to global_settings_path (blocking). Refuses to overwrite a file that does not
    // parse, and a record whose text the reader could not take back; creates missing directories 0700.
    tolm::base::Result<void, SettingsError> save() const;
    tolm::base::Result<void, SettingsError> save_to_path(const std::filesystem::path& path) const;

    // The indented text of the file (what save writes).
    std::string to_text() const;
};

// Engine-home helpers used by other parts of the engine.
namespace paths {
std::filesystem::path ostrel_home();
std::filesystem::path tool_output_dir();
}  // namespace paths

}  // namespace ostrel::core
