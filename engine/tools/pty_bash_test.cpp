// The Bash tool on a real pseudo-terminal with real bash: carried state, time-outs and cancels that take the
// whole process group down, large output, escapes, spoofed state blocks, the sandbox over the launcher
// stand-in, and background runs with the monitor.
#include "engine/tools/pty_bash.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/sandbox_mode.hpp"
#include "engine/core/tasks.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/monitor_tool.hpp"
#include "engine/tools/pty_runner.hpp"
#include "engine/tools/sandbox.hpp"
#include "engine/tools/shell_state.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/build_tree.hpp"

namespace ostrel::tools {
namespace {

using namespace std::literals;
using core::PermissionDecision;

// Live (not zombie) processes whose process group is `pgid`.
int live_in_group(pid_t pgid) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that are not processes have no stat file, and a process can end between
        // the listing and the read, so an unreadable entry is skipped rather than counted as a
        // failure.
        const auto stat = tolm::base::read_file(entry.path() / "stat");
        if (!stat)
            continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its closing parenthesis.
        const auto close = stat->rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        // For "7 (a b) S 1 7" the scan starts after the parenthesis and yields S, 1 and 7. Zombies
        // stay listed until their parent reaps them, so counting them would make a killed group
        // look alive.
        if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
            state != 'Z' && state != 'X') {
            ++n;
        }
    }
    return n;
}

// Waits (generously) until nothing of the group is left.
bool group_gone(pid_t pgid) {
    // Killed processes disappear a little after the signal, so the group is polled. The sleep sits
    // in the loop's step, which lets a group that is already gone return at once.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
        if (live_in_group(pgid) == 0)
            return true;
    }
    return false;
}

// Reads the process id that a test command writes with `echo $$ > pid`. The tests use it as the
// process group id too, because the shell leads its own group. Callers must check for the -1
// returned after 30 seconds: a group check on -1 could pass without proving anything.
pid_t wait_for_pid_file(const fs::path& p) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        // The shell creates the file before echo fills it, so an empty file means "not yet", and
        // the final newline shows that the whole number has been written.
        if (auto text = tolm::base::read_file(p); text && !text->empty() && text->back() == '\n')
            return static_cast<pid_t>(std::stol(*text));
    }
    return -1;
}

// Runs commands through the tool itself. Each call makes a new PtyBashTool, so whatever carries
// over from one call to the next must come from the state kept for the context's session, not from
// the tool object.
class BashTest : public test::ToolFixture {
  protected:
    ToolResult bash(const ToolContext& ctx, nlohmann::json input) {
        // A bare string is shorthand for an object holding only "command". Anything else is passed
        // on unchanged, so a test can hand in an array or an object that is malformed on purpose.
        if (input.is_string())
            input = {{"command", input}};
        return PtyBashTool().execute(std::move(input), ctx);
    }
    // For commands expected to succeed. It uses EXPECT because a fatal assertion cannot stand in a
    // function that returns a value; the result comes back even after a failure, so the caller's
    // checks still run.
    ToolResult ok(const ToolContext& ctx, nlohmann::json input) {
        auto r = bash(ctx, std::move(input));
        EXPECT_FALSE(r.is_error) << r.content;
        return r;
    }
};

TEST_F(BashTest, DirectoryAndExportsCarryOverBetweenCalls) {
    auto ctx = context();
    // The apostrophe and the blank make sure that the remembered directory is quoted properly when
    // a later call changes into it.
    fs::create_directories(workspace() / "it's here");
    ok(ctx, "cd \"it's here\"");
    EXPECT_EQ(ok(ctx, "pwd").content, fs::canonical(workspace() / "it's here").string());
    // Two special cases in one line: a name that starts with an underscore is not carried over,
    // and MULTI holds a real line break, so the recorded state cannot simply be split at newlines.
    ok(ctx, "export A=1 _HIDDEN=2; export MULTI=$'line one\\nline two'");
    EXPECT_EQ(ok(ctx, "echo $A ${_HIDDEN:-none}").content, "1 none");
    EXPECT_EQ(ok(ctx, "printf '%s' \"$MULTI\"").content, "line one\nline two");

    // Another session keeps its own directory.
    auto other = context();
    EXPECT_EQ(ok(other, "pwd").content, fs::canonical(workspace()).string());

    // The remembered directory is gone: the cd fails, nothing runs, the directory stays remembered.
    fs::remove_all(workspace() / "it's here");
    auto r = bash(ctx, "echo should-not-run");
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("Command exited with code 1\n")) << r.content;
    EXPECT_EQ(r.content.find("should-not-run"), std::string::npos);
    EXPECT_EQ(session_shell_state(ctx.session_id)->state.cwd, fs::canonical(workspace()) / "it's here");
}

