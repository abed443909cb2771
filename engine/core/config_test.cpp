/*
 * Feeds JSON text to the configuration readers and checks the resulting record, the text written
 * back from it, or the error message. The record tests are tables of input and expected output run
 * through one shared round-trip helper, which turns parse and read failures into comparable
 * strings. The hook tests print the parsed map in a compact notation and compare warnings
 * separately, because a bad hook entry is skipped rather than failing the whole read. The
 * resolution tests depend on process-wide state, namely environment variables and the credential
 * store, so they first clear what could interfere and put it back at the end. The last tests cover
 * environment substitution, feature gate names and template rendering.
 */
#include "engine/core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/log.hpp"
#include "engine/core/feature_gates.hpp"
#include "engine/core/json_out.hpp"
#include "engine/core/mcp_templates.hpp"
#include "engine/core/resolve.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core {
namespace {

// Reads `text` with `read`, writes the record back indented, and gives it compacted (member order kept),
// or "ERR <message>".
template <class Read>
std::string roundtrip(std::string_view text, Read read) {
    auto doc = parse_json_doc(text);
    // A syntax error is returned by the parser as a value, while a wrong shape is thrown by the
    // reader as ReadError. Both end up with the same "ERR " prefix, so a table row need not say
    // which stage refused the input.
    if (!doc)
        return "ERR " + doc.error().message;
    try {
        auto record = read(*doc);
        PrettyWriter w;
        write_record(w, record);
        // Parsing into ordered_json keeps the members in the order the writer produced them, so
        // the expected strings also pin the written key order. With plain nlohmann::json the keys
        // would be sorted and a change of order would go unnoticed.
        return nlohmann::ordered_json::parse(w.text()).dump();
    } catch (const ReadError& e) {
        return "ERR " + e.message;
    }
}

struct Case {
    const char* in;
    const char* out;  // written back, compacted; or "ERR <substring>"
};

// Error rows match by substring, so a row can name just the telling part of a message, while
// success rows must match in full. `what` and the input go into the failure text because the rows
// of one table share the same EXPECT lines.
template <class Read>
void check_cases(const char* what, std::initializer_list<Case> cases, Read read) {
    for (const auto& c : cases) {
        std::string got = roundtrip(c.in, read);
        std::string want = c.out;
        // Calling rfind with position 0 can match only at the start, so this is a prefix test. The
        // substr(4) below drops the four characters of "ERR " and leaves the text to look for.
        if (want.rfind("ERR ", 0) == 0)
            EXPECT_TRUE(got.rfind("ERR ", 0) == 0 && got.find(want.substr(4)) != std::string::npos)
                << what << ": " << c.in << " -> " << got;
        else
            EXPECT_EQ(got, want) << what << ": " << c.in;
    }
}

TEST(ConfigRecords, ProviderEntriesAndOverrides) {
    // Both spellings of the timeout fill one field, so giving both is a duplicate even though the
    // keys differ. An explicit 0 is written back, while an absent timeout leaves no key at all; a
    // null `enabled` is an error and not the default true. Unknown keys such as `x` are dropped,
    // and the members of `options` come back sorted. The record may also be a positional array:
    // two elements are enough and the rest take defaults, but one element or eight are refused.
    check_cases(
        "provider",
        {
            {R"({})",
             R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{}})"},
            {R"({"enabled":null})", "ERR invalid type: null, expected a boolean"},
            {R"({"enabled":"true"})", "ERR invalid type: string, expected a boolean"},
            {R"({"requestTimeoutSecs":0,"x":{"deep":[1]}})",
             R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{},"requestTimeoutSecs":0})"},
            {R"({"request_timeout_secs":30})",
             R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{},"requestTimeoutSecs":30})"},
            {R"({"requestTimeoutSecs":1,"request_timeout_secs":30})",
             "ERR duplicate field `requestTimeoutSecs`"},
            {R"({"requestTimeoutSecs":-1})", "ERR invalid value"},
            {R"({"requestTimeoutSecs":30.5})", "ERR invalid type"},
            {R"({"options":{"z":{"a":[1,null]},"resource_name":"r"}})",
             R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{"resource_name":"r","z":{"a":[1,null]}}})"},
            {R"([null,null])",
             R"({"api_key":null,"api_base":null,"enabled":true,"models_whitelist":[],"models_blacklist":[],"options":{}})"},
            {R"([null])", "ERR invalid length 1"},
            {R"([null,null,true,[],[],{},null,1])", "ERR invalid length 8"},
            {R"(null)", "ERR expected struct ProviderConfig"},
        },
        read_provider_config_node);
    // Only members that hold a value are written, so a null `status` disappears and {} stays {}.
    // The context window has to fit in 32 unsigned bits: 4294967295 is accepted and 4294967296 is
    // refused. Snake case names are read too, but camel case is what gets written.
    check_cases("override",
                {
                    {R"({"context_window":200000,"status":null})", R"({"contextWindow":200000})"},
                    {R"({"contextWindow":4294967296})", "ERR invalid value"},
                    {R"({"contextWindow":4294967295,"release_date":"2025"})",
                     R"({"contextWindow":4294967295,"releaseDate":"2025"})"},
                    {R"({"contextWindow":1,"context_window":2})", "ERR duplicate field `contextWindow`"},
                    {R"({})", R"({})"},
                    {R"([1,2,"n","d","s"])",
                     R"({"contextWindow":1,"maxOutputTokens":2,"name":"n","releaseDate":"d","status":"s"})"},
                },
                read_model_override_node);
}

