#include "platform/sandbox-exec/policy.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::sandbox_exec {
namespace {

namespace fs = std::filesystem;

TEST(SandboxExec, ParsesTheLauncherCommandLine) {
    std::string error;
    auto inv = parse_args({"-p", "(version 1)", "-DWRITABLE_ROOT_0=/w", "-D",
                           "WRITABLE_ROOT_0_EXCLUDED_0=/w/.git", "--", "bash", "-c", "echo -p"},
                          error);
    ASSERT_TRUE(inv) << error;
    EXPECT_EQ(inv->policy, "(version 1)");
    EXPECT_EQ(inv->params.at("WRITABLE_ROOT_0"), "/w");
    EXPECT_EQ(inv->params.at("WRITABLE_ROOT_0_EXCLUDED_0"), "/w/.git");
    EXPECT_EQ(inv->command, (std::vector<std::string>{"bash", "-c", "echo -p"}));

    for (const auto& bad : std::vector<std::vector<std::string>>{{"--", "true"},
                                                                 {"-p"},
                                                                 {"-p", "x"},
                                                                 {"-p", "x", "-Dnovalue", "--", "true"},
                                                                 {"-x", "--", "true"}}) {
        EXPECT_FALSE(parse_args(bad, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SandboxExec, ConfinementFromPolicyAndParameters) {
    Invocation inv;
    inv.policy =
        "(version 1)\n(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\"))\n)\n(allow network-outbound)";
    inv.params = {{"WRITABLE_ROOT_1", "/b"},
                  {"WRITABLE_ROOT_0", "/a"},
                  {"WRITABLE_ROOT_1_EXCLUDED_0", "/b/.git"},
                  {"OTHER", "/x"}};
    auto c = confinement_of(inv);
    EXPECT_EQ(c.writable, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(c.read_only, (std::vector<std::string>{"/b/.git"}));
    EXPECT_TRUE(c.network);

    inv.policy = "(version 1)\n(deny default)";  // read-only: nothing writable, whatever the parameters
    c = confinement_of(inv);
    EXPECT_TRUE(c.writable.empty());
    EXPECT_FALSE(c.network);

    const auto args = bwrap_args(Confinement{{"/tmp", "/does/not/exist"}, {}, false}, "/tmp", {"true"});
    EXPECT_EQ(args, (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--bind", "/tmp",
                                              "/tmp", "--unshare-net", "--cap-drop", "ALL",
                                              "--die-with-parent", "--chdir", "/tmp", "--", "true"}));
}

// Runs the built launcher through the shell and gives its exit status and combined output.
std::pair<int, std::string> launch(const std::string& args) {
    const std::string cmd =
        (testing::build_dir() / "platform/sandbox-exec/sandbox-exec").string() + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(SandboxExec, ConfinesWritesUnderBubblewrap) {
    if (std::system("bwrap --ro-bind / / true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bubblewrap cannot create namespaces here";
    testing::TempDir root;
    fs::create_directory(root.path() / ".git");
    const std::string policy = "'(version 1)\n(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\")))'";
    const std::string params = " -DWRITABLE_ROOT_0=" + root.path().string() +
                               " -DWRITABLE_ROOT_0_EXCLUDED_0=" + (root.path() / ".git").string() +
                               " -- sh -c ";
    auto [code, out] = launch("-p " + policy + params + "'echo in > " + root.path().string() + "/f && cat " +
                              root.path().string() + "/f'");
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "in\n");

    std::tie(code, out) =
        launch("-p " + policy + params + "'echo x > " + root.path().string() + "/.git/config'");
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;

    std::tie(code, out) = launch("-p " + policy + params + "'echo x > /etc/sandbox-exec-test'");
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists("/etc/sandbox-exec-test"));

    std::tie(code, out) = launch("-p " + policy + " -- sh -c 'exit 7'");
    EXPECT_EQ(code, 7);
}

TEST(SandboxExec, RefusesAnUnknownCommandLine) {
    auto [code, out] = launch("--");
    EXPECT_EQ(code, 64);
    EXPECT_NE(out.find("usage: sandbox-exec"), std::string::npos);
}

}  // namespace
}  // namespace tolm::sandbox_exec
