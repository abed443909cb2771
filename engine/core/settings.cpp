/*
 * Turns a settings record into JSON text and back, and works out where on disk that text lives.
 * Loading goes from a path through a UTF-8 check and a JSON parse into read_settings_node, which
 * fills a Settings key by key. Saving first proves that a file already at the path still parses,
 * then builds the whole text, makes the directories and hands the text to an atomic write.
 * Failures from these steps come back as a SettingsError holding readable text. No state is kept
 * between calls: the global path is worked out afresh from the environment and the disk each time.
 */
#include "engine/core/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;

namespace {

// Returns a copy, so the result stays good if the environment changes later. A variable set to
// nothing gives an empty string, not nullopt, which is why config_dir also tests for empty.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable must leave
    // here.
    if (!v)
        return std::nullopt;
    return std::string(v);
}

// Keeps the number beside the words: on Linux, 2 gives "No such file or directory (os error 2)".
// It takes an errno-style value, which the callers get either from errno itself or from an error
// code's value().
std::string os_error_text(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

// Reads a whole file as UTF-8 text; the error is the I/O error's own text.
Result<std::string, SettingsError> read_utf8_file(const std::filesystem::path& path) {
    auto read = tolm::base::read_file(path);
    if (!read)
        return err(SettingsError{os_error_text(read.error().value())});
    std::string data = std::move(read).value();
    // Checked before any parsing, so a badly encoded file is reported as such and not as a JSON
    // syntax error. It also stops a save, because save_to_path reads the existing file through
    // here.
    if (!utf8::is_valid(data))
        return err(SettingsError{"stream did not contain valid UTF-8"});
    return data;
}

// The numbers given to get and opt are positions in the key list, so 2 means custom_system_prompt.
// Reordering the list means renumbering the calls below it.
ProjectSettings read_project_node(const Node& n) {
    FieldReader f(n, "struct ProjectSettings", {{"allowed_tools"}, {"mcp_servers"}, {"custom_system_prompt"}},
                  3);
    ProjectSettings p;
    if (auto* v = f.get(0))
        p.allowed_tools = read_string_list(*v);
    if (auto* v = f.get(1)) {
        if (!v->is_array())
            fail_type(*v, "a sequence");
        for (const auto& e : v->items())
            p.mcp_servers.push_back(read_mcp_server_node(e));
    }
    if (auto* v = f.opt(2))
        p.custom_system_prompt = read_string(*v);
    return p;
}

// Repeats collapse and the order of the text is lost: ["b", "a", "b"] becomes {a, b}, and a later
// save writes "a" then "b".
std::set<std::string> read_string_set(const Node& n) {
    auto list = read_string_list(n);
    return std::set<std::string>(list.begin(), list.end());
}

// Shared by the settings that map a free-form name to a record; `read` converts one member's
// value. Being a std::map, the result is sorted by name, so a save writes entries in that order
// and not in the order of the source text.
template <class T, class F>
std::map<std::string, T> read_record_map(const Node& n, F&& read) {
    if (!n.is_object())
        fail_type(n, "a map");
    std::map<std::string, T> out;
    // Assignment through operator[] means that if a key turns up twice, the later value replaces
    // the earlier one.
    for (const auto& m : n.members())
        out[m.key] = read(m.value);
    return out;
}

// The trailing numbers in the key list are the indexes used by the get, opt and set_bool calls
// below. Add a new key at the end, or renumber each later call; a slip would read one setting's
// value into another's field. The spelling must also match what write_settings emits, or a saved
// value will not be found on the next load. Entry 16 has two spellings, of which the writer uses
// the first.
Settings read_settings_node(const Node& n) {
    FieldReader f(n, "struct Settings",
                  {
                      {"config"},                             // 0
                      {"version"},                            // 1
                      {"projects"},                           // 2
                      {"remoteControlAtStartup"},             // 3
                      {"trustProjectMcpServers"},             // 4
                      {"permissionRules"},                    // 5
                      {"enabledPlugins"},                     // 6
                      {"disabledPlugins"},                    // 7
                      {"disabledMcpServers"},                 // 8
                      {"hasCompletedOnboarding"},             // 9
                      {"skipDangerousModePermissionPrompt"},  // 10
                      {"allowedBashPrefixes"},                // 11
                      {"sandbox"},                            // 12
                      {"lastSeenVersion"},                    // 13
                      {"provider"},                           // 14
                      {"providers"},                          // 15
                      {"modelOverrides", "model_overrides"},  // 16
                      {"commands"},                           // 17
                      {"formatter"},                          // 18
                      {"agents"},                             // 19
                      {"hooks"},                              // 20
                      {"skills"},                             // 21
                      {"managed_agents"},                     // 22
                      {"autoCopyOnHighlight"},                // 23
                      {"showCwd"},                            // 24
                      {"showGitBranch"},                      // 25
                      {"notifications"},                      // 26
                      {"showTurnDuration"},                   // 27
                      {"reduceMotion"},                       // 28
                      {"terminalProgressBar"},                // 29
                      {"terminalProgramStatus"},              // 30
                      {"autoCompact"},                        // 31
                      {"fileAutocompleteLimit"},              // 32
                      {"fileAutocompleteShowHiddenFiles"},    // 33
                      {"fileInjectionEnabled"},               // 34
                      {"fileInjectionMaxSize"},               // 35
                  },
                  0);
    Settings s;
    // Keys missing from a text read differently from the in-memory default record.
    s.show_cwd = s.show_git_branch = s.notifications = true;
    // These must be set before the reads below, which assign a field just when its key is found. A
    // text without fileAutocompleteLimit therefore yields 15, while one that says 40 yields 40.
    s.terminal_progress_bar = s.terminal_program_status = true;
    s.file_autocomplete_limit = 15;
    s.file_injection_enabled = true;
    s.file_injection_max_size = 100;

    // Leaves `out` untouched when the key is absent, so the value already in the record acts as
    // the default.
    auto set_bool = [&](std::size_t i, bool& out) {
        if (auto* v = f.get(i))
            out = read_bool(*v);
    };
    if (auto* v = f.get(0))
        s.config = read_config_node(*v);
    // version, lastSeenVersion, provider and managed_agents go through opt, where the other keys
    // use get. Their fields may be unset, and write_settings puts null for an unset version or
    // managed_agents, so the reader has to take that back.
    if (auto* v = f.opt(1))
        s.version = read_u32(*v);
    if (auto* v = f.get(2))
        s.projects = read_record_map<ProjectSettings>(*v, read_project_node);
    set_bool(3, s.remote_control_at_startup);
    set_bool(4, s.trust_project_mcp_servers);
    if (auto* v = f.get(5)) {
        if (!v->is_array())
            fail_type(*v, "a sequence");
        for (const auto& e : v->items())
            s.permission_rules.push_back(read_permission_rule_node(e));
    }
    if (auto* v = f.get(6))
        s.enabled_plugins = read_string_set(*v);
    if (auto* v = f.get(7))
        s.disabled_plugins = read_string_set(*v);
    if (auto* v = f.get(8))
        s.disabled_mcp_servers = read_string_set(*v);
    set_bool(9, s.has_completed_onboarding);
    set_bool(10, s.skip_dangerous_mode_permission_prompt);
    if (auto* v = f.get(11))
        s.allowed_bash_prefixes = read_string_list(*v);
    if (auto* v = f.get(12))
        s.sandbox = read_sandbox_node(*v);
    if (auto* v = f.opt(13))
        s.last_seen_version = read_string(*v);
    if (auto* v = f.opt(14))
        s.provider = read_string(*v);
    if (auto* v = f.get(15))
        s.providers = read_record_map<ProviderConfig>(*v, read_provider_config_node);
    if (auto* v = f.get(16))
        s.model_overrides = read_record_map<ModelOverride>(*v, read_model_override_node);
    if (auto* v = f.get(17))
        s.commands = read_record_map<CommandTemplate>(*v, read_command_node);
    if (auto* v = f.get(18))
        s.formatter = read_record_map<FormatterConfig>(*v, read_formatter_node);
    if (auto* v = f.get(19))
        s.agents = read_record_map<AgentDefinition>(*v, read_agent_node);
    // Hooks take a different route from the other maps: the node is first converted to a general
    // value, which deserialize_hook_map then interprets.
    if (auto* v = f.get(20))
        s.hooks = deserialize_hook_map(node_to_value(*v));
    if (auto* v = f.get(21))
        s.skills = read_skills_node(*v);
    if (auto* v = f.opt(22))
        s.managed_agents = read_managed_agents_node(*v);
    set_bool(23, s.auto_copy_on_highlight);
    set_bool(24, s.show_cwd);
    set_bool(25, s.show_git_branch);
    set_bool(26, s.notifications);
    set_bool(27, s.show_turn_duration);
    set_bool(28, s.reduce_motion);
    set_bool(29, s.terminal_progress_bar);
    set_bool(30, s.terminal_program_status);
    set_bool(31, s.auto_compact);
    if (auto* v = f.get(32))
        s.file_autocomplete_limit = read_u64(*v);
    set_bool(33, s.file_autocomplete_show_hidden_files);
    set_bool(34, s.file_injection_enabled);
    if (auto* v = f.get(35))
        s.file_injection_max_size = read_u64(*v);
    return s;
}

// Counterpart of read_record_map. The write_record overload is picked by T, so a new record type
// needs one before it can be used here. An empty map still produces an empty object.
template <class T>
void write_record_map(PrettyWriter& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
        w.key(k);
        write_record(w, v);
    }
    w.end_object();
}