TEST(ConfigRecords, McpAgentsCommandsFormatters) {
    // `name` is required, and a null `type` is refused although a missing one becomes "stdio".
    // Empty `headers` are left out when written, whereas a `connect_timeout_ms` of 0 is kept, so 0
    // and absent stay distinct. In the array form five elements suffice, with `type` falling back
    // to its default; four are too few and ten too many.
    check_cases(
        "mcp",
        {
            {R"({"name":"s"})",
             R"({"name":"s","command":null,"args":[],"env":{},"url":null,"type":"stdio"})"},
            {R"({"command":"x"})", "ERR missing field `name`"},
            {R"({"name":null})", "ERR invalid type: null"},
            {R"({"name":"s","type":null})", "ERR invalid type: null"},
            {R"({"name":"s","type":"sse","headers":{}})",
             R"({"name":"s","command":null,"args":[],"env":{},"url":null,"type":"sse"})"},
            {R"({"name":"s","headers":{"A":"1"},"connect_timeout_ms":0})",
             R"({"name":"s","command":null,"args":[],"env":{},"url":null,"type":"stdio","headers":{"A":"1"},"connect_timeout_ms":0})"},
            {R"({"name":"s","connect_timeout_ms":-5})", "ERR invalid value"},
            {R"({"name":"s","catalog_timeout_ms":1.5})", "ERR invalid type"},
            {R"({"name":"s","env":{"A":1}})", "ERR invalid type"},
            {R"({"name":"s","env":{"A":null}})", "ERR invalid type"},
            {R"(["s",null,[],{},null])",
             R"({"name":"s","command":null,"args":[],"env":{},"url":null,"type":"stdio"})"},
            {R"(["s",null,[],{}])", "ERR invalid length 4"},
            {R"(["s",null,[],{},null,"t",{},1,2,3])", "ERR invalid length 10"},
        },
        read_mcp_server_node);
    // `access` and `visible` have non-null defaults and refuse null, unlike the members that are
    // written as null here. A whole number is accepted for `temperature` and comes back as 1.0.
    // `max_turns` is bounded to 32 unsigned bits, and the unknown `tools` key is ignored.
    check_cases(
        "agent",
        {
            {R"({})",
             R"({"description":null,"model":null,"temperature":null,"prompt":null,"access":"full","visible":true,"max_turns":null,"color":null})"},
            {R"({"access":null})", "ERR invalid type: null"},
            {R"({"visible":null})", "ERR invalid type: null"},
            {R"({"max_turns":-1})", "ERR invalid value"},
            {R"({"max_turns":4294967296})", "ERR invalid value"},
            {R"({"temperature":1,"tools":["x"]})",
             R"({"description":null,"model":null,"temperature":1.0,"prompt":null,"access":"full","visible":true,"max_turns":null,"color":null})"},
        },
        read_agent_node);
    // Required members are reported in order: {} complains about `enabled`, and once that is
    // present the complaint moves on to `manager_model`. A missing `budget_split` becomes the
    // shared pool, but an explicit null is an error. In the array form the first three elements
    // are the required ones and the fourth is `executor_max_turns`, so [true,"m","e",3] changes 10
    // to 3 and leaves the concurrency at 4.
    check_cases(
        "managed",
        {
            {R"({})", "ERR missing field `enabled`"},
            {R"({"enabled":true})", "ERR missing field `manager_model`"},
            {R"({"enabled":true,"manager_model":"m","executor_model":"e"})",
             R"({"enabled":true,"manager_model":"m","executor_model":"e","executor_max_turns":10,"max_concurrent_executors":4,"budget_split":{"type":"shared_pool"},"total_budget_usd":null,"preset_name":null,"executor_isolation":false})"},
            {R"({"enabled":true,"manager_model":"m","executor_model":"e","budget_split":null})",
             "ERR internally tagged enum BudgetSplitPolicy"},
            {R"([true,"m","e",3])",
             R"({"enabled":true,"manager_model":"m","executor_model":"e","executor_max_turns":3,"max_concurrent_executors":4,"budget_split":{"type":"shared_pool"},"total_budget_usd":null,"preset_name":null,"executor_isolation":false})"},
            {R"([true,"m"])", "ERR invalid length 2"},
        },
        read_managed_agents_node);
    // The `type` member selects which other members are required; it may come after them in the
    // input but is written first. `manager_pct` is limited by an unsigned 8-bit range and not by
    // 100, so 150 is kept and 256 is refused. Members belonging to another variant are ignored, as
    // with `manager_pct` under `shared_pool`. Repeating `type` is an error even when both values
    // agree.
    check_cases(
        "budget",
        {
            {R"({"manager_pct":30,"type":"percentage"})", R"({"type":"percentage","manager_pct":30})"},
            {R"({"type":"percentage"})", "ERR missing field `manager_pct`"},
            {R"({"type":"percentage","manager_pct":150})", R"({"type":"percentage","manager_pct":150})"},
            {R"({"type":"percentage","manager_pct":256})", "ERR invalid value"},
            {R"({"type":"percentage","manager_pct":-1})", "ERR invalid value"},
            {R"({"type":"percentage","manager_pct":12.5})", "ERR invalid type"},
            {R"({"type":"fixed_caps","manager_usd":5})", "ERR missing field `executor_usd`"},
            {R"({"type":"fixed_caps","manager_usd":5,"executor_usd":2.5})",
             R"({"type":"fixed_caps","manager_usd":5.0,"executor_usd":2.5})"},
            {R"({"type":"shared"})",
             "ERR unknown variant `shared`, expected one of `shared_pool`, `percentage`, `fixed_caps`"},
            {R"({"type":"shared_pool","manager_pct":30})", R"({"type":"shared_pool"})"},
            {R"({"type":"shared_pool","type":"shared_pool"})", "ERR duplicate field `type`"},
            {R"({"manager_pct":1})", "ERR missing field `type`"},
        },
        read_budget_split_node);
    // The object form may leave out everything but `template`. The array form is stricter: three
    // elements are refused, since the missing last one is not filled with null.
    check_cases(
        "command",
        {
            {R"({"template":"t"})", R"({"template":"t","description":null,"agent":null,"model":null})"},
            {R"({"description":"d"})", "ERR missing field `template`"},
            {R"({"template":null})", "ERR invalid type: null"},
            {R"(["t",null,null])", "ERR invalid length 3"},
        },
        read_command_node);
    // `command` and `extensions` must both be present but may be empty lists. `disabled` falls
    // back to false in either form, which is why the two-element array is complete.
    check_cases(
        "formatter",
        {
            {R"({"command":["fmt"],"extensions":[".rs"],"x":1})",
             R"({"command":["fmt"],"extensions":[".rs"],"disabled":false})"},
            {R"({"command":["fmt"]})", "ERR missing field `extensions`"},
            {R"({"extensions":[]})", "ERR missing field `command`"},
            {R"({"command":[1],"extensions":[]})", "ERR invalid type"},
            {R"({"command":[],"extensions":[]})", R"({"command":[],"extensions":[],"disabled":false})"},
            {R"([["a"],[".x"]])", R"({"command":["a"],"extensions":[".x"],"disabled":false})"},
        },
        read_formatter_node);
}

