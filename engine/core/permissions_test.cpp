/*
 * Checks the deny rules and the choice of sandbox mode. The rule tests fill a manager's lists by
 * hand and ask about single tools. The sandbox tests put small scripts in place of the real
 * launcher by redirecting the system command path, which is shared state and has to be reset
 * afterwards. The last test pins the text that tells the model about the sandbox.
 */
#include "engine/core/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/system_command.hpp"
#include "engine/core/sandbox_mode.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core {
namespace {

using Action = SerializedPermissionRule::Action;

// Takes the action before the pattern so that most calls can leave the pattern out; the struct
// itself is filled in the order tool, pattern, action.
SerializedPermissionRule rule(std::optional<std::string> tool, Action action,
                              std::optional<std::string> pattern = std::nullopt) {
    return SerializedPermissionRule{std::move(tool), std::move(pattern), action};
}

TEST(PermissionManager, DeniesByRule) {
    PermissionManager m;
    EXPECT_FALSE(m.denies_tool("Bash"));

    m.lists[2] = {rule("Bash", Action::Deny, "/tmp/*"), rule("bash", Action::Deny),
                  rule("Bash", Action::Allow)};
    EXPECT_FALSE(m.denies_tool("Bash"));  // a path pattern, another case and an Allow never deny the tool
    // A match in the last list is enough, even though lists[2] still holds an Allow for the same
    // tool.
    m.lists[3] = {rule("Bash", Action::Deny)};
    EXPECT_TRUE(m.denies_tool("Bash"));
    EXPECT_FALSE(m.denies_tool("Read"));

    PermissionManager all;
    all.lists[0] = {rule(std::nullopt, Action::Allow)};
    EXPECT_FALSE(all.denies_tool("Read"));
    // A rule without a tool name covers every tool, so this one denies "Read" although the list
    // before it allows everything.
    all.lists[1] = {rule(std::nullopt, Action::Deny)};
    EXPECT_TRUE(all.denies_tool("Read"));

    PermissionManager mcp;
    // The first rule covers a whole server and the second a single tool, so "mcp__db__write" stays
    // usable while "mcp__db__query" does not.
    mcp.lists[0] = {rule("mcp__files__*", Action::Deny), rule("mcp__db__query", Action::Deny)};
    EXPECT_TRUE(mcp.denies_tool("mcp__files__read"));
    EXPECT_FALSE(mcp.denies_tool("mcp__filesystem__read"));
    EXPECT_TRUE(mcp.denies_tool("mcp__db__query"));
    EXPECT_FALSE(mcp.denies_tool("mcp__db__write"));
}

TEST(PermissionManager, McpServerRuleMatch) {
    EXPECT_TRUE(mcp_server_rule_matches("mcp__s", "mcp__s__t"));
    EXPECT_TRUE(mcp_server_rule_matches("mcp__s__*", "mcp__s__t"));
    EXPECT_FALSE(mcp_server_rule_matches("mcp__s", "mcp__s"));
    EXPECT_FALSE(mcp_server_rule_matches("mcp__s", "mcp__s__"));
    EXPECT_FALSE(mcp_server_rule_matches("mcp__s", "mcp__sx__t"));
    // Once the prefix and the "__*" ending are gone, no server name is left, and an empty name
    // must not match anything.
    EXPECT_FALSE(mcp_server_rule_matches("mcp____*", "mcp____t"));
    EXPECT_FALSE(mcp_server_rule_matches("mcp__", "mcp____t"));
    EXPECT_FALSE(mcp_server_rule_matches("mcp__s__t", "mcp__s__t"));  // one tool: the exact match decides
}

// A launcher script in a temporary directory that exits with `code`.
void write_launcher(const std::filesystem::path& dir, int code) {
    const auto path = dir / "sandbox-exec";
    // The stream is a temporary, so the script is written out and closed before chmod makes it
    // executable.
    std::ofstream(path) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
}

TEST(SandboxMode, EffectiveModeFollowsTheLauncher) {
    tolm::testing::TempDir working, broken;
    write_launcher(working.path(), 0);
    write_launcher(broken.path(), 1);
    SandboxSettings ro;
    ro.mode = SandboxMode::ReadOnly;
    SandboxSettings off;
    off.mode = SandboxMode::Off;

    tolm::base::set_system_command_path({working.path().string()});
    EXPECT_EQ(seatbelt_launcher(), working.path() / "sandbox-exec");
    EXPECT_EQ(effective_mode(ro), SandboxMode::ReadOnly);
    // A working launcher does not switch on a sandbox that the settings turn off.
    EXPECT_EQ(effective_mode(off), SandboxMode::Off);

    // Present but unable to confine (as bubblewrap without namespaces), or missing: off.
    tolm::base::set_system_command_path({broken.path().string()});
    EXPECT_FALSE(seatbelt_available());
    EXPECT_EQ(effective_mode(ro), SandboxMode::Off);
    tolm::base::set_system_command_path({(working.path() / "missing").string()});
    EXPECT_EQ(effective_mode(SandboxSettings{}), SandboxMode::Off);
    EXPECT_FALSE(render_sandbox_state(SandboxSettings{}));  // no launcher: no prompt section
    // Failed EXPECT checks do not leave the test, so this reset still runs and later tests do not
    // inherit the temporary directories.
    tolm::base::reset_system_command_path();
}

TEST(SandboxMode, PromptSectionNamesTheModeTheWritesAndTheNetwork) {
    EXPECT_FALSE(sandbox_state_text(SandboxMode::Off, true));
    EXPECT_EQ(
        sandbox_state_text(SandboxMode::ReadOnly, true),
        "# Sandbox\nBash commands run in a bubblewrap sandbox (read-only): they can read any file but "
        "cannot write files; network access is on. A command the sandbox blocks fails with \"Operation not "
        "permitted\"; say so instead of working around it, so the user can approve a rerun outside the "
        "sandbox.");
    // With the network off, the text must also name resolver errors, since a blocked command may
    // show those instead of "Operation not permitted". An empty result makes value() throw and
    // fails the test.
    const auto ws = sandbox_state_text(SandboxMode::WorkspaceWrite, false).value();
    EXPECT_NE(
        ws.find("(workspace-write): they can read any file but can write only inside the workspace, "
                "--add-dir directories and the temp directories (.git and .ostrel stay read-only); network "
                "access is off. A command the sandbox blocks fails with \"Operation not permitted\", or for "
                "network access with resolver or connection errors (\"Could not resolve host\"); say so"),
        std::string::npos);
}

}  // namespace
}  // namespace ostrel::core
