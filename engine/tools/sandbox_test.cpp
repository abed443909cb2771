/*
 * Pins the sandbox's policy text, parameter order, command classification and denial guess with
 * literal inputs, then checks with a full tool context when a command gets a profile at all. The
 * first four tests need no launcher; they call the functions directly and compare strings, paths
 * or flags. The fixture test changes mode, prefixes and launcher lookup between calls and expects
 * each call to follow the current values. That lookup path is set through a free function and not
 * through the context, so it outlasts a test unless it is reset.
 */
#include "engine/tools/sandbox.hpp"

#include <gtest/gtest.h>

#include "base/system_command.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/sandbox_mode.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/build_tree.hpp"

namespace ostrel::tools {
namespace {

TEST(Sandbox, ProfileParametersAndArguments) {
    const std::vector<fs::path> roots{"/tmp", "/w"};
    const auto ro = protected_paths(roots);
    EXPECT_EQ(ro, (std::vector<fs::path>{"/tmp/.git", "/tmp/.ostrel", "/tmp/.ssh", "/tmp/.aws", "/tmp/.gnupg",
                                         "/w/.git", "/w/.ostrel", "/w/.ssh", "/w/.aws", "/w/.gnupg"}));
    // "/elsewhere/.git" lies below neither root and must yield no parameter, so two roots and two
    // exclusions make four. Exclusions are numbered within their root: "/w" is root 1, and its
    // first exclusion is WRITABLE_ROOT_1_EXCLUDED_0.
    const auto p = SeatbeltProfile::make(roots, {"/w/.git", "/w/.ssh", "/elsewhere/.git"}, false);
    ASSERT_EQ(p.params.size(), 4u);
    EXPECT_EQ(p.params[0], (std::pair<std::string, fs::path>{"WRITABLE_ROOT_0", "/tmp"}));
    EXPECT_EQ(p.params[1], (std::pair<std::string, fs::path>{"WRITABLE_ROOT_1", "/w"}));
    EXPECT_EQ(p.params[2], (std::pair<std::string, fs::path>{"WRITABLE_ROOT_1_EXCLUDED_0", "/w/.git"}));
    EXPECT_EQ(p.params[3], (std::pair<std::string, fs::path>{"WRITABLE_ROOT_1_EXCLUDED_1", "/w/.ssh"}));
    // A root without exclusions gets the bare subpath; one with them the require-all form.
    EXPECT_NE(p.policy.find(
                  "(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\")) (require-all (subpath (param "
                  "\"WRITABLE_ROOT_1\")) (require-not (literal (param \"WRITABLE_ROOT_1_EXCLUDED_0\")))"),
              std::string::npos)
        << p.policy;
    // A subpath rule also matches the directory it names, so without this deny a command could
    // remove the writable root itself.
    EXPECT_NE(p.policy.find(
                  "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_1\")) (vnode-type "
                  "DIRECTORY)))"),
              std::string::npos);
    // With "deny default" in force, a missing allow line is the refusal, so its absence proves the
    // network is blocked.
    EXPECT_EQ(p.policy.find("(allow network-outbound)"), std::string::npos);
    EXPECT_TRUE(p.policy.starts_with("(version 1)\n(deny default)\n"));

    const auto args = p.args();
    EXPECT_EQ(args[0], "-p");
    EXPECT_EQ(args[2], "-DWRITABLE_ROOT_0=/tmp");
    EXPECT_EQ(args.back(), "--");

    // Read-only: no write rule, no guards, no parameters.
    const auto read_only = SeatbeltProfile::make({}, {}, true);
    EXPECT_TRUE(read_only.params.empty());
    EXPECT_EQ(read_only.policy.find("(allow file-write*"), std::string::npos);
    EXPECT_EQ(read_only.policy.find("(deny file-write-unlink"), std::string::npos);
    EXPECT_NE(read_only.policy.find("(allow network-outbound)\n(allow network-inbound)\n"),
              std::string::npos);
    // Without parameters nothing stands between the policy and "--", which leaves three arguments.
    EXPECT_EQ(read_only.args(), (std::vector<std::string>{"-p", read_only.policy, "--"}));
}

// Both paths have to be excluded: with only the link listed, the files could still be written
// through the target's real path, and with only the target listed, the link itself could be
// replaced.
TEST(Sandbox, LinkedProtectedNamesExcludeBothPaths) {
    tolm::testing::TempDir root, target;
    fs::create_directory_symlink(target.path(), root.path() / ".git");
    const auto ro = protected_paths({root.path()});
    // The temporary directory may itself be reached through a link, as "/tmp" is on macOS, so the
    // expected target is made canonical too.
    EXPECT_EQ(ro[0], fs::canonical(target.path()));
    EXPECT_EQ(ro[1], root.path() / ".git");
}

// The program word comes back as written, so "/usr/bin/git" is not shortened to "git". The env and
// bash rows are single simple calls, yet yield nothing because they start another program; the
// newline row counts as two commands.
TEST(Sandbox, UnsandboxedPrefixes) {
    const struct {
        std::string_view command;
        std::optional<std::string> prefix;
    } cases[] = {
        {"git status", "git"},
        {"  /usr/bin/git status ", "/usr/bin/git"},
        {"git status | cat", std::nullopt},
        {"A=1 git status", std::nullopt},
        {"/usr/bin/env git status", std::nullopt},
        {"bash -c 'git status'", std::nullopt},
        {"git log > out", std::nullopt},
        {"echo $(id)", std::nullopt},
        {"git status\ngit log", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unsandboxed_prefix(c.command), c.prefix) << c.command;
}

TEST(Sandbox, LikelyDenials) {
    EXPECT_TRUE(is_likely_sandbox_denied(1, "touch: x: Operation not permitted", true));
    EXPECT_TRUE(is_likely_sandbox_denied(1, "bash: /etc/x: Read-only file system", true));
    // Exit code 127 is the shell's "command not found", which outweighs a matching text; in the
    // next case exit code 0 does the same, since a successful run was not denied.
    EXPECT_FALSE(is_likely_sandbox_denied(127, "Operation not permitted", false));
    EXPECT_FALSE(is_likely_sandbox_denied(0, "sandbox", false));
    // A failed name lookup points to the sandbox only while the network is blocked; the same
    // output with the network allowed is an ordinary failure.
    EXPECT_TRUE(is_likely_sandbox_denied(6, "curl: (6) Could not resolve host: x", false));
    EXPECT_FALSE(is_likely_sandbox_denied(6, "curl: (6) Could not resolve host: x", true));
    EXPECT_FALSE(is_likely_sandbox_denied(1, "ordinary failure", false));
}

class SandboxContextTest : public test::ToolFixture {
  protected:
    // Resetting here and not at the end of the test body covers the early returns that ASSERT and
    // GTEST_SKIP make.
    ~SandboxContextTest() override { tolm::base::reset_system_command_path(); }
};

TEST_F(SandboxContextTest, ProfileForFollowsModeLauncherAndPrefixes) {
    auto ctx = context();
    ctx.config.sandbox.mode = core::SandboxMode::WorkspaceWrite;
    ctx.config.sandbox.unsandboxed_prefixes = {"git"};

    tolm::base::set_system_command_path({(workspace() / "no-launcher-here").string()});
    EXPECT_FALSE(profile_for(ctx, "touch x"));  // no launcher: off

    tolm::base::set_system_command_path({(tolm::testing::build_dir() / "platform/sandbox-exec").string()});
    // The skip stands after the missing-launcher check, so that check still runs on hosts that
    // cannot confine commands.
    if (!core::seatbelt_available())
        GTEST_SKIP() << "the sandbox launcher cannot confine commands here (bubblewrap without namespaces)";
    // "git" is a configured prefix, so the plain call runs without a profile; the pipe in the next
    // command yields no prefix and brings the profile back.
    EXPECT_FALSE(profile_for(ctx, "git status"));
    const auto p = profile_for(ctx, "git status | cat");
    ASSERT_TRUE(p);
    std::vector<fs::path> roots;
    for (const auto& [name, path] : p->params) {
        if (name.find("EXCLUDED") == std::string::npos)
            roots.push_back(path);
    }
    // The temporary directories first, then the workspace; duplicates dropped.
    EXPECT_EQ(roots.back(), fs::canonical(workspace()));
    EXPECT_EQ(std::count(roots.begin(), roots.end(), fs::path("/tmp")), 1);

    ctx.config.sandbox.mode = core::SandboxMode::ReadOnly;
    // Read-only mode still gives a profile, only one without writable roots and hence without
    // parameters, while the mode Off gives none.
    EXPECT_TRUE(profile_for(ctx, "touch x")->params.empty());
    ctx.config.sandbox.mode = core::SandboxMode::Off;
    EXPECT_FALSE(profile_for(ctx, "touch x"));
}

}  // namespace
}  // namespace ostrel::tools
