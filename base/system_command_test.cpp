/*
 * Checks the search order for system commands and runs real child processes through it. Small
 * shell scripts in a temporary directory act as the programs, and the search path is pointed at
 * that directory before each run.
 */
#include "base/system_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

void script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

class SystemCommand : public ::testing::Test {
  protected:
    // The setting belongs to the whole process, so without this reset one test's directories would
    // reach the next.
    void TearDown() override { reset_system_command_path(); }
    testing::TempDir dir;
};

TEST_F(SystemCommand, TheEnvironmentNamesTheFirstDirectoriesThenTheSystemOnes) {
    // The doubled colon makes an empty entry, which must appear neither in the list nor in the
    // text passed on.
    testing::ScopedEnv env(kSystemCommandPathVar, "/opt/a::/opt/b");
    reset_system_command_path();
    EXPECT_EQ(system_command_path(),
              (std::vector<std::string>{"/opt/a", "/opt/b", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}));
    EXPECT_EQ(system_command_environment(),
              std::make_pair(std::string(kSystemCommandPathVar), std::string("/opt/a:/opt/b")));
    set_system_command_path({"/x"});
    EXPECT_EQ(system_command_path().front(), "/x");
    EXPECT_EQ(system_command_environment().second, "/x");
}

TEST_F(SystemCommand, AStandInShadowsTheSystemProgramOfTheSameName) {
    script(dir.path() / "uname", "echo stand-in \"$@\"");
    set_system_command_path({dir.path().string()});
    auto ran = run_system_command("uname", {"-a"}, 60s);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->stdout_bytes, "stand-in -a\n");
    // With the setting gone the script's directory is no longer searched, so the same name now
    // reaches the system's uname.
    reset_system_command_path();
    auto real = run_system_command("uname", {"-s"}, 60s);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->stdout_bytes, "Linux\n");
}

TEST_F(SystemCommand, MissingProgramsAndTimeOuts) {
    set_system_command_path({dir.path().string()});
    EXPECT_EQ(run_system_command("tolm-no-such-tool", {}, 60s).error().kind, ProcessErrorKind::not_found);
    script(dir.path() / "tolm-hang", "sleep 30");
    // The script sleeps for 30 s against a limit of 200 ms, so only the timeout can end it this
    // early.
    auto hung = run_system_command("tolm-hang", {}, 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ProcessErrorKind::timed_out);
}

}  // namespace
}  // namespace tolm::base