TEST_F(BashTest, ExitCodesNoOutputAndExportsWithoutStateBlock) {
    auto ctx = context();
    EXPECT_EQ(ok(ctx, "true").content, "(no output)");
    // Only export statements at the start of a line are scanned.
    auto r = bash(ctx, "echo before\n  export KEPT=\"from text\" && export SAME_LINE=1\nexit 3");
    // With `exit 3` the shell ends without a state block, so the exports come from scanning the
    // command's text. KEPT is found despite its indentation and loses its quotes; SAME_LINE stands
    // behind `&&` and is not recorded.
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Command exited with code 3\nbefore");
    EXPECT_EQ(session_shell_state(ctx.session_id)->state.env.at("KEPT"), "from text");
    EXPECT_EQ(session_shell_state(ctx.session_id)->state.env.count("SAME_LINE"), 0u);
    EXPECT_EQ(ok(ctx, "echo $KEPT").content, "from text");

    // The state block's expanded value wins over the text as written.
    ok(ctx, "export P=$HOME/bin");
    // The text scan alone would have stored `$HOME/bin` literally, so a home directory at the
    // front shows that the value came from the shell.
    EXPECT_EQ(session_shell_state(ctx.session_id)->state.env.at("P"),
              std::string(std::getenv("HOME")) + "/bin");
}

TEST_F(BashTest, TimeOutReturnsAndTheWholeGroupIsGone) {
    auto ctx = context();
    const auto pid_file = workspace() / "pid";
    const auto started = std::chrono::steady_clock::now();
    // One sleep runs in the background and one in the foreground, so ending the shell alone would
    // leave processes behind in the group whose id was written to the file.
    auto r = bash(ctx, {{"command", "echo started; echo $$ > pid; sleep 30 & sleep 30"}, {"timeout", 1000}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("Command timed out after 1000ms\n\nstarted")) << r.content;
    EXPECT_LT(took, 20s);  // about a second; the benchmark measures it
    const pid_t pgid = wait_for_pid_file(pid_file);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
    // A timed-out run leaves the state alone.
    EXPECT_FALSE(session_shell_state(ctx.session_id)->state.cwd);

    // A command waiting for keyboard input waits until the time-out: nothing is ever typed.
    r = bash(ctx, {{"command", "read line; echo got $line"}, {"timeout", 500}});
    // Exact equality matters here: without output the message stands alone, without the blank line
    // and the partial output seen in the first run.
    EXPECT_EQ(r.content, "Command timed out after 500ms");
}

TEST_F(BashTest, CancelKillsTheGroup) {
    auto ctx = context();
    // The call blocks until the command ends, so it runs on another thread while this one cancels.
    // It uses ctx by reference, which is sound because ctx is declared first and the future, when
    // destroyed, waits for the thread even if the assertion below returns early.
    auto call =
        std::async(std::launch::async, [&] { return bash(ctx, "echo $$ > pid; sleep 60 & sleep 60"); });
    // Waiting for the file makes sure the shell is really running when the cancel arrives;
    // otherwise the test might only cover a call cancelled before its start.
    const pid_t pgid = wait_for_pid_file(workspace() / "pid");
    ASSERT_GT(pgid, 0);
    ctx.cancel_token.cancel();
    const auto r = call.get();
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("Cancelled")) << r.content;
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(BashTest, LargeOutputKeepsHeadAndTailAndTheSpillFileHasItAll) {
    auto ctx = context();
    const auto r = ok(ctx, "seq 1 300000");
    const std::string& text = r.content;
    EXPECT_TRUE(text.starts_with("1\n2\n3\n")) << text.substr(0, 100);
    const auto note = text.find("\n\n... (about ");
    ASSERT_NE(note, std::string::npos);
    const std::string head = text.substr(0, note);
    // The head is the numbers 1 to 2000 without a final newline, so 1999 newlines separate its
    // 2000 lines.
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 1999);
    EXPECT_TRUE(head.ends_with("\n2000"));
    const auto trailer = text.rfind("\n\nFull output: ");
    ASSERT_NE(trailer, std::string::npos);
    // Both marker strings are 15 characters long, counting their newlines, hence the 15 added to
    // the start and taken off the length. What remains is the text strictly between the omission
    // note and the trailer.
    const std::string tail = text.substr(text.find(" omitted) ...\n\n", note) + 15,
                                         trailer - text.find(" omitted) ...\n\n", note) - 15);
    // 298001 to 300000 is again 2000 lines, the same number as in the head.
    EXPECT_TRUE(tail.starts_with("298001\n")) << tail.substr(0, 40);
    EXPECT_TRUE(tail.ends_with("\n300000"));

    // The file holds the output exactly as the terminal gave it.
    const fs::path file = text.substr(trailer + 15);
    EXPECT_EQ(file.parent_path(), engine_home() / "tool-output");
    std::string expected;
    // The terminal turns each "\n" into "\r\n". The spill file keeps that form, whereas the
    // returned text has plain newlines.
    for (int i = 1; i <= 300000; ++i)
        expected += std::to_string(i) + "\r\n";
    const auto spilled = tolm::base::read_file(file);
    ASSERT_TRUE(spilled);
    EXPECT_EQ(spilled->size(), expected.size());
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two strings of
    // about 2.3 MB each; the size check before it already gives a readable hint.
    EXPECT_TRUE(*spilled == expected);
}

