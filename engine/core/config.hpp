// The engine configuration: the record of one engine run (`Config`), the settings file's record
// (`Settings`) and every sub-record they carry. All plain values; copying copies everything.
//
// Text form: only inside "settings.json", written indented by the settings writer and read by the settings
// reader (settings.hpp). Readers skip unknown keys, refuse a key given twice (under either of its names),
// take null as absent only for optional values, and also accept a record written as a positional array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/json_doc.hpp"
#include "engine/core/prompt_types.hpp"

namespace ostrel::core {

class PrettyWriter;

// ---- interface and behaviour options ----

enum class PermissionMode : std::uint8_t { Default, AcceptEdits, BypassPermissions, Plan };
enum class OutputFormat : std::uint8_t { Text, Json, StreamJson };
std::string_view to_string(PermissionMode m);
std::string_view to_string(OutputFormat f);

struct Theme {
    enum class Kind : std::uint8_t { Default, Dark, Light, Custom, Deuteranopia };
    Kind kind = Kind::Default;
    std::string custom;  // the name of a custom theme
    static Theme custom_theme(std::string name) { return Theme{Kind::Custom, std::move(name)}; }
    bool operator==(const Theme&) const = default;
};

struct StatusLineConfig {
    std::string command;
    std::optional<std::uint64_t> poll_interval_ms;
    std::optional<std::uint16_t> padding;
    std::optional<std::uint16_t> max_lines;
    bool operator==(const StatusLineConfig&) const = default;
};

struct CompletionWakeups {
    std::optional<bool> subagents;
    std::optional<bool> shell;
    bool operator==(const CompletionWakeups&) const = default;
};

struct BangCommandsConfig {
    bool enabled = false;
    bool show_in_transcript = true;
    bool operator==(const BangCommandsConfig&) const = default;
};

struct SkillsConfig {
    std::vector<std::string> paths;
    std::vector<std::string> urls;
    // In memory only: skill discovery leaves the project's own skill directories out.
    bool skip_project_dirs = false;
    bool operator==(const SkillsConfig&) const = default;
};

// ---- records owned by tool policy, carried here ----

enum class SandboxMode : std::uint8_t { Off, WorkspaceWrite, ReadOnly };
std::string_view to_string(SandboxMode m);

struct SandboxSettings {
    SandboxMode mode = SandboxMode::WorkspaceWrite;
    bool network = false;
    std::vector<std::string> unsandboxed_prefixes;
    bool operator==(const SandboxSettings&) const = default;
};

struct LspServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> file_patterns;
    std::optional<nlohmann::json> initialization_options;
    std::map<std::string, std::string> extension_to_language;
    std::map<std::string, std::string> env;
    bool operator==(const LspServerConfig&) const = default;
};

struct SerializedPermissionRule {
    enum class Action : std::uint8_t { Allow, Deny };
    std::optional<std::string> tool_name;
    std::optional<std::string> path_pattern;
    Action action = Action::Allow;
    bool operator==(const SerializedPermissionRule&) const = default;
};

// ---- providers and models ----

struct ProviderConfig {
    std::optional<std::string> api_key;
    std::optional<std::string> api_base;
    bool enabled = true;
    std::vector<std::string> models_whitelist;
    std::vector<std::string> models_blacklist;
    std::map<std::string, nlohmann::json> options;
    std::optional<std::uint64_t> request_timeout_secs;
    bool operator==(const ProviderConfig&) const = default;
};
using ProviderMap = std::map<std::string, ProviderConfig>;
std::vector<std::string> collect_keys(const ProviderMap& providers);

struct ModelOverride {
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::string> name;
    std::optional<std::string> release_date;
    std::optional<std::string> status;
    bool operator==(const ModelOverride&) const = default;
};

// ---- MCP servers ----

std::string default_mcp_type();  // "stdio"

struct McpServerConfig {
    std::string name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::string type = default_mcp_type();
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> catalog_timeout_ms;
    bool operator==(const McpServerConfig&) const = default;
};

// ---- agents ----

std::string default_agent_access();  // "full"

struct AgentDefinition {
    std::optional<std::string> description;
    std::optional<std::string> model;
    std::optional<double> temperature;
    std::optional<std::string> prompt;
    std::string access = default_agent_access();
    bool visible = true;
    std::optional<std::uint32_t> max_turns;
    std::optional<std::string> color;
    bool operator==(const AgentDefinition&) const = default;
};

