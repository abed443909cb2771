/*
 * Exercises the hook code from its records up to real shell processes, and at the end the plugin
 * registry. The record and matcher tests call the parsing, folding and matching functions
 * directly; the runner tests start "sh" through run_hooks in a temporary directory and judge the
 * folded result. Plugin hooks and the plugin registry are process-wide slots, so a test that fills
 * one empties it again before it ends. Some runner tests need external tools such as pgrep, and
 * the detached notification is observed by polling a file.
 */
#include "engine/core/hooks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "engine/core/plugins.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core {
namespace {

namespace fields = hook_fields;

// Builds a map with one command under one matcher. Without a matcher it fits every subject; the 10
// s limit keeps a hanging command from holding the test for the default 60 s. The last, empty
// member means the command belongs to no plugin.
HookMap one_hook(HookEvent event, std::string command, std::optional<std::string> matcher = std::nullopt,
                 std::optional<std::uint64_t> timeout = 10) {
    HookMap map;
    map[event].push_back(
        HookMatcher{std::move(matcher), {HookCommand{HookType::Command, std::move(command), timeout, {}}}});
    return map;
}

// For outputs that read_hook_output accepts; refused texts are given to that function directly.
HookVerdict verdict_of(std::string_view json) {
    auto out = read_hook_output(json);
    EXPECT_TRUE(out) << json;
    return HookVerdict::from(std::move(*out));
}

// ---- records ----

TEST(HookRecordsTest, PayloadsKeepTheirKeyOrderAndNeverLeaveKeysOut) {
    const std::filesystem::path cwd = "/w";
    // The field records keep only a pointer to this value, so it has to outlive the cases below.
    const nlohmann::json input = {{"cmd", "ls"}};
    struct Case {
        HookEvent event;
        HookEventFields fields;
        std::string json;
    };
    // Whole strings are compared, so a changed key order, an added space or a dropped key fails.
    // The Stop and PreCompact cases show that false and empty texts are written out, not left
    // away.
    const std::vector<Case> cases = {
        {HookEvent::Stop, fields::Stop{false, ""},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":""})"},
        {HookEvent::SubagentStop, fields::Stop{true, "done"},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"SubagentStop","stop_hook_active":true,"last_assistant_message":"done"})"},
        {HookEvent::PreCompact, fields::PreCompact{CompactTrigger::Manual, ""},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"PreCompact","trigger":"manual","custom_instructions":""})"},
        {HookEvent::PreToolUse, fields::PreToolUse{"Bash", &input},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"cmd":"ls"}})"},
        {HookEvent::PostToolUse, fields::PostToolUse{"Bash", &input, {"out", true}},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"cmd":"ls"},"tool_response":{"content":"out","is_error":true}})"},
        {HookEvent::SessionStart, fields::SessionStart{SessionStartSource::Resume},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"SessionStart","source":"resume"})"},
        {HookEvent::SessionEnd, fields::SessionEnd{SessionEndReason::PromptInputExit},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"SessionEnd","reason":"prompt_input_exit"})"},
        {HookEvent::Notification, fields::Notification{"hi"},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"Notification","message":"hi"})"},
        {HookEvent::UserPromptSubmit, fields::UserPromptSubmit{"go"},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"UserPromptSubmit","prompt":"go"})"},
        {HookEvent::PostModelTurn, fields::PostModelTurn{"m"},
         R"({"session_id":"s","cwd":"/w","hook_event_name":"PostModelTurn","last_assistant_message":"m"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*(HookPayload{"s", cwd, c.event, c.fields}.to_json()), c.json);

    // The byte 0xFF occurs in no UTF-8 text, while a POSIX path stores it unchanged.
    const HookPayload not_utf8{"s", std::filesystem::path("/w/\xff"), HookEvent::Stop, fields::Stop{}};
    EXPECT_EQ(not_utf8.to_json().error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ((HookPayload{"s", cwd, HookEvent::SessionEnd, fields::SessionEnd{SessionEndReason::Other}}
                   .matcher_subject()),
              "other");
    // Stop has no subject, which is why its matchers cannot filter anything.
    EXPECT_EQ((HookPayload{"s", cwd, HookEvent::Stop, fields::Stop{}}.matcher_subject()), std::nullopt);
}

TEST(HookRecordsTest, OutputsReadStrictlyAndSpecificMembersWin) {
    // "block" and "approve" are second spellings of "deny" and "allow" and give the same enum
    // values.
    auto block = verdict_of(R"({"decision":"block","reason":"r"})");
    EXPECT_EQ(block.decision, HookDecision::Deny);
    EXPECT_EQ(block.reason, "r");
    auto approve = verdict_of(R"( {"decision":"approve"} )");
    EXPECT_EQ(approve.decision, HookDecision::Allow);
    EXPECT_EQ(approve.reason, std::nullopt);
    // In turn: a capital letter, an unknown word, a number and an object where a string belongs, a
    // repeated key, text after the object, an array at the top, and a number where the specific
    // object belongs.
    for (const char* bad :
         {R"({"decision":"Deny"})", R"({"decision":"maybe"})", R"({"reason":5})", R"({"decision":{}})",
          R"({"reason":"a","reason":"b"})", R"({"a":1} x)", "[1]", R"({"hookSpecificOutput":3})"})
        EXPECT_FALSE(read_hook_output(bad)) << bad;

    // Both levels are filled in part. Decision and input come from the inner object, replacing
    // "deny" and {"a":1}; the reason is missing there and comes from the top level.
    // "hookEventName" is not read and does no harm.
    auto mixed = verdict_of(R"({"decision":"deny","reason":"top","updatedInput":{"a":1},
        "hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","updatedInput":{"b":2}}})");
    EXPECT_EQ(mixed.decision, HookDecision::Ask);
    EXPECT_EQ(mixed.reason, "top");
    EXPECT_EQ(mixed.updated_input, (nlohmann::json{{"b", 2}}));
    // Neither a null nor an empty specific object may hide the top-level decision.
    for (const char* empty_specific : {R"({"decision":"deny","hookSpecificOutput":null})",
                                       R"({"decision":"deny","hookSpecificOutput":{}})"})
        EXPECT_EQ(verdict_of(empty_specific).decision, HookDecision::Deny);
    // A hook cannot request a null input: the null reads as no update.
    EXPECT_EQ(verdict_of(R"({"updatedInput":null})").updated_input, std::nullopt);
}