TEST_F(BashTest, EscapesAreStrippedAndSpoofedStateBlocksChangeNothing) {
    auto ctx = context();
    // Three kinds of escape at once: colours, a window title ended by the bell character, and a
    // choice of character set. The title's text must vanish along with its escape.
    EXPECT_EQ(ok(ctx, R"(printf '\033[1;31mred\033[0m \033]0;title\007\033(Bdone\n')").content, "red done");

    // The command prints text shaped like a state block under two different markers. Neither may
    // be taken for this run's own block: the text stays in the output, and the directory and FOO
    // stay as they were.
    const std::string spoof =
        "printf '__OSTREL_SHELL_STATE__\\n/etc\\nFOO=old\\n'; "
        "printf '\\n__OSTREL_SHELL_STATE_00000000000000000000000000000000__\\n/\\nFOO=bar\\n'; echo tail";
    const auto r = ok(ctx, spoof);
    EXPECT_NE(r.content.find("__OSTREL_SHELL_STATE_00000000000000000000000000000000__\n/\nFOO=bar"),
              std::string::npos);
    EXPECT_TRUE(r.content.ends_with("tail"));
    EXPECT_EQ(ok(ctx, "pwd").content, fs::canonical(workspace()).string());
    EXPECT_EQ(ok(ctx, "echo ${FOO:-unset}").content, "unset");

    // Here the link escape ends with ESC and a backslash instead of the bell, and the lone ESC at
    // the very end, which begins no sequence, is dropped too.
    EXPECT_EQ(strip_ansi("a\x1b[38;5;1mb\x1b]8;;x\x1b\\c\x1b"), "abc");
    // The marker may have blanks and a carriage return around it, and the one line break before it
    // is cut from the output. The directory ends at its line break, but each variable ends at a
    // NUL, so B keeps "2\n3". The sv suffix is needed because a plain C string would stop at the
    // first NUL.
    const auto split = split_state_block("out\r\n\r\n  M\r\n/d\r\nA=1\0B=2\n3\0"sv, "M");
    EXPECT_EQ(split.output, "out\r\n");
    EXPECT_EQ(split.state_lines, (std::vector<std::string>{"/d", "A=1", "B=2\n3"}));
    EXPECT_TRUE(split_state_block("x M\nstate", "M").state_lines.empty());  // not alone on its line
}

TEST_F(BashTest, InputPermissionAndRiskGate) {
    auto ctx = context(PermissionDecision::allow());
    // In turn: a negative timeout, a fractional one, null for a field that is not optional, and a
    // missing command. All must be rejected as input even though permission would be granted.
    for (const auto& bad : {nlohmann::json{{"command", "pwd"}, {"timeout", -5}},
                            nlohmann::json{{"command", "pwd"}, {"timeout", 1.5}},
                            nlohmann::json{{"command", "pwd"}, {"run_in_background", nullptr}},
                            nlohmann::json{{"timeout", 5}}}) {
        const auto r = bash(ctx, bad);
        EXPECT_TRUE(r.is_error);
        EXPECT_TRUE(r.content.starts_with("Invalid input: ")) << r.content;
    }
    // An array is accepted as well, its elements filling the fields in order, so the first one is
    // the command.
    EXPECT_EQ(ok(ctx, nlohmann::json::array({"echo array"})).content, "array");
    // A description of blanks counts as none and is replaced by the fixed sentence checked below.
    // The unknown key is ignored, and null is fine for notify because that field is optional,
    // unlike run_in_background above.
    ok(ctx, {{"command", "true"}, {"description", "   "}, {"extra", 1}, {"notify", nullptr}});
    const auto asked = handler().requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().description, "This will execute a shell command.");
    // The request's path field carries the command line itself.
    EXPECT_EQ(asked.back().path, "true");
    EXPECT_EQ(asked.back().tool_name, "Bash");

    auto refused = context(PermissionDecision::deny());
    const auto r = bash(refused, "cd /tmp; export GONE=1");
    EXPECT_EQ(r.content, "Permission denied: Permission denied for tool 'Bash'");
    // The refused command must leave no trace at all, including the export that a scan of its text
    // could have recorded without running anything.
    EXPECT_FALSE(session_shell_state(refused.session_id)->state.cwd);
    EXPECT_TRUE(session_shell_state(refused.session_id)->state.env.empty());

    {
        tolm::base::log::ScopedCapture logs;
        ok(ctx, "echo sk-0123456789abcdefXYZ > /dev/null");
        EXPECT_TRUE(logs.contains("Executing bash command via PTY command=echo"));
        EXPECT_FALSE(logs.contains("sk-0123456789abcdefXYZ"));  // commands are masked before they are logged
    }

    // This context allows every request, yet the command is still refused. The whole line is
    // judged as one, so the harmless echo in front does not run either; the exact match on the
    // content would reveal its output.
    const auto critical = bash(ctx, "echo fine && rm -rf /");
    EXPECT_EQ(
        critical.content,
        "Command blocked: classified as Critical risk by the bash security classifier.\nRefusing to execute: "
        "echo fine && rm -rf /");
}