struct BudgetSplitPolicy {
    enum class Kind : std::uint8_t { SharedPool, Percentage, FixedCaps };
    Kind kind = Kind::SharedPool;
    std::uint8_t manager_pct = 0;  // Percentage
    double manager_usd = 0;        // FixedCaps
    double executor_usd = 0;       // FixedCaps
    bool operator==(const BudgetSplitPolicy&) const = default;
};

struct ManagedAgentConfig {
    bool enabled = false;
    std::string manager_model;
    std::string executor_model;
    std::uint32_t executor_max_turns = 10;
    std::uint32_t max_concurrent_executors = 4;
    BudgetSplitPolicy budget_split;
    std::optional<double> total_budget_usd;
    std::optional<std::string> preset_name;
    bool executor_isolation = false;
    bool operator==(const ManagedAgentConfig&) const = default;
};

// ---- commands and formatters ----

struct CommandTemplate {
    std::string template_text;  // key "template"
    std::optional<std::string> description;
    std::optional<std::string> agent;
    std::optional<std::string> model;
    bool operator==(const CommandTemplate&) const = default;
};

struct FormatterConfig {
    std::vector<std::string> command;
    std::vector<std::string> extensions;
    bool disabled = false;
    bool operator==(const FormatterConfig&) const = default;
};

// ---- hooks ----

enum class HookEvent : std::uint8_t {
    PreToolUse,
    PostToolUse,
    UserPromptSubmit,
    Stop,
    SubagentStop,
    SessionStart,
    SessionEnd,
    Notification,
    PreCompact,
    PostModelTurn,
};
std::string_view to_string(HookEvent e);
std::optional<HookEvent> hook_event_from_name(std::string_view name);
// One member of a compact JSON object whose value is an event: "," unless first, the key, ":", the name.
void write_hook_event_entry(std::string& out, bool first, std::string_view key, HookEvent e);

enum class HookType : std::uint8_t { Command };

struct HookCommand {
    HookType type = HookType::Command;
    std::string command;
    std::optional<std::uint64_t> timeout;
    // The plugin that contributed the hook (name, root directory); in memory only.
    std::optional<std::pair<std::string, std::string>> plugin_origin;
    bool operator==(const HookCommand&) const = default;
};

struct HookMatcher {
    std::optional<std::string> matcher;
    std::vector<HookCommand> hooks;
    bool operator==(const HookMatcher&) const = default;
};

using HookMap = std::map<HookEvent, std::vector<HookMatcher>>;

struct HookMapResult {
    HookMap map;
    std::vector<std::string> warnings;
};
// Lenient: never fails; what cannot be used is skipped with a warning.
HookMapResult parse_hook_map(const nlohmann::json& value);
// parse_hook_map plus logging each warning as "settings: <warning>".
HookMap deserialize_hook_map(const nlohmann::json& value);

// ---- the configuration record ----

struct Config {
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_tokens;
    PermissionMode permission_mode = PermissionMode::Default;
    Theme theme;
    std::optional<std::string> output_style;
    std::optional<std::string> effort;
    bool auto_compact = true;
    float compact_threshold = 0.0f;
    bool verbose = false;
    OutputFormat output_format = OutputFormat::Text;
    std::vector<McpServerConfig> mcp_servers;
    std::vector<LspServerConfig> lsp_servers;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    std::map<std::string, std::string> env;
    bool enable_all_mcp_servers = false;
    std::optional<std::string> custom_system_prompt;
    std::optional<std::string> append_system_prompt;
    bool disable_ostrel_mds = false;
    std::optional<std::filesystem::path> project_dir;
    std::vector<std::filesystem::path> workspace_paths;
    std::vector<std::filesystem::path> additional_dirs;
    HookMap hooks;
    std::optional<std::string> provider;
    ProviderMap provider_configs;
    std::map<std::string, ModelOverride> model_overrides;
    bool yolo_mode = false;
    BangCommandsConfig bang_commands;
    std::map<std::string, FormatterConfig> formatter;
    std::map<std::string, CommandTemplate> commands;
    std::map<std::string, AgentDefinition> agents;
    SkillsConfig skills;
    std::optional<ManagedAgentConfig> managed_agents;
    std::optional<bool> auto_commits;
    bool cursor_blink_enabled = false;
    std::uint64_t file_autocomplete_limit = 0;
    bool file_autocomplete_show_hidden_files = false;
    bool file_injection_enabled = false;
    std::uint64_t file_injection_max_size = 0;
    std::optional<std::uint64_t> request_timeout_secs;
    std::optional<std::uint32_t> max_retries;
    std::optional<bool> mouse_capture;
    std::optional<bool> degradation_summary_enabled;
    bool memory_extraction_enabled = false;
    std::optional<bool> auto_memory_enabled;
    bool auto_poke_enabled = false;
    std::optional<StatusLineConfig> status_line;
    std::optional<CompletionWakeups> completion_wakeups;
    // The host (and port) of the remote-session service the RemoteTrigger tool posts to; unset: the tool
    // refuses to send.
    std::optional<std::string> remote_trigger_host;
    // In memory only; never written or read.
    SandboxSettings sandbox;