TEST(ConfigRecords, InterfaceOptions) {
    // Unset members are not written, so a status line with just a command returns unchanged.
    // `padding` refuses 70000, which does not fit in 16 bits, and the poll interval refuses
    // negative numbers.
    check_cases("status line",
                {
                    {R"({"command":"x"})", R"({"command":"x"})"},
                    {R"({"command":"x","max_lines":3})", R"({"command":"x","maxLines":3})"},
                    {R"({"command":"x","maxLines":3,"max_lines":3})", "ERR duplicate field `maxLines`"},
                    {R"({"command":"x","padding":70000})", "ERR invalid value"},
                    {R"({"command":"x","pollIntervalMs":-1})", "ERR invalid value"},
                    {R"({"padding":1})", "ERR missing field `command`"},
                },
                read_status_line_node);
    // These switches have three states. Null reads the same as absent and is not written, while an
    // explicit false is preserved.
    check_cases("wakeups",
                {
                    {R"({})", R"({})"},
                    {R"({"subagents":null,"shell":false})", R"({"shell":false})"},
                },
                read_completion_wakeups_node);
    // The snake case spelling is not a second name here, unlike in the status line.
    // `show_in_transcript` counts as an unknown key, so its false has no effect and the default
    // true is written.
    check_cases("bang",
                {
                    {R"({})", R"({"enabled":false,"showInTranscript":true})"},
                    {R"({"show_in_transcript":false})", R"({"enabled":false,"showInTranscript":true})"},
                    {R"([true])", R"({"enabled":true,"showInTranscript":true})"},
                },
                read_bang_commands_node);
    check_cases("skills",
                {
                    {R"({})", R"({"paths":[],"urls":[]})"},
                    {R"({"paths":null})", "ERR invalid type: null"},
                },
                read_skills_node);
    // A string that is not exactly a known theme name becomes a custom theme; matching is
    // case-sensitive, so "Dark" is custom while "dark" is built in. An object must have exactly
    // one member. Under the key `custom` its value stays custom even when it spells a built-in
    // name, but under another key such as `name` the value is read like a plain string.
    check_cases("theme",
                {
                    {R"("dark")", R"("dark")"},
                    {R"("Dark")", R"({"custom":"Dark"})"},
                    {R"("custom")", R"({"custom":"custom"})"},
                    {R"({"custom":"dark"})", R"({"custom":"dark"})"},
                    {R"({"name":"dark"})", R"("dark")"},
                    {R"({})", "ERR empty theme object"},
                    {R"({"a":"b","c":"d"})", "ERR invalid length"},
                    {R"(5)", "ERR expected a theme name or a custom theme object"},
                    {R"(null)", "ERR expected a theme name or a custom theme object"},
                    {R"([])", "ERR expected a theme name or a custom theme object"},
                },
                read_theme_node);
}