TEST_F(BashTest, HeredocPatchesGoToTheFileToolsWithoutAShell) {
    auto ctx = context();
    fs::create_directories(workspace() / "sub");
    // The remembered directory is set directly, without a shell call. The `cd sub` before the
    // heredoc is resolved against it, which is why made.txt lands in the workspace's sub
    // directory.
    session_shell_state(ctx.session_id)->state.cwd = workspace();
    const auto r = bash(ctx,
                        "cd sub && apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: made.txt\n+made\n"
                        "*** End Patch\nEOF");
    EXPECT_EQ(r.content, "Success. Updated the following files:\nA made.txt\n");
    EXPECT_EQ(tolm::base::read_file(workspace() / "sub" / "made.txt").value_or(""), "made\n");
    // The file tools asked for the file; nothing asked to run a command.
    for (const auto& asked : handler().requests())
        EXPECT_NE(asked.tool_name, "Bash") << asked.description;
}

// Adds the sandbox to BashTest. SetUp points the system command path at the launcher in the build
// tree and finds a directory the sandbox must not write to; TearDown undoes both, so later tests
// in the same process do not inherit the override.
class SandboxedBashTest : public BashTest {
  protected:
    void SetUp() override {
        tolm::base::set_system_command_path(
            {(tolm::testing::build_dir() / "platform/sandbox-exec").string()});
        if (!core::seatbelt_available())
            GTEST_SKIP() << "bubblewrap cannot create namespaces here: the sandbox is off";
        // A directory outside every writable root (the workspace and the temporary directories): the build
        // tree may itself lie in one, under /tmp.
        const auto profile = profile_for(sandboxed(), "true");
        ASSERT_TRUE(profile);
        // The profile's parameters pair a name with a path. Those with "_EXCLUDED_" in the name do
        // not make a place writable and are passed over; a candidate counts as writable when it
        // lies within any of the others.
        auto writable = [&](const fs::path& p) {
            return std::any_of(profile->params.begin(), profile->params.end(), [&](const auto& param) {
                return param.first.find("_EXCLUDED_") == std::string::npos && is_within(p, param.second);
            });
        };
        const char* home = std::getenv("HOME");
        for (const fs::path& base :
             {tolm::testing::build_dir(), fs::path("/var/tmp"), fs::path(home != nullptr ? home : "/")}) {
            std::error_code ec;
            // Links in the base are resolved before the comparison with the writable roots; a path
            // through a link could otherwise look as if it lay outside them.
            const fs::path candidate =
                fs::weakly_canonical(base, ec) / ("sandbox-scratch-" + tolm::base::random_hex(6));
            // create_directories returns true only when it made something new, so a directory that
            // already existed is never adopted, and TearDown removes only what this fixture
            // created. On any failure the next base is tried.
            if (!ec && !writable(candidate) && fs::create_directories(candidate, ec) && !ec) {
                outside_ = candidate;
                break;
            }
        }
        ASSERT_FALSE(outside_.empty()) << "no directory outside the writable roots to write to";
    }
    void TearDown() override {
        tolm::base::reset_system_command_path();
        // GoogleTest calls TearDown even when SetUp skipped or failed, so outside_ may still be
        // empty here.
        if (!outside_.empty())
            fs::remove_all(outside_);
    }
    ToolContext sandboxed() {
        auto ctx = context();
        ctx.config.sandbox.mode = core::SandboxMode::WorkspaceWrite;
        return ctx;
    }
    fs::path outside_;
};

TEST_F(SandboxedBashTest, WritesInsideWorkOutsideFail) {
    auto ctx = sandboxed();
    // Without a user to ask, a blocked command returns its error with the sandbox note, instead of
    // raising the question about a run outside.
    ctx.non_interactive = true;
    EXPECT_EQ(ok(ctx, "echo inside > f.txt && cat f.txt && pwd").content,
              "inside\n" + fs::canonical(workspace()).string());
    // $$ is the same in every sandbox: each has a process namespace of its own.
    const std::string in_tmp = "/tmp/ostrel-sandbox-" + tolm::base::random_hex(6);
    EXPECT_EQ(ok(ctx, "echo t > " + in_tmp + " && rm " + in_tmp + " && echo tmp ok").content, "tmp ok");

    const auto r = bash(ctx, "echo x > " + (outside_ / "blocked").string());
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("Read-only file system"), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("[sandbox] This command ran in the macOS Seatbelt sandbox (workspace-write)"),
              std::string::npos);
    EXPECT_TRUE(
        r.content.ends_with("a `sandbox.unsandboxedPrefixes` entry or `sandbox.mode: \"off\"` in the global "
                            "settings."));
    EXPECT_FALSE(fs::exists(outside_ / "blocked"));

    // The workspace is writable, but a .git directory inside it is not. It is created here first
    // because a protected name that already exists is a different case from an absent one.
    fs::create_directories(workspace() / ".git");
    EXPECT_TRUE(bash(ctx, "echo x > .git/config").is_error);
    EXPECT_FALSE(fs::exists(workspace() / ".git/config"));
}