    bool operator==(const Config&) const = default;

    // ---- resolution (provider, model, keys, base URLs, time-out) ----
    std::string selected_provider_id() const;
    std::string effective_model() const;
    std::optional<std::string> resolve_provider_api_key(std::string_view provider) const;
    std::optional<std::string> resolve_api_key() const;
    std::optional<std::string> resolve_anthropic_api_key() const;
    std::optional<std::string> resolve_provider_api_base(std::string_view provider) const;
    std::string resolve_api_base() const;
    std::string resolve_anthropic_api_base() const;
    std::uint64_t resolve_request_timeout_secs(std::string_view provider) const;

    // ---- effort and output style ----
    // Nothing when "effort" is unset or names no level.
    std::optional<EffortLevel> effective_effort_level() const;
    // Default when "output_style" is unset or unknown.
    OutputStyle effective_output_style() const;
    // The prompt of the first catalogue style (listed for the engine home, Settings::config_dir) whose name
    // is exactly "output_style" ("default" when unset); nothing when none matches or its prompt is blank.
    std::optional<std::string> resolve_output_style_prompt(const OutputStyleCatalog& catalog) const;
};

// ---- writers (indented) and tree readers (throw ReadError) of the sub-records ----

void write_record(PrettyWriter& w, const Config& c);
void write_record(PrettyWriter& w, const ProviderConfig& p);
void write_record(PrettyWriter& w, const ModelOverride& m);
void write_record(PrettyWriter& w, const McpServerConfig& m);
void write_record(PrettyWriter& w, const AgentDefinition& a);
void write_record(PrettyWriter& w, const ManagedAgentConfig& m);
void write_record(PrettyWriter& w, const BudgetSplitPolicy& b);
void write_record(PrettyWriter& w, const CommandTemplate& c);
void write_record(PrettyWriter& w, const FormatterConfig& f);
void write_record(PrettyWriter& w, const HookMap& h);
void write_record(PrettyWriter& w, const StatusLineConfig& s);
void write_record(PrettyWriter& w, const CompletionWakeups& c);
void write_record(PrettyWriter& w, const BangCommandsConfig& b);
void write_record(PrettyWriter& w, const SkillsConfig& s);
void write_record(PrettyWriter& w, const Theme& t);
void write_record(PrettyWriter& w, const SandboxSettings& s);
void write_record(PrettyWriter& w, const LspServerConfig& l);
void write_record(PrettyWriter& w, const SerializedPermissionRule& r);

Config read_config_node(const Node& n);
ProviderConfig read_provider_config_node(const Node& n);
ModelOverride read_model_override_node(const Node& n);
McpServerConfig read_mcp_server_node(const Node& n);
AgentDefinition read_agent_node(const Node& n);
ManagedAgentConfig read_managed_agents_node(const Node& n);
BudgetSplitPolicy read_budget_split_node(const Node& n);
CommandTemplate read_command_node(const Node& n);
FormatterConfig read_formatter_node(const Node& n);
StatusLineConfig read_status_line_node(const Node& n);
CompletionWakeups read_completion_wakeups_node(const Node& n);
BangCommandsConfig read_bang_commands_node(const Node& n);
SkillsConfig read_skills_node(const Node& n);
Theme read_theme_node(const Node& n);
PermissionMode read_permission_mode_node(const Node& n);
OutputFormat read_output_format_node(const Node& n);
SandboxSettings read_sandbox_node(const Node& n);
LspServerConfig read_lsp_server_node(const Node& n);
SerializedPermissionRule read_permission_rule_node(const Node& n);
HookMatcher read_hook_matcher_node(const Node& n);

// A description of why a record cannot be written (a path that is not UTF-8, a number the reader could not
// take back), or nothing when it can.
std::optional<std::string> unwritable_reason(const Config& c);

// Reads one record from JSON text (tests and tools); errors carry line and column.
tolm::base::Result<Config, JsonError> read_config(std::string_view text);
std::string write_config(const Config& c);

}  // namespace ostrel::core