// Emits keys in the same order as the list in read_settings_node, which makes the two easy to
// compare when adding a setting. Each key call must be followed by exactly one value, be it a
// scalar, an array or an object, or the output stops being valid JSON. The record is written in
// full, including settings that still hold their defaults.
void write_settings(PrettyWriter& w, const Settings& s) {
    auto b = [&](std::string_view k, bool v) {
        w.key(k);
        w.boolean(v);
    };
    // Iterating a std::set gives sorted output, so the same set always produces the same text.
    auto set = [&](std::string_view k, const std::set<std::string>& v) {
        w.key(k);
        w.begin_array();
        for (const auto& x : v)
            w.string(x);
        w.end_array();
    };
    w.begin_object();
    w.key("config");
    write_record(w, s.config);
    w.key("version");
    // An unset version is written as null and not left out.
    s.version ? w.u64(*s.version) : w.null();
    w.key("projects");
    w.begin_object();
    for (const auto& [k, p] : s.projects) {
        w.key(k);
        w.begin_object();
        w.key("allowed_tools");
        w.string_list(p.allowed_tools);
        w.key("mcp_servers");
        w.begin_array();
        for (const auto& m : p.mcp_servers)
            write_record(w, m);
        w.end_array();
        w.key("custom_system_prompt");
        w.opt_string(p.custom_system_prompt);
        w.end_object();
    }
    w.end_object();
    b("remoteControlAtStartup", s.remote_control_at_startup);
    b("trustProjectMcpServers", s.trust_project_mcp_servers);
    w.key("permissionRules");
    w.begin_array();
    for (const auto& r : s.permission_rules)
        write_record(w, r);
    w.end_array();
    set("enabledPlugins", s.enabled_plugins);
    set("disabledPlugins", s.disabled_plugins);
    set("disabledMcpServers", s.disabled_mcp_servers);
    b("hasCompletedOnboarding", s.has_completed_onboarding);
    b("skipDangerousModePermissionPrompt", s.skip_dangerous_mode_permission_prompt);
    w.key("allowedBashPrefixes");
    w.string_list(s.allowed_bash_prefixes);
    w.key("sandbox");
    write_record(w, s.sandbox);
    w.key("lastSeenVersion");
    w.opt_string(s.last_seen_version);
    w.key("provider");
    w.opt_string(s.provider);
    w.key("providers");
    write_record_map(w, s.providers);
    w.key("modelOverrides");
    write_record_map(w, s.model_overrides);
    w.key("commands");
    write_record_map(w, s.commands);
    w.key("formatter");
    write_record_map(w, s.formatter);
    w.key("agents");
    write_record_map(w, s.agents);
    // hooks is the one top-level key that is dropped when empty; the other maps are written as
    // empty objects. Reading such a text back finds no hooks key and leaves the field as it was
    // constructed.
    if (!s.hooks.empty()) {
        w.key("hooks");
        write_record(w, s.hooks);
    }
    w.key("skills");
    write_record(w, s.skills);
    w.key("managed_agents");
    s.managed_agents ? write_record(w, *s.managed_agents) : w.null();
    b("autoCopyOnHighlight", s.auto_copy_on_highlight);
    b("showCwd", s.show_cwd);
    b("showGitBranch", s.show_git_branch);
    b("notifications", s.notifications);
    b("showTurnDuration", s.show_turn_duration);
    b("reduceMotion", s.reduce_motion);
    b("terminalProgressBar", s.terminal_progress_bar);
    b("terminalProgramStatus", s.terminal_program_status);
    b("autoCompact", s.auto_compact);
    w.key("fileAutocompleteLimit");
    w.u64(s.file_autocomplete_limit);
    b("fileAutocompleteShowHiddenFiles", s.file_autocomplete_show_hidden_files);
    b("fileInjectionEnabled", s.file_injection_enabled);
    w.key("fileInjectionMaxSize");
    w.u64(s.file_injection_max_size);
    w.end_object();
}