TEST_F(SandboxedBashTest, TheUserIsAskedAndTheRerunOutsideSucceeds) {
    auto ctx = sandboxed();
    // Fixes the turn number that becomes the last part of the question's id, checked below as
    // "-41".
    ctx.turn_counter->store(41);
    const std::string command = "echo out > " + (outside_ / "written").string() + " && echo done";
    {
        test::QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::allow());
        const auto r = ok(ctx, command);
        // Only the second run's output is returned; nothing of the blocked first attempt is mixed
        // in.
        EXPECT_EQ(r.content, "done");
        ASSERT_EQ(front.requests().size(), 1u);
        EXPECT_EQ(front.ids()[0], "sandbox-" + ctx.session_id + "-41");
        EXPECT_EQ(front.requests()[0].tool_name, "SandboxEscalation");
        EXPECT_EQ(front.requests()[0].description,
                  "The sandbox likely blocked this command. Run it again outside the sandbox?");
        EXPECT_EQ(front.requests()[0].path, command);
    }
    EXPECT_TRUE(fs::exists(outside_ / "written"));

    // The file from the allowed rerun has to go first, or the last check could not tell whether
    // the declined command wrote it again.
    fs::remove(outside_ / "written");
    test::QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::deny());
    const auto declined = bash(ctx, command);
    EXPECT_TRUE(declined.content.ends_with("The user chose not to rerun it outside the sandbox."))
        << declined.content;
    EXPECT_FALSE(fs::exists(outside_ / "written"));
}

// What a sandboxed command leaves in its shell state (a PATH into a directory it could write, its working
// directory) never reaches a command run outside the sandbox, whether a configured prefix or a rerun the user
// allowed sends it there.
TEST_F(SandboxedBashTest, SandboxedStateNeverReachesARunOutside) {
    auto ctx = sandboxed();
    ctx.config.sandbox.unsandboxed_prefixes = {"uname", "pwd"};
    // The genuine answer, taken in a separate session before the fake uname exists, for comparison
    // with later runs.
    const std::string real_uname = ok(context(), "uname").content;
    const fs::path planted = fs::canonical(workspace()) / "planted";
    // Puts a script named uname at the front of PATH and moves into its directory, so a later run
    // reveals by its output whether it received the sandboxed PATH or the sandboxed directory.
    ok(ctx,
       "mkdir planted && printf '#!/bin/sh\\necho planted\\n' > planted/uname && chmod +x planted/uname && "
       "export PATH=$PWD/planted:$PATH && cd planted");
    // The sandboxed side keeps its own state.
    EXPECT_EQ(ok(ctx, "uname && pwd").content, "planted\n" + planted.string());

    // Alone, uname and pwd each match a configured prefix and run outside. Joined by `&&`, as in
    // the check above, they stay in the sandbox although both names are on the list.
    EXPECT_EQ(ok(ctx, "uname").content, real_uname);
    EXPECT_EQ(ok(ctx, "pwd").content, fs::canonical(workspace()).string());
    {
        // The promise takes one value, so the notifier may be called only once while it is
        // installed. A background run sent outside by its prefix must also start from the state
        // outside.
        std::promise<std::string> notice;
        ctx.completion_notifier =
            CompletionNotifier{[&](std::string text) { notice.set_value(std::move(text)); }};
        ok(ctx, {{"command", "pwd"}, {"run_in_background", true}, {"notify", true}});
        auto got = notice.get_future();
        ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
        EXPECT_NE(got.get().find("\n" + fs::canonical(workspace()).string() + "\n"), std::string::npos);
        // The notifier refers to the promise by reference, and the promise ends with this block,
        // so the notifier must be removed first.
        ctx.completion_notifier.reset();
    }

    // Blocked in the sandbox, run again outside: it starts from the state outside.
    const std::string blocked = "uname && pwd && echo x > " + (outside_ / "f").string();
    test::QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::allow());
    EXPECT_EQ(ok(ctx, blocked).content, real_uname + "\n" + fs::canonical(workspace()).string());
    ASSERT_EQ(front.requests().size(), 1u);
    // What a run outside records is where the next sandboxed command starts.
    EXPECT_EQ(ok(ctx, "pwd && uname").content, fs::canonical(workspace()).string() + "\n" + real_uname);
}

