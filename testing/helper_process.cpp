/*
 * Runs one gtest test of the current executable in a child process and reads the variables passed
 * to it.
 */
#include "testing/helper_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tolm::testing {

base::Result<base::Child, base::ProcessError> spawn_helper(
    std::string_view test, const std::vector<std::pair<std::string, std::string>>& env,
    base::ProcessOptions options) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Added after the variables the caller already put in options, which stay.
    options.set_env.insert(options.set_env.end(), env.begin(), env.end());
    // gtest skips a DISABLED_ test even when the filter names it, unless told otherwise.
    return base::Child::spawn(
        self, {"--gtest_also_run_disabled_tests", "--gtest_filter=" + std::string(test), "--gtest_brief=1"},
        options);
}

std::string helper_arg(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace tolm::testing