// JSON has no form for NaN or infinity, so a record holding one has to be caught before it is
// turned into text. Returns the reason, or nullopt when the record can be written. The config part
// is judged by its own overload.
std::optional<std::string> unwritable_reason(const Settings& s) {
    if (auto r = unwritable_reason(s.config))
        return r;
    // The two caps are looked at just when the split kind is FixedCaps; under another kind their
    // values do not block a save.
    if (s.managed_agents && s.managed_agents->budget_split.kind == BudgetSplitPolicy::Kind::FixedCaps &&
        (!std::isfinite(s.managed_agents->budget_split.manager_usd) ||
         !std::isfinite(s.managed_agents->budget_split.executor_usd)))
        return "budget_split caps are not finite numbers";
    return std::nullopt;
}

// Creates the missing directories of `dir`, each readable by the owner only.
Result<void, SettingsError> create_private_dirs(const std::filesystem::path& dir) {
    // A bare file name such as "settings.json" has an empty parent path, meaning the current
    // directory, so there is nothing to create. This also ends the recursion for relative paths.
    if (dir.empty())
        return {};
    std::error_code ec;
    // The error_code form does not throw. If the check itself fails it counts as "not a
    // directory", and the mkdir below reports the real cause.
    if (std::filesystem::is_directory(dir, ec))
        return {};
    // Parents come first because mkdir makes one level at a time. For /a/b/c with /a present, the
    // calls descend to /a, return, then make /a/b and /a/b/c. The parent of "/" is "/" itself, so
    // without the inequality test the recursion would not end there.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        auto r = create_private_dirs(parent);
        if (!r)
            return r;
    }
    // EEXIST is accepted because another process may create the directory between the check above
    // and this call. Directories that already exist keep the mode they have.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(SettingsError{os_error_text(errno)});
    return {};
}