// The protected names that do not exist yet cannot be made by a sandboxed command, and nothing of the
// placeholders that keep them is left in the workspace afterwards.
TEST_F(SandboxedBashTest, AbsentProtectedNamesStayAbsent) {
    auto ctx = sandboxed();
    ctx.non_interactive = true;
    for (const std::string name : {".git", ".ostrel", ".ssh", ".aws", ".gnupg"}) {
        const auto r = bash(ctx, "mkdir -p " + name + "/sub && echo made");
        EXPECT_TRUE(r.is_error) << name << ": " << r.content;
        EXPECT_FALSE(fs::exists(workspace() / name)) << name;
    }
    // Git making the directory itself, and a plain file in place of a directory, must fail just as
    // mkdir does.
    EXPECT_TRUE(bash(ctx, "git init -q .").is_error);
    EXPECT_TRUE(bash(ctx, "echo key > .ssh").is_error);
    // What the command leaves running ends with the sandbox, before the placeholders go.
    ok(ctx, "(while :; do mkdir .git 2>/dev/null && echo made > made; done) & sleep 0.2");
    // Gives a loop that had survived its sandbox the time to create .git and made, which the
    // listing below would then show.
    std::this_thread::sleep_for(300ms);
    for (const auto& entry : fs::directory_iterator(workspace()))
        ADD_FAILURE() << "left behind: " << entry.path();

    // A time-out kills the launcher with its whole group; the placeholders still go once the sandbox has.
    const auto timed = bash(ctx, {{"command", "sleep 30"}, {"timeout", 500}});
    EXPECT_TRUE(timed.content.starts_with("Command timed out after 500ms")) << timed.content;
    auto empty = [&] { return fs::is_empty(workspace()); };
    // The call returns at the time-out, possibly before the placeholders are cleared, so the
    // workspace is polled until it is empty. The listing afterwards names whatever is still there
    // when the wait runs out.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    for (const auto& entry : fs::directory_iterator(workspace()))
        ADD_FAILURE() << "left behind after the time-out: " << entry.path();
}

// A protected name that is a dangling link cannot be kept read-only: the command is not run, and its error
// names the link and what to do instead of the failed binding underneath.
TEST_F(SandboxedBashTest, ADanglingProtectedLinkIsNamedAndNothingRuns) {
    auto ctx = sandboxed();
    ctx.non_interactive = true;
    const fs::path root = fs::canonical(workspace());
    // Three ways for a link to lead nowhere: a relative target, an absolute one outside the
    // workspace, and a link to itself, which has its own wording because resolving it never ends.
    const struct {
        std::string name;
        fs::path target;
        std::string why;
    } cases[] = {
        {".git", "../moved-away/.git", "which does not exist"},
        {".ssh", outside_ / "missing" / "keys", "which does not exist"},
        {".aws", ".aws", "a loop of links"},
    };
    for (const auto& c : cases) {
        fs::create_symlink(c.target, workspace() / c.name);
        const auto r = bash(ctx, "touch ran && echo RAN");
        EXPECT_TRUE(r.is_error) << c.name;
        EXPECT_NE(
            r.content.find("sandbox-exec: the protected name " + (root / c.name).string() +
                           " is a dangling symbolic link (it points to " + c.target.string() + ", " + c.why +
                           "), so the sandbox cannot keep it read-only and the command was not "
                           "run. Remove the link, or create what it points to, and run the command "
                           "again."),
            std::string::npos)
            << r.content;
        EXPECT_EQ(r.content.find("Can't find source path"), std::string::npos) << r.content;
        // The absent file shows that the command did not start, and the next check that the link
        // was neither replaced nor removed.
        EXPECT_FALSE(fs::exists(workspace() / "ran")) << c.name;
        EXPECT_TRUE(fs::is_symlink(workspace() / c.name)) << c.name;
        // Each case must meet only its own link, as the error names a single one.
        fs::remove(workspace() / c.name);
    }
    // Preparing the sandbox must not follow the .ssh link and create its target.
    EXPECT_FALSE(fs::exists(outside_ / "missing"));
    EXPECT_EQ(ok(ctx, "echo fine").content, "fine");  // with the links gone the sandbox runs again
}

// With the network off a sandboxed command cannot reach a Unix socket by its path; a socket pair still works,
// and with the network on the socket is reachable.
TEST_F(SandboxedBashTest, UnixSocketsNeedTheNetwork) {
    const fs::path socket_path = outside_ / "s.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Closes the listener on every way out, including the early returns of the assertions below.
    auto closer = tolm::base::make_scope_guard([&] { ::close(listener); });
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and addr starts zeroed, so the path always
    // ends in a NUL.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept: a connect succeeds once the connection is queued in the backlog.
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::string connect =
        "perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die \"socket: $!\\n\"; connect($s, "
        "pack_sockaddr_un($ARGV[0])) or die \"connect: $!\\n\"; print \"connected\\n\"' " +
        socket_path.string();

    auto ctx = sandboxed();
    ctx.non_interactive = true;
    const auto refused = bash(ctx, connect);
    EXPECT_TRUE(refused.is_error);
    // The refusal already comes from creating the socket, before any connect; the script's
    // "socket: " prefix tells the two steps apart.
    EXPECT_TRUE(refused.content.starts_with("Command exited with code 1\nsocket: Operation not permitted"))
        << refused.content;
    EXPECT_EQ(ok(ctx,
                 "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, 0) or die \"$!\\n\"; "
                 "print \"pair\\n\"'")
                  .content,
              "pair");

    ctx.config.sandbox.network = true;
    EXPECT_EQ(ok(ctx, connect).content, "connected");
}

