/*
 * Turns configuration JSON into typed records and back. Record readers wrap their node in a
 * FieldReader, whose table of names fixes the index by which each field is fetched, and a matching
 * write_record emits the members in a fixed order. read_config parses a text and fills a Config
 * through read_config_node, while write_config runs the writers and unwritable_reason names values
 * that have no proper text form. A bad value makes a reader fail as a whole, except among the
 * hooks, where bad entries become warnings. The Config methods at the end interpret the effort and
 * output style, which are stored as plain text.
 */
#include "engine/core/config.hpp"

#include <cmath>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/json_out.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;

namespace {

// The name tables are indexed by enum value: to_string casts an enumerator to an index, and the
// readers cast a found index back. The order of the entries must therefore follow the order of the
// enumerators, or stored names would silently change their meaning.
constexpr std::string_view kPermissionModes[] = {"default", "acceptEdits", "bypassPermissions", "plan"};
constexpr std::string_view kOutputFormats[] = {"text", "json", "streamjson"};
constexpr std::string_view kSandboxModes[] = {"off", "workspace-write", "read-only"};
// The position is the HookEvent value in both directions: "Stop" stands at index 3, so
// hook_event_from_name returns the event with value 3 and to_string leads back to "Stop".
constexpr std::string_view kHookEvents[] = {
    "PreToolUse",   "PostToolUse", "UserPromptSubmit", "Stop",       "SubagentStop",
    "SessionStart", "SessionEnd",  "Notification",     "PreCompact", "PostModelTurn"};
// Besides matching the enum, these positions are wired into read_budget_split_node, which compares
// the index with 1 for percentage and 2 for fixed_caps.
constexpr std::string_view kBudgetTags[] = {"shared_pool", "percentage", "fixed_caps"};
// read_permission_rule_node passes the length of this table as a literal 2, so a third action
// needs that number raised too.
constexpr std::string_view kActions[] = {"Allow", "Deny"};

// Hands out the native bytes without conversion, which yields a std::string only where paths are
// stored as char, as on POSIX systems. Such bytes need not be valid UTF-8; unwritable_reason tests
// for that.
std::string path_text(const std::filesystem::path& p) {
    return p.native();
}

// ---- small reading helpers ----

std::optional<std::string> opt_str(const FieldReader& f, std::size_t i) {
    // A null pointer means there is no value and the result stays empty. Whatever opt does return
    // goes to the typed reader, so a present value is not dropped here. The four helpers below
    // work the same way for their types.
    if (auto* v = f.opt(i))
        return read_string(*v);
    return std::nullopt;
}
std::optional<std::uint64_t> opt_u64(const FieldReader& f, std::size_t i) {
    if (auto* v = f.opt(i))
        return read_u64(*v);
    return std::nullopt;
}
std::optional<std::uint32_t> opt_u32(const FieldReader& f, std::size_t i) {
    if (auto* v = f.opt(i))
        return read_u32(*v);
    return std::nullopt;
}
std::optional<bool> opt_bool(const FieldReader& f, std::size_t i) {
    if (auto* v = f.opt(i))
        return read_bool(*v);
    return std::nullopt;
}
std::optional<double> opt_f64(const FieldReader& f, std::size_t i) {
    if (auto* v = f.opt(i))
        return read_f64(*v);
    return std::nullopt;
}

// Applies the reader to each member and collects the results in a local map, so a failure part-way
// leaves the caller's record without a half-filled map. An empty object gives an empty map. T must
// be default constructible, because operator[] creates the entry that is then assigned.
template <class T, class F>
std::map<std::string, T> read_map(const Node& n, F&& read) {
    if (!n.is_object())
        fail_type(n, "a map");
    std::map<std::string, T> out;
    for (const auto& m : n.members())
        out[m.key] = read(m.value);  // a repeated name: the later entry wins
    return out;
}

std::map<std::string, std::string> read_string_map(const Node& n) {
    return read_map<std::string>(n, [](const Node& v) { return read_string(v); });
}

// Keeps the order and any duplicates of the array. As in read_map, one failing element fails the
// whole list, and the caller's field is assigned only after all elements were read.
template <class T, class F>
std::vector<T> read_list(const Node& n, F&& read) {
    if (!n.is_array())
        fail_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(n.items().size());
    for (const auto& e : n.items())
        out.push_back(read(e));
    return out;
}

// The text becomes a path as it stands: nothing is resolved, normalised or looked up on disk, so a
// relative path stays relative.
std::vector<std::filesystem::path> read_path_list(const Node& n) {
    return read_list<std::filesystem::path>(
        n, [](const Node& v) { return std::filesystem::path(read_string(v)); });
}

// ---- small writing helpers ----

void write_string_map(PrettyWriter& w, const std::map<std::string, std::string>& m) {
    // std::map iterates in key order, so names come out sorted whatever order the text had: a map
    // read from entries B, A is written as A, B. This keeps repeated writes of equal records
    // identical.
    w.begin_object();
    for (const auto& [k, v] : m) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
}

// The write_record call depends on T, so argument-dependent lookup at instantiation finds the
// overload in the namespace of T, even one defined further down. A new record type used in a map
// needs such an overload.
template <class T>
void write_map(PrettyWriter& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
        w.key(k);
        write_record(w, v);
    }
    w.end_object();
}

// Elements keep their vector order, unlike map entries, which come out sorted.
template <class T>
void write_list(PrettyWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& v : list)
        write_record(w, v);
    w.end_array();
}

// The caller has already written the key, so an empty optional must still produce a value, here
// null. Optionals of 32 bits, such as max_tokens and max_turns, widen to 64 bits on the call, and
// an empty one stays empty.
void opt_u64_value(PrettyWriter& w, std::optional<std::uint64_t> v) {
    v ? w.u64(*v) : w.null();
}
void opt_f64_value(PrettyWriter& w, std::optional<double> v) {
    v ? w.floating(*v) : w.null();
}

}  // namespace

// ---- enumerations ----

std::string_view to_string(PermissionMode m) {
    // The index is not range-checked, so the argument must be a declared enumerator. The returned
    // view refers to a string literal and stays valid for the whole run. The same holds for the
    // overloads below.
    return kPermissionModes[static_cast<std::size_t>(m)];
}
std::string_view to_string(OutputFormat f) {
    return kOutputFormats[static_cast<std::size_t>(f)];
}
std::string_view to_string(SandboxMode m) {
    return kSandboxModes[static_cast<std::size_t>(m)];
}
std::string_view to_string(HookEvent e) {
    return kHookEvents[static_cast<std::size_t>(e)];
}

// Compares whole names with case, so "stop" finds nothing. It returns nothing instead of failing,
// which leaves the choice to the caller; parse_hook_map skips the entry with a warning.
std::optional<HookEvent> hook_event_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kHookEvents); ++i)
        if (kHookEvents[i] == name)
            return static_cast<HookEvent>(i);
    return std::nullopt;
}

