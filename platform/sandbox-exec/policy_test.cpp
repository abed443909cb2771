/*
 * Checks the launcher at two levels. The parsing, policy and argument-list functions are called
 * directly and compared with exact results, which needs no sandbox. The remaining tests run the
 * built program through launch() or popen and judge it by its exit status, its output and what is
 * left on disk. Tests that need real namespaces ask bubblewrap_works() first and skip themselves
 * when it says no, so a skip says nothing about the launcher.
 */
#include "platform/sandbox-exec/policy.hpp"

#include <fmt/format.h>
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
    // Both spellings of a parameter are covered: "-DNAME=PATH" in one argument and "-D" followed
    // by "NAME=PATH". What follows "--" must come through untouched, dashes included.
    auto inv = parse_args({"-p", "(version 1)", "-DWRITABLE_ROOT_0=/w", "-D",
                           "WRITABLE_ROOT_0_EXCLUDED_0=/w/.git", "--", "bash", "-c", "echo -p"},
                          error);
    ASSERT_TRUE(inv) << error;
    EXPECT_EQ(inv->policy, "(version 1)");
    EXPECT_EQ(inv->params.at("WRITABLE_ROOT_0"), "/w");
    EXPECT_EQ(inv->params.at("WRITABLE_ROOT_0_EXCLUDED_0"), "/w/.git");
    EXPECT_EQ(inv->command, (std::vector<std::string>{"bash", "-c", "echo -p"}));

    // One case per way to fail, in order: no policy option, "-p" without its value, no command, a
    // parameter without "=", and an option that is not known.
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
    // The numbers in the names decide the result, so /a (root 0) comes before /b (root 1) although
    // it is listed second. OTHER fits neither name pattern and must show up in neither list.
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

    auto joined = [](const std::vector<std::string>& args) {
        return fmt::format("{}", fmt::join(args, " "));
    };
    // /does/not/exist has to vanish from the list, while descriptors 5 and 6 become "--seccomp 5"
    // and "--info-fd 6". The order is part of the check: bubblewrap applies mounts in sequence, so
    // a --bind placed before "--ro-bind / /" would be covered by it.
    EXPECT_EQ(
        joined(bwrap_args(Confinement{{"/tmp", "/does/not/exist"}, {}, false}, "/tmp", {"true"}, {5, 6})),
        "--ro-bind / / --dev /dev --proc /proc --bind /tmp /tmp --unshare-pid --unshare-net --seccomp 5 "
        "--info-fd 6 --cap-drop ALL --die-with-parent --chdir /tmp -- true");
    // The opposite choices: an allowed network drops --unshare-net, an empty working directory
    // drops --chdir, and the default descriptors of -1 drop both descriptor options.
    EXPECT_EQ(joined(bwrap_args(Confinement{{}, {}, true}, "", {"true"})),
              "--ro-bind / / --dev /dev --proc /proc --unshare-pid --cap-drop ALL --die-with-parent -- true");
}

// Runs the built launcher through the shell and gives its exit status and combined output.
std::pair<int, std::string> launch(const std::string& args) {
    // `args` is pasted into a shell line as it stands, so callers must quote whatever the outer
    // shell should not interpret. The redirection at the end joins standard error to the output
    // that is read back.
    const std::string cmd =
        (testing::build_dir() / "platform/sandbox-exec/sandbox-exec").string() + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int status = ::pclose(p);
    // -1 stands for a shell that did not exit normally, so it cannot be mistaken for an exit
    // status, which lies between 0 and 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs a trivial sandbox instead of looking for the program: bubblewrap may be installed on a
// machine that still forbids it to create namespaces.
bool bubblewrap_works() {
    return std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0;
}

TEST(SandboxExec, ConfinesWritesUnderBubblewrap) {
    if (!bubblewrap_works())
        GTEST_SKIP() << "bubblewrap cannot create namespaces here";
    testing::TempDir root;
    fs::create_directory(root.path() / ".git");
    // The single quotes belong to the string: they carry the newlines, parentheses and double
    // quotes of the policy through the outer shell as one argument.
    const std::string policy = "'(version 1)\n(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\")))'";
    const std::string params = " -DWRITABLE_ROOT_0=" + root.path().string() +
                               " -DWRITABLE_ROOT_0_EXCLUDED_0=" + (root.path() / ".git").string() +
                               " -- sh -c ";
    // The script is single-quoted for the outer shell, so its redirection is carried out by the
    // inner sh, inside the sandbox. Without the quotes the outer shell would write the file itself
    // and the test would prove nothing.
    auto [code, out] = launch("-p " + policy + params + "'echo in > " + root.path().string() + "/f && cat " +
                              root.path().string() + "/f'");
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "in\n");

    std::tie(code, out) =
        launch("-p " + policy + params + "'echo x > " + root.path().string() + "/.git/config'");
    EXPECT_NE(code, 0);
    // The wording matters: it shows that the read-only mount refused the write, not ordinary file
    // permissions.
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;

    std::tie(code, out) = launch("-p " + policy + params + "'echo x > /etc/sandbox-exec-test'");
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
    // Looks from outside the sandbox, so a write that had reached the real /etc would be noticed.
    EXPECT_FALSE(fs::exists("/etc/sandbox-exec-test"));

    // With no parameters there is no root to bind, and the command still runs. Its status 7 has to
    // come back through bubblewrap and the launcher unchanged.
    std::tie(code, out) = launch("-p " + policy + " -- sh -c 'exit 7'");
    EXPECT_EQ(code, 7);
}