// A sandboxed command sees only its own processes: another process's root under /proc would lead to the
// writable file system. The pseudo-terminal is still its controlling terminal.
TEST_F(SandboxedBashTest, ProcessesOutsideTheSandboxAreOutOfReach) {
    auto ctx = sandboxed();
    ctx.non_interactive = true;
    // Tries to write through the root of each process it can see, into a directory the sandbox may
    // not write to. Failed attempts are silenced, and the closing `true` keeps the exit code at 0,
    // so only the files found afterwards decide the result.
    ok(ctx, "for p in /proc/[0-9]*; do echo x > $p/root" + outside_.string() +
                "/escaped-${p#/proc/} 2>/dev/null; done; true");
    for (const auto& entry : fs::directory_iterator(outside_))
        ADD_FAILURE() << "written from the sandbox: " << entry.path();
    // Opening /dev/tty works only with a controlling terminal, while `test -t 0` checks standard
    // input separately.
    EXPECT_EQ(ok(ctx, "exec 3</dev/tty && test -t 0 && echo terminal").content, "terminal");
}

// ---- background runs and the monitor ----

std::optional<core::tasks::BackgroundTask> wait_until_done(const std::string& id) {
    // Polls until the task has left the running state. After 60 seconds it returns whatever the
    // registry holds, perhaps a task still running or nothing, and leaves the verdict to the
    // caller's checks.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        auto t = core::tasks::global_registry().get(id);
        if (t && !t->status.is_running())
            return t;
    }
    return core::tasks::global_registry().get(id);
}

std::string task_id_of(const std::string& start_text) {
    // The label is 9 characters long and the id runs to the end of its line: "Task ID: ab\n" gives
    // "ab". The text must contain the label.
    const auto at = start_text.find("Task ID: ");
    return start_text.substr(at + 9, start_text.find('\n', at) - at - 9);
}

TEST_F(BashTest, BackgroundRunsRecordOutputAndStatus) {
    auto ctx = context();
    fs::create_directories(workspace() / "bg");
    ok(ctx, "cd bg; export NOT_CARRIED=1");
    // A background run starts in the remembered directory but does not receive the session's
    // exports, so the variable prints as absent.
    const auto started = ok(
        ctx, {{"command", "pwd; echo ${NOT_CARRIED:-absent}; echo oops 1>&2"}, {"run_in_background", true}});
    EXPECT_TRUE(started.content.starts_with("Command started in background.\nTask ID: "));
    EXPECT_TRUE(started.content.ends_with("\nCheck on it with the monitor tool."));
    const auto task = wait_until_done(task_id_of(started.content));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status.display(), "completed");
    EXPECT_EQ(task->description, "bg: pwd; echo ${NOT_CARRIED:-absent}; echo oops 1>&2");
    auto lines = task->output_lines;
    std::sort(lines.begin(), lines.end());  // the two streams interleave as they come
    // Standard error is recorded apart from standard output, and each of its lines gets the prefix
    // "STDERR: ".
    std::vector<std::string> expected{"STDERR: oops", "absent", fs::canonical(workspace() / "bg").string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    const auto timed =
        ok(ctx, {{"command", "echo partial; sleep 10"}, {"run_in_background", true}, {"timeout", 1000}});
    const auto t = wait_until_done(task_id_of(timed.content));
    EXPECT_EQ(t->status.display(), "failed: timed out after 1000ms");
    ASSERT_TRUE(t->output_file);
    EXPECT_TRUE(t->output_partial);
    // What was printed before the time-out is kept in the file, here with a plain newline, unlike
    // the "\r\n" of the foreground spill file.
    EXPECT_EQ(*tolm::base::read_file(*t->output_file), "partial\n");

    const auto failed = ok(ctx, {{"command", "exit 4"}, {"run_in_background", true}});
    EXPECT_EQ(wait_until_done(task_id_of(failed.content))->status.display(), "failed: exit code 4");
    // A shell killed by a signal has no exit code of its own and is reported as -1.
    const auto killed = ok(ctx, {{"command", "kill -9 $$"}, {"run_in_background", true}});
    EXPECT_EQ(wait_until_done(task_id_of(killed.content))->status.display(), "failed: exit code -1");

    // The description keeps the first 60 characters of the command after "bg: ": the 6 of "true #"
    // and 54 of the 100 x's.
    const std::string long_command(100, 'x');
    const auto described = ok(ctx, {{"command", "true #" + long_command}, {"run_in_background", true}});
    EXPECT_EQ(wait_until_done(task_id_of(described.content))->description,
              "bg: true #" + std::string(54, 'x'));
}