// Appends one member to the text of a JSON object whose braces the caller writes. The caller
// passes first as true for the opening entry only, since the comma goes in front: with first
// false, the key "event" and the event named Stop, the text grows by ,"event":"Stop".
void write_hook_event_entry(std::string& out, bool first, std::string_view key, HookEvent e) {
    StringSink sink{out};
    if (!first)
        out.push_back(',');
    write_json_string(sink, key);
    out.push_back(':');
    write_json_string(sink, to_string(e));
}

std::string default_mcp_type() {
    return "stdio";
}
std::string default_agent_access() {
    return "full";
}

// The names are copied, so the list stays usable after the map changes or is gone. Their order is
// the iteration order of the map.
std::vector<std::string> collect_keys(const ProviderMap& providers) {
    std::vector<std::string> out;
    out.reserve(providers.size());
    for (const auto& [k, _] : providers)
        out.push_back(k);
    return out;
}

// read_unit_variant yields the position of the name in the table, and the cast relies on that
// position being the enum value: "acceptEdits" gives 1.
PermissionMode read_permission_mode_node(const Node& n) {
    return static_cast<PermissionMode>(
        read_unit_variant(n, kPermissionModes, std::size(kPermissionModes), false));
}
OutputFormat read_output_format_node(const Node& n) {
    return static_cast<OutputFormat>(read_unit_variant(n, kOutputFormats, std::size(kOutputFormats), false));
}

// Accepts a bare name or an object with one entry. "dark" selects the built-in theme, while a name
// that is not built in, such as "solarized", becomes a custom theme instead of an error.
// {"custom": "dark"} gives a custom theme named dark, because the key "custom" bypasses the list
// of built-in names; under any other key the value is looked up like a bare name.
Theme read_theme_node(const Node& n) {
    auto from_name = [](const std::string& s) {
        if (s == "default")
            return Theme{Theme::Kind::Default, {}};
        if (s == "dark")
            return Theme{Theme::Kind::Dark, {}};
        if (s == "light")
            return Theme{Theme::Kind::Light, {}};
        if (s == "deuteranopia")
            return Theme{Theme::Kind::Deuteranopia, {}};
        return Theme::custom_theme(s);
    };
    if (n.is_string())
        return from_name(n.as_string());
    if (n.is_object()) {
        // Both size checks come before the first member is taken, so the access at index 0 is
        // within bounds and a second entry is reported, not silently ignored.
        if (n.members().empty())
            fail(n, "empty theme object");
        if (n.members().size() > 1)
            fail(n, "invalid length, expected a theme object with a single entry");
        const auto& only = n.members()[0];
        // The value has to be text whatever the key is, so it is read before the key decides how
        // to interpret it.
        std::string name = read_string(only.value);
        if (only.key == "custom")
            return Theme::custom_theme(std::move(name));
        return from_name(name);
    }
    // Reached by nodes that are neither text nor object. It ends in an exception, which is why no
    // return follows.
    fail_type(n, "a theme name or a custom theme object");
}

// A custom theme is written as an object, not as its bare name. Otherwise a custom theme called
// dark would come back as the built-in one. A new kind needs its own case, since the switch has no
// default and the key written before it would be left without a value.
void write_record(PrettyWriter& w, const Theme& t) {
    switch (t.kind) {
        case Theme::Kind::Default:
            w.string("default");
            break;
        case Theme::Kind::Dark:
            w.string("dark");
            break;
        case Theme::Kind::Light:
            w.string("light");
            break;
        case Theme::Kind::Deuteranopia:
            w.string("deuteranopia");
            break;
        case Theme::Kind::Custom:
            w.begin_object();
            w.key("custom");
            w.string(t.custom);
            w.end_object();
            break;
    }
}

// ---- interface options ----

StatusLineConfig read_status_line_node(const Node& n) {
    // Where the table lists two names for a field, they are two spellings of the same setting, and
    // write_record uses the first one. The positions in this table are the numbers passed to
    // required and opt below.
    FieldReader f(
        n, "struct StatusLineConfig",
        {{"command"}, {"pollIntervalMs", "poll_interval_ms"}, {"padding"}, {"maxLines", "max_lines"}}, 1);
    StatusLineConfig s;
    s.command = read_string(f.required(0));
    s.poll_interval_ms = opt_u64(f, 1);
    if (auto* v = f.opt(2))
        s.padding = read_u16(*v);
    if (auto* v = f.opt(3))
        s.max_lines = read_u16(*v);
    return s;
}

void write_record(PrettyWriter& w, const StatusLineConfig& s) {
    w.begin_object();
    w.key("command");
    w.string(s.command);
    // The optional members are left out when unset, not written as null, so the text shows just
    // what was configured.
    if (s.poll_interval_ms) {
        w.key("pollIntervalMs");
        w.u64(*s.poll_interval_ms);
    }
    if (s.padding) {
        w.key("padding");
        w.u64(*s.padding);
    }
    if (s.max_lines) {
        w.key("maxLines");
        w.u64(*s.max_lines);
    }
    w.end_object();
}

CompletionWakeups read_completion_wakeups_node(const Node& n) {
    FieldReader f(n, "struct CompletionWakeups", {{"subagents"}, {"shell"}}, 0);
    // The two results are matched to the members by position, subagents first and shell second.
    // Both have the same type, so a swap would compile and exchange the switches. An unset switch
    // stays distinct from false.
    return CompletionWakeups{opt_bool(f, 0), opt_bool(f, 1)};
}

void write_record(PrettyWriter& w, const CompletionWakeups& c) {
    w.begin_object();
    if (c.subagents) {
        w.key("subagents");
        w.boolean(*c.subagents);
    }
    if (c.shell) {
        w.key("shell");
        w.boolean(*c.shell);
    }
    w.end_object();
}

BangCommandsConfig read_bang_commands_node(const Node& n) {
    FieldReader f(n, "struct BangCommandsConfig", {{"enabled"}, {"showInTranscript"}}, 0);
    // The record starts with the initial values of its struct, and a key that is missing leaves
    // them alone. Defaults are therefore changed in the struct, not here.
    BangCommandsConfig b;
    if (auto* v = f.get(0))
        b.enabled = read_bool(*v);
    if (auto* v = f.get(1))
        b.show_in_transcript = read_bool(*v);
    return b;
}

// Both switches are written even when they equal their defaults, so a saved text keeps its meaning
// if a default changes later.
void write_record(PrettyWriter& w, const BangCommandsConfig& b) {
    w.begin_object();
    w.key("enabled");
    w.boolean(b.enabled);
    w.key("showInTranscript");
    w.boolean(b.show_in_transcript);
    w.end_object();
}