TEST(HookRecordsTest, VerdictsFoldByStrength) {
    // Feeds the outputs to one result in the given order, as run_hooks does with its commands.
    auto fold = [](std::vector<const char*> outputs) {
        HookResult r;
        for (const char* o : outputs)
            r.absorb(verdict_of(o));
        return r;
    };
    auto two_denies = fold({R"({"decision":"deny","reason":"a"})", R"({"decision":"deny","reason":"b"})"});
    EXPECT_EQ(two_denies.reason, "a\nb");
    // The weaker "allow" comes second and loses together with its reason; "y" is not appended.
    auto weaker_after = fold({R"({"decision":"deny","reason":"x"})", R"({"decision":"allow","reason":"y"})"});
    EXPECT_EQ(weaker_after.decision, HookDecision::Deny);
    EXPECT_EQ(weaker_after.reason, "x");
    // The stronger decision clears the old reason, though it brings none of its own; otherwise "y"
    // would appear to explain the denial.
    auto stronger_without_reason = fold({R"({"decision":"allow","reason":"y"})", R"({"decision":"deny"})"});
    EXPECT_EQ(stronger_without_reason.decision, HookDecision::Deny);
    EXPECT_EQ(stronger_without_reason.reason, std::nullopt);
    // Text without a decision must not join the reason of the "ask" before it.
    auto reason_alone = fold({R"({"decision":"ask","reason":"q"})", R"({"reason":"ignored"})"});
    EXPECT_EQ(reason_alone.reason, "q");
    // The blank middle text adds no line, and the spaces around "a" survive because only the blank
    // test trims.
    auto contexts = fold(
        {R"({"additionalContext":" a "})", R"({"additionalContext":"   "})", R"({"additionalContext":"b"})"});
    EXPECT_EQ(contexts.additional_context, " a \nb");
    // The middle verdict has no input and leaves the 1 in place; the 3 then replaces it.
    auto inputs = fold({R"({"updatedInput":1})", R"({})", R"({"updatedInput":3})"});
    EXPECT_EQ(inputs.updated_input, 3);
}