TEST_F(BashTest, BackgroundNoticesAndTheMonitor) {
    auto ctx = context();
    std::promise<std::string> notice;
    ctx.completion_notifier =
        CompletionNotifier{[&](std::string text) { notice.set_value(std::move(text)); }};
    const auto started =
        ok(ctx, {{"command", "echo '<done> & \"ok\"'"}, {"run_in_background", true}, {"notify", true}});
    EXPECT_TRUE(
        started.content.ends_with("You will be notified with its output when it finishes; do not poll or "
                                  "sleep for it."));
    const std::string id = task_id_of(started.content);
    auto got = notice.get_future();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    // The two parts are escaped differently. The command attribute escapes the double quote but
    // leaves ">" alone, whereas the body escapes ">" and leaves quotes as they are.
    EXPECT_EQ(got.get(), "<background-shell id=\"" + id +
                             "\" state=\"completed\" command=\"echo '&lt;done> &amp; &quot;ok&quot;'\">\n"
                             "&lt;done&gt; &amp; \"ok\"\n</background-shell>");

    MonitorTool monitor;
    // Without an action the monitor lists tasks. The registry is shared by the whole process and
    // may hold tasks of other tests, so the check only looks for this one's line.
    EXPECT_NE(monitor.execute(nlohmann::json::object(), ctx).content.find(id + " [completed] bg: echo"),
              std::string::npos);
    EXPECT_EQ(
        monitor.execute({{"action", "status"}, {"task_id", id}}, ctx).content,
        "Task: " + id + "\nStatus: completed (exit 0)\nCommand: bg: echo '<done> & \"ok\"'\nOutput lines: 1");
    EXPECT_EQ(monitor.execute({{"action", "output"}, {"task_id", id}}, ctx).content, "<done> & \"ok\"");
    EXPECT_EQ(monitor.execute({{"action", "cancel"}, {"task_id", id}}, ctx).content,
              "Task " + id + " is not running (status: completed)");
    EXPECT_EQ(monitor.execute({{"action", "status"}}, ctx).content, "task_id required for status action");
    EXPECT_EQ(monitor.execute({{"action", "output"}, {"task_id", "nope"}}, ctx).content,
              "Task nope not found");
    const auto bad = monitor.execute({{"action", "stop"}}, ctx);
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.content.starts_with("Invalid input: unknown variant `stop`")) << bad.content;

    // Cancelling a running task kills its group and sends no notice.
    std::atomic<int> notices{0};
    // Replaces the first notifier, whose promise already holds its value. The counter is atomic
    // because a notice may arrive on another thread.
    ctx.completion_notifier = CompletionNotifier{[&](std::string) { ++notices; }};
    const auto running =
        ok(ctx, {{"command", "echo $$ > bgpid; sleep 60"}, {"run_in_background", true}, {"notify", true}});
    const std::string running_id = task_id_of(running.content);
    const pid_t pgid = wait_for_pid_file(fs::canonical(workspace()) / "bgpid");
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(monitor.execute({{"action", "cancel"}, {"task_id", running_id}}, ctx).content,
              "Task " + running_id + " cancelled.");
    EXPECT_TRUE(group_gone(pgid));
    EXPECT_EQ(wait_until_done(running_id)->status.display(), "cancelled");
    // Leaves time for a late notice to show up before the counter is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notices.load(), 0);
}

// A task registered with only a process id (no cancellation handle) is stopped with "kill -TERM"; one with
// neither is only marked cancelled.
TEST_F(BashTest, MonitorCancelOfATaskWithoutTokenSignalsItsProcess) {
    auto ctx = context();
    MonitorTool monitor;
    auto& registry = core::tasks::global_registry();

    // Only a process id: "kill -TERM" reaches it.
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    // Ends the sleep if an assertion leaves the test before the child has been waited for.
    o.kill_on_drop = true;
    auto child = tolm::base::Child::spawn("sleep", {"60"}, o);
    ASSERT_TRUE(child);
    const std::string with_pid = registry.register_task(core::tasks::BackgroundTask::make("bg: sleep 60"));
    registry.set_pid(with_pid, static_cast<std::uint32_t>(*child->pid()));
    EXPECT_EQ(monitor.execute({{"action", "cancel"}, {"task_id", with_pid}}, ctx).content,
              "Task " + with_pid + " cancelled.");
    const auto ended = child->wait(60s);
    ASSERT_TRUE(ended);
    // A sleep that had simply run out would count as exited; ending by SIGTERM shows that the
    // monitor's signal reached it.
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_EQ(registry.get(with_pid)->status.display(), "cancelled");

    // Neither a token nor a process: only marked cancelled.
    const std::string bare = registry.register_task(core::tasks::BackgroundTask::make("bg: nothing"));
    EXPECT_EQ(monitor.execute({{"action", "cancel"}, {"task_id", bare}}, ctx).content,
              "Task " + bare + " cancelled.");
    EXPECT_EQ(registry.get(bare)->status.display(), "cancelled");
}

}  // namespace
}  // namespace ostrel::tools