SkillsConfig read_skills_node(const Node& n) {
    FieldReader f(n, "struct SkillsConfig", {{"paths"}, {"urls"}}, 0);
    // A missing list leaves the member as it was constructed, and a list that is given replaces it
    // as a whole.
    SkillsConfig s;
    if (auto* v = f.get(0))
        s.paths = read_string_list(*v);
    if (auto* v = f.get(1))
        s.urls = read_string_list(*v);
    return s;
}

void write_record(PrettyWriter& w, const SkillsConfig& s) {
    w.begin_object();
    w.key("paths");
    w.string_list(s.paths);
    w.key("urls");
    w.string_list(s.urls);
    w.end_object();
}

// ---- sandbox, language servers, permission rules ----

SandboxSettings read_sandbox_node(const Node& n) {
    FieldReader f(n, "struct SandboxSettings", {{"mode"}, {"network"}, {"unsandboxedPrefixes"}}, 0);
    // The mode travels as its position in kSandboxModes: "read-only" is found at index 2 and cast
    // to SandboxMode, and to_string leads back on writing. A missing mode, network switch or
    // prefix list keeps the initial value of the struct.
    SandboxSettings s;
    if (auto* v = f.get(0))
        s.mode =
            static_cast<SandboxMode>(read_unit_variant(*v, kSandboxModes, std::size(kSandboxModes), false));
    if (auto* v = f.get(1))
        s.network = read_bool(*v);
    if (auto* v = f.get(2))
        s.unsandboxed_prefixes = read_string_list(*v);
    return s;
}

void write_record(PrettyWriter& w, const SandboxSettings& s) {
    w.begin_object();
    w.key("mode");
    w.string(to_string(s.mode));
    w.key("network");
    w.boolean(s.network);
    w.key("unsandboxedPrefixes");
    w.string_list(s.unsandboxed_prefixes);
    w.end_object();
}

LspServerConfig read_lsp_server_node(const Node& n) {
    FieldReader f(n, "struct LspServerConfig",
                  {{"name"},
                   {"command"},
                   {"args"},
                   {"file_patterns"},
                   {"initialization_options"},
                   {"extension_to_language"},
                   {"env"}},
                  2);
    // Name and command are the members a server entry cannot do without; the rest may be missing.
    // Since the servers are read as a list, an entry without one of them fails the whole list.
    LspServerConfig l;
    l.name = read_string(f.required(0));
    l.command = read_string(f.required(1));
    if (auto* v = f.get(2))
        l.args = read_string_list(*v);
    if (auto* v = f.get(3))
        l.file_patterns = read_string_list(*v);
    // Kept as raw JSON of any shape, because the language server protocol leaves the form of the
    // initialization options to each server.
    if (auto* v = f.opt(4))
        l.initialization_options = node_to_value(*v);
    if (auto* v = f.get(5))
        l.extension_to_language = read_string_map(*v);
    if (auto* v = f.get(6))
        l.env = read_string_map(*v);
    return l;
}

void write_record(PrettyWriter& w, const LspServerConfig& l) {
    w.begin_object();
    w.key("name");
    w.string(l.name);
    w.key("command");
    w.string(l.command);
    w.key("args");
    w.string_list(l.args);
    w.key("file_patterns");
    w.string_list(l.file_patterns);
    w.key("initialization_options");
    // Both arms are calls made for their effect. An unset value is written as null, since the key
    // already stands in the output.
    l.initialization_options ? w.value(*l.initialization_options) : w.null();
    w.key("extension_to_language");
    write_string_map(w, l.extension_to_language);
    w.key("env");
    write_string_map(w, l.env);
    w.end_object();
}

SerializedPermissionRule read_permission_rule_node(const Node& n) {
    FieldReader f(n, "struct SerializedPermissionRule", {{"tool_name"}, {"path_pattern"}, {"action"}}, 3);
    // Tool name and path pattern may be missing, but a rule without an action is an error: there
    // is no default that would quietly turn it into an allow or a deny.
    SerializedPermissionRule r;
    r.tool_name = opt_str(f, 0);
    r.path_pattern = opt_str(f, 1);
    r.action =
        static_cast<SerializedPermissionRule::Action>(read_unit_variant(f.required(2), kActions, 2, false));
    return r;
}

void write_record(PrettyWriter& w, const SerializedPermissionRule& r) {
    w.begin_object();
    w.key("tool_name");
    w.opt_string(r.tool_name);
    w.key("path_pattern");
    w.opt_string(r.path_pattern);
    w.key("action");
    w.string(kActions[static_cast<std::size_t>(r.action)]);
    w.end_object();
}

// ---- providers and overrides ----

ProviderConfig read_provider_config_node(const Node& n) {
    FieldReader f(n, "struct ProviderConfig",
                  {{"api_key"},
                   {"api_base"},
                   {"enabled"},
                   {"models_whitelist"},
                   {"models_blacklist"},
                   {"options"},
                   {"requestTimeoutSecs", "request_timeout_secs"}},
                  2);
    // Keys that are missing keep the initial values of the struct, so a provider entry can name
    // just the settings it needs.
    ProviderConfig p;
    p.api_key = opt_str(f, 0);
    p.api_base = opt_str(f, 1);
    if (auto* v = f.get(2))
        p.enabled = read_bool(*v);
    if (auto* v = f.get(3))
        p.models_whitelist = read_string_list(*v);
    if (auto* v = f.get(4))
        p.models_blacklist = read_string_list(*v);
    // Each option value keeps its own JSON type, so a number and a text can stand side by side
    // under different names.
    if (auto* v = f.get(5))
        p.options = read_map<nlohmann::json>(*v, [](const Node& x) { return node_to_value(x); });
    p.request_timeout_secs = opt_u64(f, 6);
    return p;
}

void write_record(PrettyWriter& w, const ProviderConfig& p) {
    w.begin_object();
    w.key("api_key");
    w.opt_string(p.api_key);
    w.key("api_base");
    w.opt_string(p.api_base);
    w.key("enabled");
    w.boolean(p.enabled);
    w.key("models_whitelist");
    w.string_list(p.models_whitelist);
    w.key("models_blacklist");
    w.string_list(p.models_blacklist);
    w.key("options");
    // The options are written in a loop of their own, because their values are raw JSON and have
    // no write_record overload for write_map to use.
    w.begin_object();
    for (const auto& [k, v] : p.options) {
        w.key(k);
        w.value(v);
    }
    w.end_object();
    // Left out when unset, unlike the keys above, which are written whether they hold a value or
    // not.
    if (p.request_timeout_secs) {
        w.key("requestTimeoutSecs");
        w.u64(*p.request_timeout_secs);
    }
    w.end_object();
}