TEST(ConfigRecords, EnumerationsReadOnlyTheirNames) {
    struct E {
        const char* in;
        bool ok;
    };
    // An enumeration value may be a string or an object whose single key is the name and whose
    // value is null. A payload other than null, a second key or a number is refused, and so is the
    // snake case form of a name.
    for (auto [in, ok] : {E{R"("bypassPermissions")", true}, E{R"("bypass_permissions")", false},
                          E{R"({"acceptEdits":null})", true}, E{R"({"acceptEdits":{}})", false},
                          E{R"({"plan":null,"default":null})", false}, E{R"(1)", false}}) {
        auto doc = parse_json_doc(in);
        // The text has to parse first, so that a later failure can come only from the enumeration
        // reader and not from bad JSON.
        ASSERT_TRUE(doc.ok());
        bool read_ok = true;
        try {
            read_permission_mode_node(*doc);
        } catch (const ReadError&) {
            read_ok = false;
        }
        EXPECT_EQ(read_ok, ok) << in;
    }
    auto doc = parse_json_doc(R"("stream-json")");
    // The accepted name has no hyphen: "stream-json" throws, while "streamjson" gives StreamJson.
    EXPECT_THROW(read_output_format_node(*doc), ReadError);
    doc = parse_json_doc(R"("streamjson")");
    EXPECT_EQ(read_output_format_node(*doc), OutputFormat::StreamJson);
}

TEST(ConfigRecord, DefaultsAndSecondNames) {
    auto empty = read_config("{}");
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    // Reading "{}" is not the same as constructing a Config: these three members get their values
    // from the reader, while the constructor leaves them at 0, false and 0. Comparing whole
    // records also shows that the reader changes no other compared member. An empty array must
    // give the same result.
    Config want;
    want.file_autocomplete_limit = 15;
    want.file_injection_enabled = true;
    want.file_injection_max_size = 100;
    EXPECT_EQ(*empty, want);
    auto arr = read_config("[]");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, want);

    // The default record written out: 40 keys, with the in-memory 0 / false / 0.
    auto written = nlohmann::ordered_json::parse(write_config(Config{}));
    EXPECT_EQ(written.size(), 40u);
    EXPECT_EQ(written["fileAutocompleteLimit"], 0);
    EXPECT_EQ(written["fileInjectionEnabled"], false);
    // Optional members without a value are left out of the output, so they are not part of the 40
    // keys counted above.
    EXPECT_FALSE(written.contains("cursorBlinkEnabled"));
    EXPECT_FALSE(written.contains("statusLine"));

    // `status_line` and `statusLine` are two names for one member, so having both fails the read
    // even though the second is null.
    auto c = read_config(
        R"({"max_retries":3,"model_overrides":{"m":{}},"request_timeout_secs":0,"status_line":{"command":"s"},)"
        R"("completion_wakeups":{},"sandbox":{"mode":"off"},"cursorBlinkEnabled":false,"autoCommits":false,)"
        R"("api_key":null,"statusLine":null})");
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().message.find("duplicate field `statusLine`"), std::string::npos);

    c = read_config(
        R"({"max_retries":3,"model_overrides":{"m":{}},"request_timeout_secs":0,"status_line":{"command":"s"},)"
        R"("completion_wakeups":{},"sandbox":{"mode":"off"},"cursorBlinkEnabled":false,"autoCommits":false,)"
        R"("api_key":null})");
    ASSERT_TRUE(c.ok()) << c.error().message;
    // A sandbox whose mode is "off" reads equal to the default settings, and such a sandbox is not
    // written back, as checked below.
    EXPECT_EQ(c->sandbox, SandboxSettings{});
    auto back = nlohmann::ordered_json::parse(write_config(*c));
    EXPECT_EQ(back["maxRetries"], 3);
    EXPECT_TRUE(back["modelOverrides"].contains("m"));
    EXPECT_EQ(back["requestTimeoutSecs"], 0);
    EXPECT_EQ(back["statusLine"]["command"], "s");
    // An empty object is kept as an empty object, so "present with nothing set" survives the round
    // trip and is distinct from absent.
    EXPECT_EQ(back["completionWakeups"], nlohmann::ordered_json::object());
    EXPECT_FALSE(back.contains("sandbox"));
    // An explicit false is not treated alike for the two switches: `cursorBlinkEnabled` does not
    // reappear in the output, while `autoCommits` does.
    EXPECT_FALSE(back.contains("cursorBlinkEnabled"));
    EXPECT_EQ(back["autoCommits"], false);
    EXPECT_TRUE(back["api_key"].is_null());
    // The stored 0 is written back as 0, yet it does not mean a timeout of zero: resolving it
    // gives the default of 600 seconds.
    EXPECT_EQ(c->resolve_request_timeout_secs("x"), 600u);
    EXPECT_FALSE(back.contains("remote_trigger_host"));

    c = read_config(R"({"remote_trigger_host":"sessions.example:8443"})");
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->remote_trigger_host, "sessions.example:8443");
    EXPECT_EQ(nlohmann::ordered_json::parse(write_config(*c))["remote_trigger_host"],
              "sessions.example:8443");

    struct Bad {
        const char* text;
        const char* error;
    };
    // Each text must fail with a message containing the given part. The rows with
    // `permission_mode` and `mcp_servers` also show that those snake case keys are recognised,
    // since an unknown key would have been ignored and the read would have succeeded. An error
    // inside a nested record fails the whole configuration.
    for (auto [text, error] : {Bad{R"({"maxRetries":1,"max_retries":2})", "duplicate field `maxRetries`"},
                               Bad{R"({"verbose":null})", "invalid type: null, expected a boolean"},
                               Bad{R"({"fileAutocompleteLimit":15.5})", "invalid type"},
                               Bad{R"({"permission_mode":"bypass_permissions"})", "unknown variant"},
                               Bad{R"({"mcp_servers":[{"command":"x"}]})", "missing field `name`"},
                               Bad{R"(5)", "expected struct Config"}}) {
        auto r = read_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message.find(error), std::string::npos) << text << ": " << r.error().message;
    }

    // Builds "[null,null,...]" with fifty entries, adding a comma before each one but the first.
    // Only the refusal is checked, not the message.
    std::string fifty = "[";
    for (int i = 0; i < 50; ++i)
        fifty += i ? ",null" : "null";
    EXPECT_FALSE(read_config(fifty + "]").ok());
    // In the array form the second element is the model, and elements after the end take their
    // defaults. With no provider given, its id comes from the model text before the slash, so
    // "m/x" yields "m".
    auto pos = read_config(R"([null,"m/x"])");
    ASSERT_TRUE(pos.ok()) << pos.error().message;
    EXPECT_EQ(pos->model, "m/x");
    EXPECT_EQ(pos->selected_provider_id(), "m");
}