TEST(HookMatcherTest, NamesRegularExpressionsAndWildcards) {
    struct Case {
        std::optional<std::string> matcher;
        std::optional<std::string> subject;
        bool matches;
    };
    // The rows cover each route of the matcher. "Edit|" is a list of names whose last one is
    // empty; "Ed.*" is a regular expression; "*Edit" is not a valid one and falls back to a
    // wildcard that must cover the whole subject, hence no match for "Edits". "[" fails as both,
    // and "^Bash$" shows anchors at work.
    const std::vector<Case> cases = {
        {std::nullopt, "Edit", true}, {"", "Edit", true},
        {"*", "Edit", true},          {" Edit ", "Edit", true},
        {"Edit|Write", "Edit", true}, {"edit", "Edit", false},
        {"Edit|", "Edit", true},      {"Edit|", "Write", false},
        {"Ed.*", "Edit", true},       {"*Edit", "MyEdit", true},
        {"*Edit", "Edits", false},    {"[", "Edit", false},
        {"Edit", std::nullopt, true}, {"^Bash$", "BashOutput", false},
        {"auto", "manual", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matcher_matches(c.matcher, c.subject), c.matches)
            << c.matcher.value_or("(none)") << " / " << c.subject.value_or("(none)");
}

// ---- the runner, with real commands ----

class HookRunnerTest : public ::testing::Test {
  protected:
    // Each test gets a fixture of its own and so a fresh directory, used as the commands' working
    // directory and for the files they write.
    tolm::testing::TempDir dir;

    HookResult run(const HookMap& map, HookEvent event, HookEventFields f) {
        // The payload is a temporary holding views, which is enough because run_hooks returns only
        // after the last command has ended.
        return run_hooks(map, HookPayload{"sess", dir.path(), event, std::move(f)});
    }
    HookResult pre_tool(const HookMap& map, std::string_view tool = "Bash") {
        // Static, so the address put into the payload stays valid and the object is built once for
        // all calls.
        static const nlohmann::json input = {{"command", "ls"}};
        return run(map, HookEvent::PreToolUse, fields::PreToolUse{tool, &input});
    }
};

TEST_F(HookRunnerTest, ExitStatusesAndOutputs) {
    // The spaces and the newline that echo writes to standard error are trimmed from the reason.
    auto denied = pre_tool(one_hook(HookEvent::PreToolUse, "echo '  not today ' >&2; exit 2"));
    EXPECT_EQ(denied.decision, HookDecision::Deny);
    EXPECT_EQ(denied.reason, "not today");
    // With nothing on standard error the reason falls back to naming the command.
    auto silent = pre_tool(one_hook(HookEvent::PreToolUse, "exit 2"));
    EXPECT_EQ(silent.reason, "blocked by hook `exit 2`");
    // Three ways to no decision: exit 1 discards even a printed denial, a shell killed by its own
    // signal has no exit code, and plain text means nothing for PreToolUse.
    for (const char* nothing : {"echo '{\"decision\":\"deny\"}'; exit 1", "kill -9 $$", "echo plain"})
        EXPECT_EQ(pre_tool(one_hook(HookEvent::PreToolUse, nothing)).decision, std::nullopt) << nothing;

    auto prompt = run(one_hook(HookEvent::UserPromptSubmit, "echo '  word  '"), HookEvent::UserPromptSubmit,
                      fields::UserPromptSubmit{"p"});
    EXPECT_EQ(prompt.additional_context, "word");
    // The text starts like JSON but fails to parse, so it is kept as context for SessionStart; the
    // same output for PreToolUse is dropped below.
    auto braces = run(one_hook(HookEvent::SessionStart, "echo '{not json'"), HookEvent::SessionStart,
                      fields::SessionStart{});
    EXPECT_EQ(braces.additional_context, "{not json");
    EXPECT_EQ(pre_tool(one_hook(HookEvent::PreToolUse, "echo '{not json'")).additional_context, std::nullopt);
    // The leading spaces are trimmed before the first character is examined, so this is still read
    // as JSON.
    auto json =
        pre_tool(one_hook(HookEvent::PreToolUse, R"(printf '  {"decision":"ask","reason":"sure?"}')"));
    EXPECT_EQ(json.decision, HookDecision::Ask);
    EXPECT_EQ(pre_tool(one_hook(HookEvent::PreToolUse, "echo '[1]'")).decision, std::nullopt);

    // A JSON answer past 1 MiB is cut at the cap and so no answer at all.
    auto huge = pre_tool(one_hook(
        HookEvent::PreToolUse,
        R"(printf '{"decision":"deny","reason":"'; head -c 1100000 /dev/zero | tr '\0' a; printf '"}')"));
    // The reason alone has 1,100,000 characters against a cap of 1,048,576, so the closing quote
    // and brace are lost and parsing fails.
    EXPECT_EQ(huge.decision, std::nullopt);

    // The payload arrives on standard input, the project directory in the environment.
    auto echo = pre_tool(
        one_hook(HookEvent::PreToolUse,
                 R"(p=$(cat); case "$p" in '{"session_id":"sess",'*'"tool_input":{"command":"ls"}}') )"
                 R"(printf '{"additionalContext":"%s"}' "$OSTREL_PROJECT_DIR";; esac)"));
    // The script prints its JSON only if the payload begins with the session id and ends with the
    // tool input. A wrong payload would leave the context empty, so this one comparison checks
    // both input and environment.
    EXPECT_EQ(echo.additional_context, dir.path().string());
}

TEST_F(HookRunnerTest, SelectionOrderAndTimeouts) {
    HookMap map;
    // Each call adds another matcher entry to the same event, so the order of the calls is the
    // order of running.
    auto add = [&](std::optional<std::string> matcher, std::string command,
                   std::optional<std::uint64_t> timeout = 10) {
        map[HookEvent::PreToolUse].push_back(HookMatcher{
            std::move(matcher), {HookCommand{HookType::Command, std::move(command), timeout, {}}}});
    };
    add("Bash", R"(echo '{"decision":"deny","reason":"first"}')");
    add("Write", R"(echo '{"additionalContext":"not me"}')");
    add("*", R"(echo '{"additionalContext":"second ran"}')");
    // With the subject "Bash" the "Write" entry is left out. The third entry still runs after the
    // first has denied, which its context proves.
    auto r = pre_tool(map);
    EXPECT_EQ(r.decision, HookDecision::Deny);
    EXPECT_EQ(r.additional_context, "second ran");
    // The matcher names another tool, yet the answer is true, because has_hooks looks only for
    // commands.
    EXPECT_TRUE(has_hooks(one_hook(HookEvent::PreToolUse, "true", "Write"), HookEvent::PreToolUse));
    EXPECT_FALSE(has_hooks(map, HookEvent::Stop));
    // For events without a subject even a matcher naming a tool matches.
    auto stop = run(one_hook(HookEvent::Stop, R"(echo '{"decision":"block","reason":"go on"}')", "Bash"),
                    HookEvent::Stop, fields::Stop{});
    EXPECT_EQ(stop.reason, "go on");
    // The subject of PreCompact is its trigger, so the matcher "auto" skips the manual run and
    // fits the automatic one.
    auto compact = one_hook(HookEvent::PreCompact, R"(echo '{"additionalContext":"auto only"}')", "auto");
    EXPECT_EQ(run(compact, HookEvent::PreCompact, fields::PreCompact{CompactTrigger::Manual, ""})
                  .additional_context,
              std::nullopt);
    EXPECT_EQ(
        run(compact, HookEvent::PreCompact, fields::PreCompact{CompactTrigger::Auto, ""}).additional_context,
        "auto only");

    // A command that outlives its time-out, and the child it left holding the pipes, are killed with their
    // whole group at the deadline.
    const std::string marker = "ostrel-hook-sleeper-" + std::to_string(::getpid());
    // The final argument sets a limit of 1 s against sleeps of 300 s. The denial is printed well
    // before the deadline but must not count, since a time-out discards whatever was collected.
    auto slow = pre_tool(
        one_hook(HookEvent::PreToolUse,
                 "(exec -a " + marker + " sleep 300) & echo '{\"decision\":\"deny\"}'; exec sleep 300",
                 std::nullopt, 1));
    EXPECT_EQ(slow.decision, std::nullopt);
    tolm::base::ProcessOptions pgrep;
    pgrep.search_path = tolm::base::search_path_from_env();
    // Searches full command lines for the marker, which contains this process's id so that
    // parallel test runs do not find each other's sleepers. pgrep never lists itself.
    auto left = tolm::base::run("pgrep", {"-f", marker}, pgrep);
    ASSERT_TRUE(left);
    // Empty output means no process carrying the marker survived.
    EXPECT_EQ(left->stdout_bytes, "");

    // A missing working directory fails every command; one that is not UTF-8 stops the event first.
    auto gone = run_hooks(
        one_hook(HookEvent::Notification, "echo '{\"decision\":\"deny\"}'"),
        HookPayload{"s", dir.path() / "missing", HookEvent::Notification, fields::Notification{"m"}});
    EXPECT_EQ(gone.decision, std::nullopt);
}

TEST_F(HookRunnerTest, FloodsAndCommandsThatNeverReadDoNoHarm) {
    // VmHWM is the peak resident size of this process. As a peak never falls, a short burst of
    // buffering shows up even if the memory was freed before the second reading.
    const long before = tolm::testing::proc_status_field("VmHWM");
    // About 200 MB go to standard output before the first byte goes to standard error. The command
    // can finish only if both pipes keep being drained after their caps are reached.
    auto flood = pre_tool(
        one_hook(HookEvent::PreToolUse, "head -c 200000000 /dev/zero; head -c 200000000 /dev/zero >&2"));
    EXPECT_EQ(flood.decision, std::nullopt);
    const long after = tolm::testing::proc_status_field("VmHWM");
    // Two streams of at most 1 MiB each are held; the rest is dropped as it comes.
    EXPECT_LT(after - before, 32 * 1024) << "KiB";

    // 4 << 20 is 4,194,304 bytes, far more than a pipe buffers, so the payload cannot be handed
    // over in one go to a command that does not read.
    const nlohmann::json big_input = {{"blob", std::string(4 << 20, 'x')}};
    // The command exits without touching its input. The unfinished write must not cost it the
    // decision it printed.
    auto deaf = run(one_hook(HookEvent::PreToolUse, "echo '{\"decision\":\"ask\"}'"), HookEvent::PreToolUse,
                    fields::PreToolUse{"Bash", &big_input});
    EXPECT_EQ(deaf.decision, HookDecision::Ask);
}

TEST_F(HookRunnerTest, PluginHooksAndDetachedNotifications) {
    const auto mark = dir.path() / "plugin";
    HookMap plugin;
    // The last member is the plugin origin, name and root directory, which run_command passes on
    // as environment variables; the command writes both to the file.
    plugin[HookEvent::Stop].push_back(HookMatcher{
        std::nullopt,
        {HookCommand{
            HookType::Command,
            "printf '%s %s' \"$OSTREL_PLUGIN_NAME\" \"$OSTREL_PLUGIN_ROOT\" > '" + mark.string() + "'", 10,
            std::make_pair(std::string("p1"), std::string("/plug"))}}});
    install_plugin_hooks(std::make_shared<const HookMap>(plugin));
    // The map passed in is empty, so the answer can come only from the installed plugin hooks.
    EXPECT_TRUE(has_hooks({}, HookEvent::Stop));
    (void)run({}, HookEvent::Stop, fields::Stop{});
    // Empties the shared slot again, so that later tests do not run this command as well.
    install_plugin_hooks(nullptr);
    // Extraction stops at white space, so from "p1 /plug" only the name is read and compared.
    std::string text;
    std::ifstream(mark) >> text;
    EXPECT_EQ(text, "p1");

    const auto note = dir.path() / "note";
    // Copies the payload from standard input to a file, the only trace a detached run leaves for
    // the test.
    auto hooks = one_hook(HookEvent::Notification, "cat > '" + note.string() + "'");
    {
        // The message ends with this block, possibly before the task has started, so the text can
        // arrive intact only if notify made its own copy.
        const std::string message = "Ostrel needs your permission to use Bash";
        notify(hooks, "sess", dir.path(), message);
    }
    std::string seen;
    // Waits at most 500 times 10 ms, about 5 s. The closing brace is the last character of the
    // payload, so a half-written file is not accepted.
    for (int i = 0; i < 500 && seen.find("}") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Opened anew on each round, as the file may not exist yet; until then it reads as empty.
        std::ifstream in(note);
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(
        seen.find(R"("hook_event_name":"Notification","message":"Ostrel needs your permission to use Bash")"),
        std::string::npos)
        << seen;
}

TEST(PluginRegistryTest, OnlyEnabledPluginsWithAgentDirectoriesCount) {
    // Before anything is installed the registry is a null pointer, not an empty registry.
    EXPECT_EQ(global_plugin_registry(), nullptr);
    PluginRegistry r;
    r.plugins["a"] = LoadedPlugin{"/a/agents"};
    r.plugins["b"] = LoadedPlugin{std::nullopt};
    r.plugins["c"] = LoadedPlugin{"/c/agents"};
    // Both conditions are needed: "b" is enabled but has no agent directory, "c" has one but is
    // not enabled, so only the path of "a" remains.
    r.enabled = {"a", "b"};
    EXPECT_EQ(r.all_agent_paths(), (std::vector<std::filesystem::path>{"/a/agents"}));
    install_plugin_registry(std::make_shared<const PluginRegistry>(r));
    EXPECT_EQ(global_plugin_registry()->all_agent_paths().size(), 1u);
    // Clears the process-wide registry, so that other tests find it unset as this one did.
    install_plugin_registry(nullptr);
}

}  // namespace
}  // namespace ostrel::core