ModelOverride read_model_override_node(const Node& n) {
    FieldReader f(n, "struct ModelOverride",
                  {{"contextWindow", "context_window"},
                   {"maxOutputTokens", "max_output_tokens"},
                   {"name"},
                   {"releaseDate", "release_date"},
                   {"status"}},
                  0);
    // Braced initialisers are evaluated from left to right, so the fields are read in index order.
    // The same order must match the member order of ModelOverride; exchanging two fields of the
    // same type would compile and mix them up.
    return ModelOverride{opt_u32(f, 0), opt_u32(f, 1), opt_str(f, 2), opt_str(f, 3), opt_str(f, 4)};
}

// Writes the set members only, so an override that changes just the context window contains that
// single key, and one without any set member becomes an empty object.
void write_record(PrettyWriter& w, const ModelOverride& m) {
    w.begin_object();
    if (m.context_window) {
        w.key("contextWindow");
        w.u64(*m.context_window);
    }
    if (m.max_output_tokens) {
        w.key("maxOutputTokens");
        w.u64(*m.max_output_tokens);
    }
    if (m.name) {
        w.key("name");
        w.string(*m.name);
    }
    if (m.release_date) {
        w.key("releaseDate");
        w.string(*m.release_date);
    }
    if (m.status) {
        w.key("status");
        w.string(*m.status);
    }
    w.end_object();
}

// ---- MCP servers ----

McpServerConfig read_mcp_server_node(const Node& n) {
    FieldReader f(n, "struct McpServerConfig",
                  {{"name"},
                   {"command"},
                   {"args"},
                   {"env"},
                   {"url"},
                   {"type"},
                   {"headers"},
                   {"connect_timeout_ms"},
                   {"catalog_timeout_ms"}},
                  5);
    McpServerConfig m;
    // Members are checked in order; a missing name is reported after the values present were read.
    const Node* name = f.get(0);
    // The pointer is kept because it is needed twice: here to read the name, and at the end to
    // decide whether its absence must be reported.
    if (name)
        m.name = read_string(*name);
    m.command = opt_str(f, 1);
    if (auto* v = f.get(2))
        m.args = read_string_list(*v);
    if (auto* v = f.get(3))
        m.env = read_string_map(*v);
    m.url = opt_str(f, 4);
    if (auto* v = f.get(5))
        m.type = read_string(*v);
    if (auto* v = f.get(6))
        m.headers = read_string_map(*v);
    m.connect_timeout_ms = opt_u64(f, 7);
    m.catalog_timeout_ms = opt_u64(f, 8);
    // Called for its error alone; the result is not used. For {"args": 5} without a name, the
    // complaint is therefore about args, because that value was read before this point.
    if (!name)
        f.required(0);
    return m;
}

void write_record(PrettyWriter& w, const McpServerConfig& m) {
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("command");
    w.opt_string(m.command);
    w.key("args");
    w.string_list(m.args);
    w.key("env");
    write_string_map(w, m.env);
    w.key("url");
    w.opt_string(m.url);
    w.key("type");
    w.string(m.type);
    // Headers appear only when there are some, while args and env are written even when empty.
    // Reading such a text back leaves the headers as constructed.
    if (!m.headers.empty()) {
        w.key("headers");
        write_string_map(w, m.headers);
    }
    // The two timeouts are omitted when unset, whereas the unset command and url keep their keys.
    if (m.connect_timeout_ms) {
        w.key("connect_timeout_ms");
        w.u64(*m.connect_timeout_ms);
    }
    if (m.catalog_timeout_ms) {
        w.key("catalog_timeout_ms");
        w.u64(*m.catalog_timeout_ms);
    }
    w.end_object();
}

// ---- agents ----

AgentDefinition read_agent_node(const Node& n) {
    FieldReader f(n, "struct AgentDefinition",
                  {{"description"},
                   {"model"},
                   {"temperature"},
                   {"prompt"},
                   {"access"},
                   {"visible"},
                   {"max_turns"},
                   {"color"}},
                  8);
    // No field goes through required, so an empty object is a valid agent. Access and visible then
    // keep the initial values of the struct, and the optional members stay empty.
    AgentDefinition a;
    a.description = opt_str(f, 0);
    a.model = opt_str(f, 1);
    a.temperature = opt_f64(f, 2);
    a.prompt = opt_str(f, 3);
    // Any text is accepted as access; no list of permitted words is applied at this point, so code
    // that uses the value has to decide what an unfamiliar word means.
    if (auto* v = f.get(4))
        a.access = read_string(*v);
    if (auto* v = f.get(5))
        a.visible = read_bool(*v);
    a.max_turns = opt_u32(f, 6);
    a.color = opt_str(f, 7);
    return a;
}

// All eight keys are written, set or not, so the text also shows which settings of an agent exist.
void write_record(PrettyWriter& w, const AgentDefinition& a) {
    w.begin_object();
    w.key("description");
    w.opt_string(a.description);
    w.key("model");
    w.opt_string(a.model);
    w.key("temperature");
    opt_f64_value(w, a.temperature);
    w.key("prompt");
    w.opt_string(a.prompt);
    w.key("access");
    w.string(a.access);
    w.key("visible");
    w.boolean(a.visible);
    w.key("max_turns");
    opt_u64_value(w, a.max_turns);
    w.key("color");
    w.opt_string(a.color);
    w.end_object();
}

// The tag stands beside the values it governs, so the node is read twice: once to find the type
// and once with the field table of that type. {"type": "percentage", "manager_pct": 30} gives
// index 1 and a manager_pct of 30, and both dollar caps keep their initial values.
BudgetSplitPolicy read_budget_split_node(const Node& n) {
    const Node& tag =
        *take(tolm::base::json_find_tag(n, "type", "internally tagged enum BudgetSplitPolicy", kEcho));
    std::size_t idx = take(tolm::base::json_read_tag(tag, kBudgetTags, false, kEcho));
    BudgetSplitPolicy b;
    b.kind = static_cast<BudgetSplitPolicy::Kind>(idx);
    // Each table lists the tag again as field 0, so the type counts as a known name and the values
    // proper start at index 1.
    if (idx == 1) {
        FieldReader f(n, "struct variant BudgetSplitPolicy::Percentage", {{"type"}, {"manager_pct"}}, 2);
        b.manager_pct = read_u8(f.required(1));
    } else if (idx == 2) {
        FieldReader f(n, "struct variant BudgetSplitPolicy::FixedCaps",
                      {{"type"}, {"manager_usd"}, {"executor_usd"}}, 3);
        b.manager_usd = read_f64(f.required(1));
        b.executor_usd = read_f64(f.required(2));
    } else if (n.is_array() && n.items().size() > 1) {
        // In array form the shared pool consists of its tag alone: one element passes, and two
        // fail with "invalid length 2", since this kind carries no values. For an object of this
        // kind no further members are read.
        fail(n, fmt::format("invalid length {}, expected unit variant BudgetSplitPolicy::SharedPool",
                            n.items().size()));
    }
    return b;
}