TEST(ConfigRecord, NonFiniteAndBadPathsCannotBeWritten) {
    Config c;
    EXPECT_FALSE(unwritable_reason(c));
    // JSON has no notation for NaN, so a record holding one has to be detected before it is
    // written.
    c.compact_threshold = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(unwritable_reason(c));
    // Starting from a fresh record removes the NaN, so the reason reported next can come only from
    // the path. The byte 0xFF cannot occur in valid UTF-8.
    c = Config{};
    c.workspace_paths.push_back("/tmp/\xff");
    EXPECT_EQ(unwritable_reason(c), "path contains invalid UTF-8 characters");
}

// ---- hooks ----

std::string summarize(const HookMap& map) {
    // Prints each event as its name and a bracketed list, each matcher as its pattern followed by
    // its commands, and a timeout after a slash. Two Stop entries without a pattern, with commands
    // a and b and a timeout of 30 on b, give "Stop[*:a,;*:b/30,;]". A timeout of 0 prints as "/0",
    // which keeps it apart from an absent one.
    std::string s;
    for (const auto& [event, matchers] : map) {
        s += std::string(to_string(event)) + "[";
        for (const auto& m : matchers) {
            // A missing matcher is printed as "*", so a matcher that is literally "*" would look
            // the same in the expected strings.
            s += m.matcher.value_or("*") + ":";
            for (const auto& c : m.hooks)
                s += c.command + (c.timeout ? "/" + std::to_string(*c.timeout) : "") + ",";
            s += ";";
        }
        s += "]";
    }
    return s;
}