// The launcher arguments of a policy with one writable root and the protected names inside it.
std::string protected_root_args(const fs::path& root) {
    // The result ends in " -- ", ready for a command to be appended. Exclusions are numbered in
    // list order, so .git is EXCLUDED_0 and .gnupg is EXCLUDED_4.
    std::string args = "-p '(version 1)\n(allow file-write*\n(subpath (param \"WRITABLE_ROOT_0\")))' " +
                       std::string("-DWRITABLE_ROOT_0=") + root.string();
    int j = 0;
    for (const char* name : {".git", ".ostrel", ".ssh", ".aws", ".gnupg"})
        args += " -DWRITABLE_ROOT_0_EXCLUDED_" + std::to_string(j++) + "=" + (root / name).string();
    return args + " -- ";
}

// Polls every 10 ms up to 3000 times, about 30 seconds. The final look decides the result, so a
// file that appears during the last sleep still counts.
bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 3000 && !fs::exists(p); ++i)
        ::usleep(10000);
    return fs::exists(p);
}

// Absent protected names get placeholders that the command cannot replace; a run that ends leaves the ones
// an overlapping run still stands on, and the last run out removes them, with those a killed run left.
TEST(SandboxExec, AbsentProtectedNamesCannotBeCreated) {
    if (!bubblewrap_works())
        GTEST_SKIP() << "bubblewrap cannot create namespaces here";
    testing::TempDir root;
    const fs::path w = root.path();
    const std::string args = protected_root_args(w);
    fs::create_directory(w / ".ssh");
    // .ssh and .aws are both empty directories; the mode, owner-only plus the sticky bit, is what
    // sets them apart. At the end the first must be gone and the second must remain.
    fs::permissions(w / ".ssh", fs::perms::owner_all | fs::perms::sticky_bit);  // left by a killed run
    fs::create_directory(w / ".aws");                                           // the user's own

    // The long run waits for the go-ahead while a short one comes and goes.
    const std::string long_run = (testing::build_dir() / "platform/sandbox-exec/sandbox-exec").string() +
                                 " " + args + "sh -c 'touch " + (w / "ready").string() + "; while [ ! -e " +
                                 (w / "go").string() + " ]; do sleep 0.05; done; mkdir " +
                                 (w / ".git").string() + " && echo CREATED; echo x > " +
                                 (w / ".git/config").string() + "' 2>&1";
    // Started with popen because launch() would block until the command ends, and this run has to
    // overlap the next one.
    FILE* running = ::popen(long_run.c_str(), "r");
    ASSERT_NE(running, nullptr);
    // The file is made by the confined command itself, so once it exists the sandbox is up and the
    // placeholders can be checked.
    ASSERT_TRUE(wait_for_file(w / "ready"));
    for (const char* name : {".git", ".ostrel", ".ssh", ".gnupg"})
        EXPECT_TRUE(fs::is_directory(w / name)) << name;

    // $n is left for the inner sh to expand. The closing "true" hides the failed mkdir calls from
    // the exit status, so a name is reported through the output alone: any "made" line means that
    // something was created below a protected name.
    auto [code, out] = launch(args + "sh -c 'for n in .git .ostrel .ssh .aws .gnupg; do mkdir -p " +
                              w.string() + "/$n/x 2>/dev/null && echo made $n; done; true'");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_directory(w / ".git"));  // still held by the long run

    // Lets the long run leave its loop and try to create .git and write into it.
    std::ofstream(w / "go").put('\n');
    std::string long_out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, running))
        long_out.append(buf, n);
    // Reading to the end of the output has waited for the run to finish. Its last command is the
    // refused write to .git/config, hence a status other than 0.
    EXPECT_NE(::pclose(running), 0);
    EXPECT_EQ(long_out.find("CREATED"), std::string::npos) << long_out;

    for (const char* name : {".git", ".ostrel", ".ssh", ".gnupg"})
        EXPECT_FALSE(fs::exists(w / name)) << name;
    // The user's directory outlives both runs and is still empty, so the short run's attempt to
    // make .aws/x did not reach the disk.
    EXPECT_TRUE(fs::is_directory(w / ".aws"));
    EXPECT_TRUE(fs::is_empty(w / ".aws"));
}

TEST(SandboxExec, RefusesAnUnknownCommandLine) {
    // A bare "--" gives neither policy nor command. The usage text may go to either output stream,
    // as launch() joins them.
    auto [code, out] = launch("--");
    EXPECT_EQ(code, 64);
    EXPECT_NE(out.find("usage: sandbox-exec"), std::string::npos);
}

}  // namespace
}  // namespace tolm::sandbox_exec
