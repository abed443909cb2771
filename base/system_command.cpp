/*
 * Builds the list of directories in which system programs are looked up, and runs them by name
 * through run() with that list. Directories set in-process take the place of the environment
 * variable's entries, and the system directories follow in either case. The mutex guards that
 * setting, and callers work on copies, so a later change does not affect a command already under
 * way.
 */
#include "base/system_command.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace tolm::base {
namespace {

const std::vector<std::string> kSystemDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::mutex g_mu;
// No value means the environment is read anew on each call; an empty vector is a setting too, and
// means no extra directories even when the variable names some.
std::optional<std::vector<std::string>> g_extra;  // set by set_system_command_path

std::vector<std::string> from_environment() {
    const char* value = std::getenv(kSystemCommandPathVar);
    return value ? split_search_path(value) : std::vector<std::string>();
}

std::vector<std::string> extra_dirs() {
    std::lock_guard lock(g_mu);
    return g_extra ? *g_extra : from_environment();
}

}  // namespace

std::vector<std::string> system_command_path() {
    auto dirs = extra_dirs();
    dirs.insert(dirs.end(), kSystemDirs.begin(), kSystemDirs.end());
    return dirs;
}

void set_system_command_path(std::vector<std::string> dirs) {
    std::lock_guard lock(g_mu);
    g_extra = std::move(dirs);
}

void reset_system_command_path() {
    std::lock_guard lock(g_mu);
    g_extra.reset();
}

std::pair<std::string, std::string> system_command_environment() {
    std::string joined;
    // The system directories are left out because a program reading the variable through this code
    // appends them itself.
    for (const auto& dir : extra_dirs()) {
        if (!joined.empty())
            joined += ':';
        joined += dir;
    }
    return {kSystemCommandPathVar, joined};
}

Result<ProcessOutput, ProcessError> run_system_command(const std::string& name,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout,
                                                       const CancellationToken& cancel) {
    ProcessOptions options;
    options.search_path = system_command_path();
    options.timeout = timeout;
    options.cancel = cancel;
    options.kill_group_on_drop = true;
    return run(name, args, options);
}

}  // namespace tolm::base