TEST(HookMapTest, LenientReading) {
    struct HookCase {
        const char* json;
        const char* map;
        std::vector<std::string> warnings;
    };
    // Null means no hooks and gives no warning, while another non-object gives one. Faults are
    // contained at the level of one matcher entry: in the list with a `matcher` of 5, the entries
    // before and after it survive. An event whose list is empty, or whose entries were all
    // skipped, does not appear in the map, but an entry with empty `hooks` does. Event names are
    // case-sensitive, a missing `type` means a command, and entries may be positional arrays.
    const HookCase cases[] = {
        {"null", "", {}},
        {"[]", "", {"hooks must be an object of event name to matcher list"}},
        {R"({"preToolUse":[],"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c"}]}]})",
         "PreToolUse[Bash:c,;]",
         {"unsupported hook event 'preToolUse' skipped"}},
        {R"({"Stop":{}})", "", {"hooks.Stop must be an array; skipped"}},
        {R"({"Stop":[]})", "", {}},
        {R"({"Stop":[{"hooks":[]}]})", "Stop[*:;]", {}},
        {R"({"Stop":[{"hooks":[{"command":"a"}]},{"matcher":5,"hooks":[]},{"hooks":[{"command":"b","timeout":30}]}]})",
         "Stop[*:a,;*:b/30,;]",
         {"hooks.Stop: entry skipped: invalid type: integer `5`, expected a string"}},
        {R"({"PreToolUse":[{"hooks":[]},{"matcher":"x"},{"hooks":[{"command":"c","timeout":0}]}]})",
         "PreToolUse[*:;*:c/0,;]",
         {"hooks.PreToolUse: entry skipped: missing field `hooks`"}},
        {R"({"Stop":[{"hooks":[{"type":"prompt","command":"a"}]}]})",
         "",
         {"hooks.Stop: entry skipped: unknown variant `prompt`, expected `command`"}},
        {R"({"Stop":[{"hooks":[{"type":{"command":null},"command":"a","timeout":null}]}]})",
         "Stop[*:a,;]",
         {}},
        {R"({"Stop":[{"hooks":[{"command":"a","timeout":-5}]},{"hooks":[{"command":"a","timeout":2.5}]}]})",
         "",
         {"hooks.Stop: entry skipped: invalid value: integer `-5`, expected u64",
          "hooks.Stop: entry skipped: invalid type: floating point number, expected u64"}},
        {R"({"OnSave":[]})", "", {"unsupported hook event 'OnSave' skipped"}},
        {R"({"Stop":[[null,[["command","x"]]]]})", "Stop[*:x,;]", {}},
    };
    for (const auto& c : cases) {
        auto r = parse_hook_map(nlohmann::json::parse(c.json));
        EXPECT_EQ(summarize(r.map), c.map) << c.json;
        EXPECT_EQ(r.warnings, c.warnings) << c.json;
    }
}

TEST(HookMapTest, WarningsAreLoggedAndWriteBackReadsEqual) {
    // The capture has to exist before the call below, because it is what records the log line.
    // That line carries a "settings: " prefix, which the warnings returned by parse_hook_map do
    // not have.
    tolm::base::log::ScopedCapture capture;
    auto map = deserialize_hook_map(nlohmann::json::array());
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(capture.contains("settings: hooks must be an object of event name to matcher list"));

    HookMap h;
    h[HookEvent::PostModelTurn] = {
        HookMatcher{std::nullopt, {HookCommand{HookType::Command, "a", 5, {}}}},
        HookMatcher{"Edit", {HookCommand{HookType::Command, "", {}, {{"p", "/r"}}}}}};
    h[HookEvent::Notification] = {};
    PrettyWriter w;
    write_record(w, h);
    auto back = parse_hook_map(nlohmann::json::parse(w.text()));
    // Two things do not survive writing and reading: an event with an empty matcher list, and the
    // plugin origin of a command. Both are removed from the original so that the remaining content
    // can be compared for equality.
    h.erase(HookEvent::Notification);
    h[HookEvent::PostModelTurn][1].hooks[0].plugin_origin.reset();
    EXPECT_EQ(back.map, h);
    EXPECT_TRUE(back.warnings.empty());

    std::string entry;
    // The flag marks the first member of an object. With true no comma is written, and with false
    // the entry starts with one, so successive calls can append to the same string.
    write_hook_event_entry(entry, true, "hook_event_name", HookEvent::PreToolUse);
    write_hook_event_entry(entry, false, "k", HookEvent::Stop);
    EXPECT_EQ(entry, R"("hook_event_name":"PreToolUse","k":"Stop")");
}

// ---- resolution ----

// Several variables changed through one guard; each is put back as it was when the guard ends.
class EnvGuard {
  public:
    void set(const char* name, const char* value) { scoped(name).set(value); }
    void unset(const char* name) { scoped(name).set(nullptr); }

  private:
    tolm::testing::ScopedEnv& scoped(const char* name) {
        const char* current = std::getenv(name);
        // try_emplace builds a ScopedEnv only on the first use of a name, with the variable's
        // current value, so creating it changes nothing. Later calls get the same object back,
        // which keeps the value from before the test as the one to restore. Building a new guard
        // on each call would save a value the test itself had set.
        return vars_.try_emplace(name, name, current).first->second;
    }
    std::map<std::string, tolm::testing::ScopedEnv> vars_;
};

struct FakeStore : CredentialStore {
    std::map<std::string, std::string> keys;
    std::optional<std::string> api_key_for(std::string_view provider) const override {
        auto it = keys.find(std::string(provider));
        if (it == keys.end())
            return std::nullopt;
        return it->second;
    }
};