// Writes just the numbers that belong to the kind. Values left in the other members, for example
// caps remaining after a change to a percentage, do not reach the text and are lost on a round
// trip.
void write_record(PrettyWriter& w, const BudgetSplitPolicy& b) {
    w.begin_object();
    w.key("type");
    w.string(kBudgetTags[static_cast<std::size_t>(b.kind)]);
    if (b.kind == BudgetSplitPolicy::Kind::Percentage) {
        w.key("manager_pct");
        w.u64(b.manager_pct);
    } else if (b.kind == BudgetSplitPolicy::Kind::FixedCaps) {
        w.key("manager_usd");
        w.floating(b.manager_usd);
        w.key("executor_usd");
        w.floating(b.executor_usd);
    }
    w.end_object();
}

ManagedAgentConfig read_managed_agents_node(const Node& n) {
    FieldReader f(n, "struct ManagedAgentConfig",
                  {{"enabled"},
                   {"manager_model"},
                   {"executor_model"},
                   {"executor_max_turns"},
                   {"max_concurrent_executors"},
                   {"budget_split"},
                   {"total_budget_usd"},
                   {"preset_name"},
                   {"executor_isolation"}},
                  3);
    ManagedAgentConfig m;
    // These three must be present as soon as the object is given, although the object itself is
    // optional in Config. There is no fallback model for either role in this reader.
    m.enabled = read_bool(f.required(0));
    m.manager_model = read_string(f.required(1));
    m.executor_model = read_string(f.required(2));
    if (auto* v = f.get(3))
        m.executor_max_turns = read_u32(*v);
    if (auto* v = f.get(4))
        m.max_concurrent_executors = read_u32(*v);
    // The split has a tagged form of its own, so it is handed to its own reader; a failure there
    // fails the whole record. Without the key the initial split of the struct remains.
    if (auto* v = f.get(5))
        m.budget_split = read_budget_split_node(*v);
    m.total_budget_usd = opt_f64(f, 6);
    m.preset_name = opt_str(f, 7);
    if (auto* v = f.get(8))
        m.executor_isolation = read_bool(*v);
    return m;
}

void write_record(PrettyWriter& w, const ManagedAgentConfig& m) {
    w.begin_object();
    w.key("enabled");
    w.boolean(m.enabled);
    w.key("manager_model");
    w.string(m.manager_model);
    w.key("executor_model");
    w.string(m.executor_model);
    w.key("executor_max_turns");
    w.u64(m.executor_max_turns);
    w.key("max_concurrent_executors");
    w.u64(m.max_concurrent_executors);
    w.key("budget_split");
    write_record(w, m.budget_split);
    w.key("total_budget_usd");
    opt_f64_value(w, m.total_budget_usd);
    w.key("preset_name");
    w.opt_string(m.preset_name);
    w.key("executor_isolation");
    w.boolean(m.executor_isolation);
    w.end_object();
}

// ---- commands and formatters ----

CommandTemplate read_command_node(const Node& n) {
    FieldReader f(n, "struct CommandTemplate", {{"template"}, {"description"}, {"agent"}, {"model"}}, 4);
    CommandTemplate c;
    // The key is "template", a reserved word in C++, so the member has another name. It is the one
    // field a command must have.
    c.template_text = read_string(f.required(0));
    c.description = opt_str(f, 1);
    c.agent = opt_str(f, 2);
    c.model = opt_str(f, 3);
    return c;
}

void write_record(PrettyWriter& w, const CommandTemplate& c) {
    w.begin_object();
    w.key("template");
    w.string(c.template_text);
    w.key("description");
    w.opt_string(c.description);
    w.key("agent");
    w.opt_string(c.agent);
    w.key("model");
    w.opt_string(c.model);
    w.end_object();
}

FormatterConfig read_formatter_node(const Node& n) {
    FieldReader f(n, "struct FormatterConfig", {{"command"}, {"extensions"}, {"disabled"}}, 2);
    FormatterConfig c;
    // The command is a list of texts, not one shell line, and has to be given together with the
    // extensions. A formatter can be switched off through disabled without removing either of
    // them.
    c.command = read_string_list(f.required(0));
    c.extensions = read_string_list(f.required(1));
    if (auto* v = f.get(2))
        c.disabled = read_bool(*v);
    return c;
}

void write_record(PrettyWriter& w, const FormatterConfig& c) {
    w.begin_object();
    w.key("command");
    w.string_list(c.command);
    w.key("extensions");
    w.string_list(c.extensions);
    w.key("disabled");
    w.boolean(c.disabled);
    w.end_object();
}

// ---- hooks ----

namespace {

// The type is checked but not stored: a missing type passes, and a given one must be "command".
// {"command": "make"} and {"type": "command", "command": "make"} therefore produce the same
// record, and the writer puts the constant back.
HookCommand read_hook_command_node(const Node& n) {
    FieldReader f(n, "struct HookCommand", {{"type"}, {"command"}, {"timeout"}}, 2);
    HookCommand c;
    if (auto* v = f.get(0)) {
        static constexpr std::string_view kTypes[] = {"command"};
        (void)read_unit_variant(*v, kTypes, 1, false);
    }
    c.command = read_string(f.required(1));
    c.timeout = opt_u64(f, 2);
    return c;
}

}  // namespace

HookMatcher read_hook_matcher_node(const Node& n) {
    FieldReader f(n, "struct HookMatcher", {{"matcher"}, {"hooks"}}, 2);
    HookMatcher m;
    m.matcher = opt_str(f, 0);
    // A matcher needs its list of hooks, and one unreadable command fails the matcher as a whole.
    // parse_hook_map then drops that matcher and not just the command.
    m.hooks = read_list<HookCommand>(f.required(1), read_hook_command_node);
    return m;
}

// Reads leniently where the other readers stop: a part that cannot be used is skipped with a
// warning and the rest is kept. Null counts as no hooks and gives no warning. An object with an
// unknown event "Foo" and a "Stop" list of one good and one bad matcher yields one Stop matcher
// and two warnings.
HookMapResult parse_hook_map(const nlohmann::json& value) {
    HookMapResult r;
    if (value.is_null())
        return r;
    if (!value.is_object()) {
        r.warnings.emplace_back("hooks must be an object of event name to matcher list");
        return r;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto event = hook_event_from_name(it.key());
        if (!event) {
            r.warnings.push_back(fmt::format("unsupported hook event '{}' skipped", it.key()));
            continue;
        }
        // The check is made per event, so one event with a wrong shape costs its own entries and
        // leaves the other events alone.
        if (!it.value().is_array()) {
            r.warnings.push_back(fmt::format("hooks.{} must be an array; skipped", it.key()));
            continue;
        }
        for (const auto& element : it.value()) {
            try {
                // The matcher is read completely before the map is touched, because operator[]
                // creates the event's list on first use. An event whose elements all fail, or
                // whose array is empty, thus leaves no empty list behind. The try block surrounds
                // a single element, so a failure does not end the loop.
                HookMatcher m = read_hook_matcher_node(node_from_value(element));
                r.map[*event].push_back(std::move(m));
            } catch (const ReadError& e) {
                r.warnings.push_back(fmt::format("hooks.{}: entry skipped: {}", it.key(), e.message));
            }
        }
    }
    return r;
}