Result<void, SettingsError> write_atomically(const std::filesystem::path& path, std::string_view text) {
    if (auto written = tolm::base::write_file_atomic(path, text); !written)
        return err(SettingsError{os_error_text(written.error().code.value())});
    return {};
}

}  // namespace

// The first match wins: a non-empty OSTREL_HOME taken as it stands, an existing .ostrel under
// home, an absolute XDG_CONFIG_HOME, then .config/ostrel under home. With home /home/u and
// XDG_CONFIG_HOME=/cfg the result is /cfg/ostrel, unless /home/u/.ostrel exists. The directory is
// not created here, and the answer can change between calls if the environment or the disk does.
std::filesystem::path Settings::config_dir() {
    if (auto v = env_value("OSTREL_HOME"); v && !v->empty())
        return std::filesystem::path(*v);
    // Without a known home directory the lookup goes on relative to the current directory.
    std::filesystem::path home = tolm::base::home_dir().value_or(std::filesystem::path("."));
    std::error_code ec;
    if (std::filesystem::is_directory(home / ".ostrel", ec))
        return home / ".ostrel";
    // An empty or relative value is passed over, and the default under home is used.
    if (auto x = env_value("XDG_CONFIG_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
        return std::filesystem::path(*x) / "ostrel";
    return home / ".config" / "ostrel";
}

std::filesystem::path Settings::global_settings_path() {
    return config_dir() / "settings.json";
}

// Both path helpers build on config_dir, so an OSTREL_HOME override moves tool output together
// with the settings.
std::filesystem::path paths::ostrel_home() {
    return Settings::config_dir();
}
std::filesystem::path paths::tool_output_dir() {
    return Settings::config_dir() / "tool-output";
}

// Works on text already in memory; `path` serves the error message alone and is not opened. Both
// loading and the check before a save come through here, so they agree on what counts as well
// formed.
Result<Settings, SettingsError> Settings::parse_file(std::string_view text,
                                                     const std::filesystem::path& path) {
    auto r = read_text<Settings>(text, [](const Node& n) { return read_settings_node(n); });
    if (!r)
        return err(
            SettingsError{fmt::format("Failed to parse settings file {}: {}. The file was not modified; fix "
                                      "the JSON and restart Ostrel.",
                                      path.native(), r.error().message)});
    return std::move(*r);
}

Result<Settings, SettingsError> Settings::load_from_path_sync(const std::filesystem::path& path) {
    struct stat st;
    // A path that stat cannot resolve, as on a first run, gives the in-memory defaults and no
    // error. That record is not the same as one parsed from a text with missing keys, for which
    // read_settings_node sets its own starting values. A file that is present but unreadable or
    // malformed is an error and never falls back to defaults.
    if (::stat(path.c_str(), &st) != 0)
        return Settings{};
    auto text = read_utf8_file(path);
    if (!text)
        return err(text.error());
    return parse_file(*text, path);
}

Result<Settings, SettingsError> Settings::load_sync() {
    return load_from_path_sync(global_settings_path());
}

// Does not check for values JSON cannot hold; save_to_path calls unwritable_reason before it, and
// another caller that needs this assurance must do the same.
std::string Settings::to_text() const {
    PrettyWriter w;
    write_settings(w, *this);
    return w.take();
}

// The target is the global path as it resolves now. A record loaded from some other path through
// load_from_path_sync is not written back there; use save_to_path for that.
Result<void, SettingsError> Settings::save() const {
    return save_to_path(global_settings_path());
}

// Order matters: check the old file, check the record, build the text, make the directories,
// write. Each step returns at once on failure, so the file is not touched unless all the earlier
// ones succeeded.
Result<void, SettingsError> Settings::save_to_path(const std::filesystem::path& path) const {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        auto existing = read_utf8_file(path);
        if (!existing)
            return err(existing.error());
        // Parsed purely as a test, so that a file with a typo made by hand is not lost. The values
        // are dropped, not merged: on success the new text replaces the whole file, including
        // edits made to it since this record was loaded.
        auto parsed = parse_file(*existing, path);
        if (!parsed)
            return err(SettingsError{fmt::format("Refusing to overwrite malformed settings file {}: {}",
                                                 path.native(), parsed.error().message)});
    }
    // The text is made before anything on disk changes, so a record that cannot be written leaves all as
    // it was.
    if (auto why = unwritable_reason(*this))
        return err(SettingsError{*why});
    std::string text = to_text();
    // Needed on a first save, when the settings directory may not exist yet.
    if (auto r = create_private_dirs(path.parent_path()); !r)
        return r;
    return write_atomically(path, text);
}

}  // namespace ostrel::core