TEST(Resolution, ProviderModelKeysAndBases) {
    EnvGuard env;
    // Variables from the machine running the tests would otherwise take part in the lookups below
    // and change their results.
    for (const char* v :
         {"OPENAI_API_KEY", "GROQ_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY",
          "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "OLLAMA_HOST", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"})
        env.unset(v);
    auto store = std::make_shared<FakeStore>();
    store->keys["deepseek"] = "stored-{env:T_SUFFIX}";
    // The store is global, so the earlier one is kept and put back on the last line of the test.
    // The checks in between are EXPECTs, which carry on after a failure; an ASSERT would return
    // early and leave the fake store installed for later tests.
    auto previous = set_credential_store(store);

    Config c;
    EXPECT_EQ(c.selected_provider_id(), "anthropic");
    EXPECT_EQ(c.effective_model(), "claude-opus-4-6");
    // Only the text before the first slash selects the provider, so the rest of the model name may
    // contain slashes itself.
    c.model = "openrouter/anthropic/claude";
    EXPECT_EQ(c.selected_provider_id(), "openrouter");
    c.model.reset();
    c.provider = "deepseek";
    EXPECT_EQ(c.effective_model(), "deepseek-v4-pro");
    // This provider has no default model of its own and gets the general default, but it does have
    // a default base address.
    c.provider = "lm-studio";
    EXPECT_EQ(c.effective_model(), "claude-opus-4-6");
    EXPECT_EQ(c.resolve_provider_api_base("lm-studio"), "http://localhost:1234");

    c.provider = "openai";
    c.api_key = "top";
    env.set("GROQ_API_KEY", "groq-env");
    // The top-level key answers for the selected provider, openai. A lookup for groq ignores it
    // and takes the groq variable.
    EXPECT_EQ(c.resolve_provider_api_key("openai"), "top");
    EXPECT_EQ(c.resolve_provider_api_key("groq"), "groq-env");
    // An empty string counts as no key, both in the record and in the environment, so the result
    // is nullopt and not "".
    c.api_key = "";
    env.set("OPENAI_API_KEY", "");
    EXPECT_EQ(c.resolve_provider_api_key("openai"), std::nullopt);

    env.set("GOOGLE_GENERATIVE_AI_API_KEY", "second");
    EXPECT_EQ(c.resolve_provider_api_key("google"), "second");
    // Two variables can supply the google key. The second serves alone, but GOOGLE_API_KEY wins
    // once both are set.
    env.set("GOOGLE_API_KEY", "first");
    EXPECT_EQ(c.resolve_provider_api_key("google"), "first");

    // Keys from the store go through environment substitution as well, so "stored-{env:T_SUFFIX}"
    // becomes "stored-xyz".
    env.set("T_SUFFIX", "xyz");
    EXPECT_EQ(c.resolve_provider_api_key("deepseek"), "stored-xyz");

    // Disabling a provider hides its key and base address, and the key in the store is not used as
    // a substitute. The request timeout is still honoured.
    ProviderConfig off;
    off.enabled = false;
    off.api_key = "k";
    off.api_base = "http://b";
    off.request_timeout_secs = 42;
    c.provider_configs["deepseek"] = off;
    EXPECT_EQ(c.resolve_provider_api_key("deepseek"), std::nullopt);
    EXPECT_EQ(c.resolve_provider_api_base("deepseek"), std::nullopt);
    EXPECT_EQ(c.resolve_request_timeout_secs("deepseek"), 42u);

    // A timeout of 0 means "not set" at both levels: the provider's 0 falls through to the
    // configuration's 120, and when that is 0 as well the result is 600.
    ProviderConfig zero;
    zero.request_timeout_secs = 0;
    c.provider_configs["groq"] = zero;
    c.request_timeout_secs = 120;
    EXPECT_EQ(c.resolve_request_timeout_secs("groq"), 120u);
    c.request_timeout_secs = 0;
    EXPECT_EQ(c.resolve_request_timeout_secs("groq"), 600u);

    // The variable's value is returned as it is, without a scheme being added.
    env.set("OLLAMA_HOST", "localhost:11434");
    EXPECT_EQ(c.resolve_provider_api_base("ollama"), "localhost:11434");
    EXPECT_EQ(c.resolve_provider_api_base("unknown"), std::nullopt);
    c.provider = "unknown";
    // With no base known for the selected provider, the lookup ends at the Anthropic endpoint
    // instead of nullopt.
    EXPECT_EQ(c.resolve_api_base(), vendor_endpoints().anthropic);

    Config a;
    a.provider = "openai";
    a.api_key = "{env:T_SUFFIX}";
    EXPECT_EQ(a.resolve_anthropic_api_key(), "xyz");
    set_credential_store(previous);
}