// The variant for callers that take no warnings back: they go to the log, and whatever could be
// read is returned.
HookMap deserialize_hook_map(const nlohmann::json& value) {
    auto r = parse_hook_map(value);
    for (const auto& w : r.warnings)
        tolm::base::log::warn("ostrel_core::config", "settings: {}", w);
    // A member of a local object is not moved implicitly on return, so without std::move the map
    // would be copied.
    return std::move(r.map);
}

// Produces the shape parse_hook_map reads: event names as keys, each with an array of matchers.
// The order of matchers and of the commands inside them is kept.
void write_record(PrettyWriter& w, const HookMap& h) {
    w.begin_object();
    for (const auto& [event, matchers] : h) {
        w.key(to_string(event));
        w.begin_array();
        for (const auto& m : matchers) {
            w.begin_object();
            // A matcher without a pattern omits the key instead of writing null, and the timeout
            // below is treated alike.
            if (m.matcher) {
                w.key("matcher");
                w.string(*m.matcher);
            }
            w.key("hooks");
            w.begin_array();
            for (const auto& c : m.hooks) {
                w.begin_object();
                w.key("type");
                // A constant, because HookCommand does not keep the type and "command" is the one
                // type its reader accepts.
                w.string("command");
                w.key("command");
                w.string(c.command);
                if (c.timeout) {
                    w.key("timeout");
                    w.u64(*c.timeout);
                }
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

// ---- the configuration record ----

namespace {

// Writes to the target only when the key is present, so the target must already hold the default.
// That is why read_config_node prepares its record before it calls the group readers.
void set_bool(const FieldReader& f, std::size_t i, bool& out) {
    if (auto* v = f.get(i))
        out = read_bool(*v);
}

// Fields 0-10: model, limits, look and compaction.
void read_model_fields(const FieldReader& f, Config& c) {
    c.api_key = opt_str(f, 0);
    c.model = opt_str(f, 1);
    c.max_tokens = opt_u32(f, 2);
    if (auto* v = f.get(3))
        c.permission_mode = read_permission_mode_node(*v);
    if (auto* v = f.get(4))
        c.theme = read_theme_node(*v);
    c.output_style = opt_str(f, 5);
    c.effort = opt_str(f, 6);
    set_bool(f, 7, c.auto_compact);
    if (auto* v = f.get(8)) {
        double d = read_f64(*v);
        // The test is made after narrowing to float, not on the double. 1e39 is finite as a double
        // but exceeds the largest float, about 3.4e38, and becomes infinity with IEEE conversion,
        // so it is rejected here instead of being stored.
        if (!std::isfinite(static_cast<float>(d)))
            fail(*v, "invalid value: floating point number, expected f32");
        c.compact_threshold = static_cast<float>(d);
    }
    set_bool(f, 9, c.verbose);
    if (auto* v = f.get(10))
        c.output_format = read_output_format_node(*v);
}

// Fields 11-16: MCP and LSP servers, tool lists and the environment.
void read_tool_fields(const FieldReader& f, Config& c) {
    // One unreadable server fails the list and with it the whole configuration. The same holds for
    // the maps and records of the later groups, while the hooks are the exception.
    if (auto* v = f.get(11))
        c.mcp_servers = read_list<McpServerConfig>(*v, read_mcp_server_node);
    if (auto* v = f.get(12))
        c.lsp_servers = read_list<LspServerConfig>(*v, read_lsp_server_node);
    if (auto* v = f.get(13))
        c.allowed_tools = read_string_list(*v);
    if (auto* v = f.get(14))
        c.disallowed_tools = read_string_list(*v);
    if (auto* v = f.get(15))
        c.env = read_string_map(*v);
    set_bool(f, 16, c.enable_all_mcp_servers);
}

// Fields 17-23: system prompts, directories and hooks.
void read_prompt_and_path_fields(const FieldReader& f, Config& c) {
    c.custom_system_prompt = opt_str(f, 17);
    c.append_system_prompt = opt_str(f, 18);
    set_bool(f, 19, c.disable_ostrel_mds);
    // Fetched with opt, not get, to go with write_record, which writes null for this key when no
    // directory is set. The managed agents are handled the same way.
    if (auto* v = f.opt(20))
        c.project_dir = std::filesystem::path(read_string(*v));
    if (auto* v = f.get(21))
        c.workspace_paths = read_path_list(*v);
    if (auto* v = f.get(22))
        c.additional_dirs = read_path_list(*v);
    // parse_hook_map works on JSON values, so the node is converted first. Mistakes inside the
    // hooks are logged and skipped, and the remaining fields are still read.
    if (auto* v = f.get(23))
        c.hooks = deserialize_hook_map(node_to_value(*v));
}

// Fields 24-33: provider, model overrides, commands, agents and skills.
void read_provider_and_agent_fields(const FieldReader& f, Config& c) {
    c.provider = opt_str(f, 24);
    // The key of each entry names the provider and the value holds its settings, so a provider
    // listed twice keeps the later settings as a whole; the two entries are not merged.
    if (auto* v = f.get(25))
        c.provider_configs = read_map<ProviderConfig>(*v, read_provider_config_node);
    if (auto* v = f.get(26))
        c.model_overrides = read_map<ModelOverride>(*v, read_model_override_node);
    set_bool(f, 27, c.yolo_mode);
    if (auto* v = f.get(28))
        c.bang_commands = read_bang_commands_node(*v);
    if (auto* v = f.get(29))
        c.formatter = read_map<FormatterConfig>(*v, read_formatter_node);
    if (auto* v = f.get(30))
        c.commands = read_map<CommandTemplate>(*v, read_command_node);
    if (auto* v = f.get(31))
        c.agents = read_map<AgentDefinition>(*v, read_agent_node);
    if (auto* v = f.get(32))
        c.skills = read_skills_node(*v);
    if (auto* v = f.opt(33))
        c.managed_agents = read_managed_agents_node(*v);
}

// Fields 34-49: editor and interface switches, request limits, memory, status line, wake-ups and the
// remote-trigger host.
void read_interface_fields(const FieldReader& f, Config& c) {
    // Fields read with opt_bool keep three states, unset, false and true, so other code can tell a
    // missing setting from a refusal. Those read with set_bool fold a missing key into the default
    // already in the record.
    c.auto_commits = opt_bool(f, 34);
    set_bool(f, 35, c.cursor_blink_enabled);
    if (auto* v = f.get(36))
        c.file_autocomplete_limit = read_u64(*v);
    set_bool(f, 37, c.file_autocomplete_show_hidden_files);
    set_bool(f, 38, c.file_injection_enabled);
    if (auto* v = f.get(39))
        c.file_injection_max_size = read_u64(*v);
    c.request_timeout_secs = opt_u64(f, 40);
    c.max_retries = opt_u32(f, 41);
    c.mouse_capture = opt_bool(f, 42);
    c.degradation_summary_enabled = opt_bool(f, 43);
    set_bool(f, 44, c.memory_extraction_enabled);
    c.auto_memory_enabled = opt_bool(f, 45);
    set_bool(f, 46, c.auto_poke_enabled);
    // The status line and the wake-ups stay unset when their key is missing, which differs from a
    // present object whose own members are missing.
    if (auto* v = f.opt(47))
        c.status_line = read_status_line_node(*v);
    if (auto* v = f.opt(48))
        c.completion_wakeups = read_completion_wakeups_node(*v);
    c.remote_trigger_host = opt_str(f, 49);
}

}  // namespace

Config read_config_node(const Node& n) {
    // The position in this table is the index the group readers use, so a new key belongs at the
    // end; inserting one in the middle would shift every later number in those functions. Names
    // listed in pairs are two spellings of one setting, and write_record uses the first.
    FieldReader f(n, "struct Config",
                  {
                      {"api_key"},                                     // 0
                      {"model"},                                       // 1
                      {"max_tokens"},                                  // 2
                      {"permission_mode"},                             // 3
                      {"theme"},                                       // 4
                      {"output_style"},                                // 5
                      {"effort"},                                      // 6
                      {"auto_compact"},                                // 7
                      {"compact_threshold"},                           // 8
                      {"verbose"},                                     // 9
                      {"output_format"},                               // 10
                      {"mcp_servers"},                                 // 11
                      {"lsp_servers"},                                 // 12
                      {"allowed_tools"},                               // 13
                      {"disallowed_tools"},                            // 14
                      {"env"},                                         // 15
                      {"enable_all_mcp_servers"},                      // 16
                      {"custom_system_prompt"},                        // 17
                      {"append_system_prompt"},                        // 18
                      {"disable_ostrel_mds"},                          // 19
                      {"project_dir"},                                 // 20
                      {"workspace_paths"},                             // 21
                      {"additional_dirs"},                             // 22
                      {"hooks"},                                       // 23
                      {"provider"},                                    // 24
                      {"provider_configs"},                            // 25
                      {"modelOverrides", "model_overrides"},           // 26
                      {"yoloMode"},                                    // 27
                      {"bangCommands"},                                // 28
                      {"formatter"},                                   // 29
                      {"commands"},                                    // 30
                      {"agents"},                                      // 31
                      {"skills"},                                      // 32
                      {"managed_agents"},                              // 33
                      {"autoCommits"},                                 // 34
                      {"cursorBlinkEnabled"},                          // 35
                      {"fileAutocompleteLimit"},                       // 36
                      {"fileAutocompleteShowHiddenFiles"},             // 37
                      {"fileInjectionEnabled"},                        // 38
                      {"fileInjectionMaxSize"},                        // 39
                      {"requestTimeoutSecs", "request_timeout_secs"},  // 40
                      {"maxRetries", "max_retries"},                   // 41
                      {"mouseCapture"},                                // 42
                      {"degradationSummaryEnabled"},                   // 43
                      {"memoryExtractionEnabled"},                     // 44
                      {"autoMemoryEnabled"},                           // 45
                      {"autoPokeEnabled"},                             // 46
                      {"statusLine", "status_line"},                   // 47
                      {"completionWakeups", "completion_wakeups"},     // 48
                      {"remote_trigger_host"},                         // 49
                  },
                  0);
    // Starts from the struct's initial values and then replaces three of them. This has to happen
    // before the groups run, because read_interface_fields touches these members only when their
    // keys are present: an empty object gives 15, true and 100, while a text that sets just
    // fileAutocompleteLimit to 40 gives 40, true and 100.
    Config c;
    // Keys missing from a text read differently from the in-memory default record.
    c.file_autocomplete_limit = 15;
    c.file_injection_enabled = true;
    c.file_injection_max_size = 100;
    // The groups read the fields in their index order, so that the first bad field is the one reported.
    read_model_fields(f, c);
    read_tool_fields(f, c);
    read_prompt_and_path_fields(f, c);
    read_provider_and_agent_fields(f, c);
    read_interface_fields(f, c);
    return c;
}

// Writes the keys in the order of the table in read_config_node. Plain values appear
// unconditionally, some unset optionals keep their key, and others are omitted; the one plain
// switch that can be missing is cursorBlinkEnabled. When a field is added, its treatment here has
// to suit the way its reader fetches it.
void write_record(PrettyWriter& w, const Config& c) {
    // Key and value are written together or not at all, because a key on its own would leave the
    // object malformed.
    auto opt_bool_member = [&](std::string_view k, std::optional<bool> v) {
        if (v) {
            w.key(k);
            w.boolean(*v);
        }
    };
    auto bool_member = [&](std::string_view k, bool v) {
        w.key(k);
        w.boolean(v);
    };
    // Writes the array only; the caller puts the key in front. The paths go out as their native
    // bytes, so they have to be valid UTF-8 by now, which unwritable_reason can tell.
    auto path_list = [&](const std::vector<std::filesystem::path>& list) {
        w.begin_array();
        for (const auto& p : list)
            w.string(path_text(p));
        w.end_array();
    };
    w.begin_object();
    w.key("api_key");
    w.opt_string(c.api_key);
    w.key("model");
    w.opt_string(c.model);
    w.key("max_tokens");
    opt_u64_value(w, c.max_tokens);
    w.key("permission_mode");
    w.string(to_string(c.permission_mode));
    w.key("theme");
    write_record(w, c.theme);
    w.key("output_style");
    w.opt_string(c.output_style);
    w.key("effort");
    w.opt_string(c.effort);
    bool_member("auto_compact", c.auto_compact);
    w.key("compact_threshold");
    // Must be finite, since JSON has no form for infinity or NaN. A threshold that came through
    // read_model_fields is, but one set in memory may not be.
    w.floating(c.compact_threshold);
    bool_member("verbose", c.verbose);
    w.key("output_format");
    w.string(to_string(c.output_format));
    w.key("mcp_servers");
    write_list(w, c.mcp_servers);
    w.key("lsp_servers");
    write_list(w, c.lsp_servers);
    w.key("allowed_tools");
    w.string_list(c.allowed_tools);
    w.key("disallowed_tools");
    w.string_list(c.disallowed_tools);
    w.key("env");
    write_string_map(w, c.env);
    bool_member("enable_all_mcp_servers", c.enable_all_mcp_servers);
    w.key("custom_system_prompt");
    w.opt_string(c.custom_system_prompt);
    w.key("append_system_prompt");
    w.opt_string(c.append_system_prompt);
    bool_member("disable_ostrel_mds", c.disable_ostrel_mds);
    w.key("project_dir");
    c.project_dir ? w.string(path_text(*c.project_dir)) : w.null();
    w.key("workspace_paths");
    path_list(c.workspace_paths);
    w.key("additional_dirs");
    path_list(c.additional_dirs);
    w.key("hooks");
    // Hooks that were skipped with a warning on reading are not in the map, so they are missing
    // from the text written here.
    write_record(w, c.hooks);
    w.key("provider");
    w.opt_string(c.provider);
    w.key("provider_configs");
    write_map(w, c.provider_configs);
    w.key("modelOverrides");
    write_map(w, c.model_overrides);
    bool_member("yoloMode", c.yolo_mode);
    w.key("bangCommands");
    write_record(w, c.bang_commands);
    w.key("formatter");
    write_map(w, c.formatter);
    w.key("commands");
    write_map(w, c.commands);
    w.key("agents");
    write_map(w, c.agents);
    w.key("skills");
    write_record(w, c.skills);
    w.key("managed_agents");
    c.managed_agents ? write_record(w, *c.managed_agents) : w.null();
    opt_bool_member("autoCommits", c.auto_commits);
    // Only true is written. False leaves no key at all and comes back as the initial value of the
    // member, so changing that initial value would change what such a text means.
    if (c.cursor_blink_enabled)
        bool_member("cursorBlinkEnabled", true);
    // This limit and the two injection settings below are written even when they equal the
    // in-memory defaults. A missing key would be read as 15, true or 100, which need not be what
    // the record holds.
    w.key("fileAutocompleteLimit");
    w.u64(c.file_autocomplete_limit);
    bool_member("fileAutocompleteShowHiddenFiles", c.file_autocomplete_show_hidden_files);
    bool_member("fileInjectionEnabled", c.file_injection_enabled);
    w.key("fileInjectionMaxSize");
    w.u64(c.file_injection_max_size);
    if (c.request_timeout_secs) {
        w.key("requestTimeoutSecs");
        w.u64(*c.request_timeout_secs);
    }
    if (c.max_retries) {
        w.key("maxRetries");
        w.u64(*c.max_retries);
    }
    opt_bool_member("mouseCapture", c.mouse_capture);
    opt_bool_member("degradationSummaryEnabled", c.degradation_summary_enabled);
    bool_member("memoryExtractionEnabled", c.memory_extraction_enabled);
    opt_bool_member("autoMemoryEnabled", c.auto_memory_enabled);
    bool_member("autoPokeEnabled", c.auto_poke_enabled);
    // From here on the members are whole records or text that exist only when configured, and an
    // unset one leaves no trace in the output.
    if (c.status_line) {
        w.key("statusLine");
        write_record(w, *c.status_line);
    }
    if (c.completion_wakeups) {
        w.key("completionWakeups");
        write_record(w, *c.completion_wakeups);
    }
    if (c.remote_trigger_host) {
        w.key("remote_trigger_host");
        w.string(*c.remote_trigger_host);
    }
    w.end_object();
}

// Returns the first obstacle it finds, or nothing when none of its tests applies. write_config
// does not call it, so asking beforehand is up to the caller.
std::optional<std::string> unwritable_reason(const Config& c) {
    // On POSIX systems a file name may hold nearly any bytes, whereas JSON text is UTF-8, so a
    // path can exist on disk and still have no faithful form in the configuration.
    auto bad_path = [](const std::filesystem::path& p) { return !utf8::is_valid(p.native()); };
    if ((c.project_dir && bad_path(*c.project_dir)) ||
        std::any_of(c.workspace_paths.begin(), c.workspace_paths.end(), bad_path) ||
        std::any_of(c.additional_dirs.begin(), c.additional_dirs.end(), bad_path))
        return "path contains invalid UTF-8 characters";
    if (!std::isfinite(c.compact_threshold))
        return "compact_threshold is not a finite number";
    // The caps matter only for the FixedCaps kind, because write_record leaves them out for the
    // other kinds. An infinity left over in a percentage split does not prevent writing.
    if (c.managed_agents && c.managed_agents->budget_split.kind == BudgetSplitPolicy::Kind::FixedCaps &&
        (!std::isfinite(c.managed_agents->budget_split.manager_usd) ||
         !std::isfinite(c.managed_agents->budget_split.executor_usd)))
        return "budget_split caps are not finite numbers";
    return std::nullopt;
}

// The result carries either a complete Config or a JsonError, so a caller does not get to see a
// partly filled record. Mistakes in the hooks do not show up as an error here, since they go to
// the log.
tolm::base::Result<Config, JsonError> read_config(std::string_view text) {
    return read_text<Config>(text, [](const Node& n) { return read_config_node(n); });
}

// Expects a record for which unwritable_reason has nothing to report; the writers themselves do
// not repeat those tests.
std::string write_config(const Config& c) {
    PrettyWriter w;
    write_record(w, c);
    return w.take();
}

// ---- effort and output style ----

std::optional<EffortLevel> Config::effective_effort_level() const {
    // The text is interpreted on each call and not when the configuration is read, because the
    // reader accepts any text as effort. An unset effort gives nothing, so the caller can tell it
    // from a chosen level.
    if (!effort)
        return std::nullopt;
    return effort_level_from_str(*effort);
}

// An unset style means the default style. A stored name is translated only here, so the original
// text stays in the record and is written back unchanged.
OutputStyle Config::effective_output_style() const {
    if (!output_style)
        return OutputStyle::Default;
    return output_style_from_str(*output_style);
}

// Searches the styles the catalogue gives for the settings directory by exact name, with "default"
// when none is configured. The first style of that name decides: if its prompt is missing or
// blank, the result is nothing and later styles of the same name are not tried. An unknown name
// also gives nothing.
std::optional<std::string> Config::resolve_output_style_prompt(const OutputStyleCatalog& catalog) const {
    const std::string_view name =
        output_style ? std::string_view(*output_style) : std::string_view("default");
    for (auto& style : catalog.all_styles(Settings::config_dir())) {
        if (style.name != name)
            continue;
        // An empty prompt and one made of white space alone are both caught by the search for
        // another character, which then finds none. Callers thus do not receive a prompt without
        // content.
        if (!style.prompt || style.prompt->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
            return std::nullopt;
        return std::move(style.prompt);
    }
    return std::nullopt;
}

}  // namespace ostrel::core
