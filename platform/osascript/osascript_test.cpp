// The administrator prompt's one form, carried out by a scripted pkexec on the system-command path.
#include "platform/osascript/osascript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/system_command.hpp"
#include "testing/temp_home.hpp"

namespace tolm::osascript {
namespace {

// There are two layers of escapes. Once C++ has read the literal, the prompt still holds \" and
// \\, which parse() turns into a single quote and a single backslash.
const std::string kScript =
    "do shell script \"/bin/launchctl kickstart -k system/com.tolm.helper\" with prompt "
    "\"Tolm 更新\\\"后台\\\"组件 \\\\ 一次\" with administrator privileges";

TEST(Osascript, ReadsTheOneFormAndNothingElse) {
    auto a = parse(kScript);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command,
              (std::vector<std::string>{"/bin/launchctl", "kickstart", "-k", "system/com.tolm.helper"}));
    EXPECT_EQ(a->prompt, "Tolm 更新\"后台\"组件 \\ 一次");
    // Another statement, a missing prompt clause, words after the end, and a command with no
    // words.
    for (const char* other :
         {"display dialog \"hi\"", "do shell script \"ls\"",
          "do shell script \"ls\" with prompt \"x\" with administrator privileges and more",
          "do shell script \"\" with prompt \"x\" with administrator privileges"})
        EXPECT_FALSE(parse(other)) << other;
}

// Makes a temporary folder with two shell scripts the system-command path for as long as the
// object lives. That path is shared by the whole process and the destructor resets it, so two of
// these must not overlap; the blocks in the test below end one before the next begins.
class FakePkexec {
  public:
    // pkexec answers with `exit`, after recording its arguments; launchctl is the program it is asked to run.
    explicit FakePkexec(int exit) {
        const auto write = [&](const char* name, const std::string& body) {
            const auto path = dir_.path() / name;
            std::ofstream(path) << "#!/bin/sh\n" << body;
            ::chmod(path.c_str(), 0755);
        };
        // The script writes its arguments next to itself, which is the folder args() reads from.
        write("pkexec", "echo \"$@\" > \"$(dirname \"$0\")/args\"\nexit " + std::to_string(exit) + "\n");
        write("launchctl", "exit 0\n");
        // The only folder on the path, so the lookup cannot reach the system's real pkexec.
        base::set_system_command_path({dir_.path().string()});
    }
    ~FakePkexec() { base::reset_system_command_path(); }
    // Empty when the scripted pkexec has not run.
    std::string args() const { return base::read_file(dir_.path() / "args").value_or(""); }
    std::string launchctl() const { return (dir_.path() / "launchctl").string(); }

  private:
    // Members are destroyed after the destructor's body, so the path is reset before the folder
    // goes.
    testing::TempDir dir_;
};

TEST(Osascript, RunsTheCommandThroughPkexecAndReportsADismissedPrompt) {
    {
        FakePkexec pkexec(0);
        auto ok = run({"-e", kScript});
        EXPECT_EQ(ok.exit, 0) << ok.err;
        // The script names /bin/launchctl, but the program passed on is the one found in the
        // folder by its last part.
        EXPECT_EQ(pkexec.args(), pkexec.launchctl() + " kickstart -k system/com.tolm.helper\n");
    }
    {
        FakePkexec pkexec(126);
        auto cancelled = run({"-e", kScript});
        EXPECT_EQ(cancelled.exit, 1);
        EXPECT_NE(cancelled.err.find("User canceled. (-128)"), std::string::npos) << cancelled.err;
    }
    FakePkexec pkexec(127);
    auto failed = run({"-e", kScript});
    EXPECT_EQ(failed.exit, 1);
    // Only 126 may read as a dismissal; another failure such as 127 must stay apart from it.
    EXPECT_EQ(failed.err.find("-128"), std::string::npos);
    EXPECT_EQ(run({"-e", "display dialog \"x\""}).exit, 1);
}

}  // namespace
}  // namespace tolm::osascript