TEST(Resolution, EnvSubstitution) {
    EnvGuard env;
    env.set("SUB_A", "alpha");
    env.set("SUB_SELF", "x{env:SUB_SELF}");
    env.set("SUB_HALF", "{env:SUB_");
    env.unset("SUB_UNSET");
    struct S {
        const char* in;
        const char* out;
    };
    // An unset variable or an empty name gives an empty string, an unclosed marker stays as text,
    // and the marker is case-sensitive. Inserted text is scanned again together with what follows
    // it: SUB_HALF supplies "{env:SUB_", the remaining "A}" completes it to "{env:SUB_A}", and
    // that becomes "alpha".
    for (auto [in, out] : {S{"{env:SUB_A}", "alpha"}, S{"{env:SUB_UNSET}", ""},
                           S{"a{env:SUB_A}b{env:SUB_A}c", "aalphabalphac"}, S{"k{env:SUB_A", "k{env:SUB_A"},
                           S{"{env:}", ""}, S{"{env:SUB_HALF}A}", "alpha"}, S{"{ENV:SUB_A}", "{ENV:SUB_A}"}})
        EXPECT_EQ(substitute_env_vars(in), out) << in;
    // A variable that refers to itself ends at the bound instead of looping.
    std::string self = substitute_env_vars("{env:SUB_SELF}");
    // Each replacement adds one x and brings the marker back, so at the bound there are
    // kMaxEnvReplacements x characters and one marker left unexpanded.
    EXPECT_EQ(self, std::string(kMaxEnvReplacements, 'x') + "{env:SUB_SELF}");
    env.set("SUB_BIG", std::string(40000, 'b').c_str());
    // Every expansion of SUB_TWICE adds 80000 characters and refers to itself again, so the size
    // of the result needs a limit besides the number of replacements.
    env.set("SUB_TWICE", "{env:SUB_BIG}{env:SUB_BIG}{env:SUB_TWICE}");
    EXPECT_LE(substitute_env_vars("{env:SUB_TWICE}").size(), kMaxEnvExpansion);
}

TEST(FeatureGates, NamesAndValues) {
    using namespace feature_gates;
    EXPECT_EQ(normalize_name("reactive_compact"), "REACTIVE_COMPACT");
    // Dots and hyphens turn into underscores, while spaces and slashes are removed, which gives
    // "A_B_CDE". Only ASCII letters are shown changing case: the é in the check below keeps its
    // lower case bytes.
    EXPECT_EQ(normalize_name("a.b-c d/e"), "A_B_CDE");
    EXPECT_EQ(normalize_name(" /!"), "");
    EXPECT_EQ(normalize_name("caf\xC3\xA9"), "CAF\xC3\xA9");
    // Unicode letters and numbers stay (other and letter numbers too); punctuation and symbols of any
    // script go.
    EXPECT_EQ(normalize_name("x①Ⅻ²中٣؟।฿"), "X①Ⅻ²中٣");
    // Case does not matter, but the whole value must match: "y" is not short for "yes", and
    // surrounding spaces are not trimmed.
    for (auto [v, want] : {std::pair<const char*, bool>{"1", true},
                           {"Yes", true},
                           {"TRUE", true},
                           {"on", true},
                           {"y", false},
                           {" true", false},
                           {"", false}})
        EXPECT_EQ(is_env_truthy(std::string(v)), want) << v;
    EXPECT_FALSE(is_env_truthy(std::nullopt));
    EnvGuard env;
    env.set("OSTREL_FEATURE_REACTIVE_COMPACT", "Yes");
    EXPECT_TRUE(is_feature_enabled("reactive_compact"));
    env.set("OSTREL_FEATURE_REACTIVE_COMPACT", "y");
    // The underscore, hyphen and dot spellings normalise to the same variable name, so one
    // variable controls the gate however the caller writes it.
    EXPECT_FALSE(is_feature_enabled("reactive-compact"));
    env.unset("OSTREL_FEATURE_REACTIVE_COMPACT");
    EXPECT_FALSE(is_feature_enabled("reactive.compact"));
}

TEST(McpTemplates, Rendering) {
    using mcp_templates::TemplateRenderer;
    // In these nested braces nlohmann::json makes an object out of a list whose elements are all
    // pairs starting with a string, and an array otherwise. So {{"o", 1}} is an object, while {1,
    // 2} is an array.
    nlohmann::json ctx = {{"uri", "file:///a"},
                          {"a", {{"b", 7}}},
                          {"s", "str"},
                          {"{{k", "odd"},
                          {"arr", {1, "a", nullptr, {1, 2}, {{"o", 1}}}},
                          {"p", "{{uri}}"}};
    struct R {
        const char* in;
        const char* out;
    };
    // A placeholder that cannot be resolved stays as written, including a path into a string and a
    // name with spaces around it. The name ends at the first "}}", so "{{{{k}}}}" looks up "{{k"
    // and leaves "}}" behind. Inserted values are not rendered again, unlike environment
    // substitution, so `p` yields "{{uri}}". Arrays are flattened and joined with ", ", and
    // objects become "[object]".
    for (auto [in, out] :
         {R{"{{uri}}", "file:///a"}, R{"x{{a.b}}y", "x7y"}, R{"{{s.x}}", "{{s.x}}"}, R{"{{{{k}}}}", "odd}}"},
          R{"{{p}}", "{{uri}}"}, R{"{{uri", "{{uri"}, R{"{{arr}}", "1, a, null, 1, 2, [object]"},
          R{"{{a}}", "[object]"}, R{"{{ uri }}", "{{ uri }}"}})
        EXPECT_EQ(TemplateRenderer::render(in, ctx), out) << in;
}

}  // namespace
}  // namespace ostrel::core
