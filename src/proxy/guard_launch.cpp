#include "src/proxy/guard_launch.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/proxy_shared/macos_wire.hpp"

namespace tolm::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kCommandTimeout = 15s;
// A guard ends at once on SIGTERM; one that has not after this long is killed. The new guard must not start
// before the old one is gone: it would find the single-instance lock held and leave.
constexpr auto kStopWait = 2s;

// What the guard needs of our environment to find the same home, system commands and platform state.
const char* const kPassedVariables[] = {
    "HOME",           "TOLM_PLATFORM_STATE_DIR", "GSETTINGS_BACKEND",       "XDG_CONFIG_HOME",
    "XDG_STATE_HOME", "XDG_DATA_DIRS",           "DBUS_SESSION_BUS_ADDRESS"};

std::vector<std::pair<std::string, std::string>> guard_environment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : kPassedVariables) {
        if (const char* value = std::getenv(name))
            env.emplace_back(name, value);
    }
    if (auto path = base::system_command_environment(); !path.second.empty())
        env.push_back(std::move(path));
    return env;
}

base::Result<fs::path, std::string> guard_program(const GuardLaunchOptions& options) {
    fs::path program = options.program;
    if (program.empty()) {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return base::err(fmt::format("读取当前可执行文件失败：{}", ec.message()));
        if (!exe.has_parent_path())
            return base::err(std::string("当前可执行文件没有父目录"));
        program = exe.parent_path() / kGuardProgram;
    }
    std::error_code ec;
    if (!fs::is_regular_file(program, ec))
        return base::err(
            fmt::format("包里没有看门狗二进制（{}）；崩溃后的代理只能等下次启动恢复", program.string()));
    return program;
}

std::string trimmed(const std::string& bytes) {
    return std::string(base::utf8::trim(base::utf8::lossy(bytes)));
}

base::Result<void, std::string> start_unit(const fs::path& program) {
    const std::string unit = std::string(kGuardLabel) + ".service";
    // The unit is transient: stop what runs, forget a failed run, then start afresh (a restart in one go).
    (void)base::run_system_command("systemctl", {"--user", "stop", unit}, kCommandTimeout);
    (void)base::run_system_command("systemctl", {"--user", "reset-failed", unit}, kCommandTimeout);
    std::vector<std::string> args = {"--user", std::string("--unit=") + kGuardLabel, "--collect", "--quiet"};
    for (const auto& [name, value] : guard_environment())
        args.push_back(fmt::format("--setenv={}={}", name, value));
    args.push_back(program.string());
    auto ran = base::run_system_command("systemd-run", args, kCommandTimeout);
    if (!ran)
        return base::err(fmt::format("执行 systemd-run --user 失败：{}", ran.error().message()));
    if (!ran->status.success())
        return base::err(fmt::format("systemd-run --user 未成功：{}", trimmed(ran->stderr_bytes)));
    return {};
}

// The process of an earlier detached start, when it is still our guard (the id may have been reused).
std::optional<pid_t> previous_guard(const fs::path& pid_file, const fs::path& program) {
    std::ifstream in(pid_file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1)
        return std::nullopt;
    std::error_code ec;
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || !fs::equivalent(exe, program, ec))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool gone(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

base::Result<void, std::string> start_detached(const GuardLaunchOptions& options, const fs::path& program) {
    const fs::path pid_file = options.data_dir / kGuardPidFile;
    if (auto pid = previous_guard(pid_file, program)) {
        auto wait_until_gone = [&] {
            const auto deadline = std::chrono::steady_clock::now() + kStopWait;
            while (!gone(*pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            return gone(*pid);
        };
        ::kill(*pid, SIGTERM);
        if (!wait_until_gone()) {
            ::kill(*pid, SIGKILL);
            (void)wait_until_gone();
        }
    }
    base::ProcessOptions o;
    o.stdin_mode = base::Input::null;
    o.stdout_mode = base::Output::null;
    o.stderr_mode = base::Output::null;
    o.new_process_group = true;
    o.kill_on_drop = false;
    o.set_env = guard_environment();
    auto child = base::Child::spawn(program.string(), {}, o);
    if (!child)
        return base::err(fmt::format("启动代理看门狗失败：{}", child.error().message()));
    const auto pid = child->pid();
    if (pid) {
        if (auto written = proxy_shared::lease::write_atomic_private(pid_file, std::to_string(*pid) + "\n");
            !written) {
            return base::err(fmt::format("写看门狗进程号失败：{}", written.error().display()));
        }
    }
    return {};
}

}  // namespace

bool user_manager_running() {
    auto ran =
        base::run_system_command("systemctl", {"--user", "show", "--property=Version"}, kCommandTimeout);
    return ran && ran->status.success();
}

base::Result<void, std::string> ensure_running(const GuardLaunchOptions& options) {
    auto program = guard_program(options);
    if (!program)
        return base::err(std::move(program).error());
    bool systemd = options.method == GuardLaunchMethod::Systemd;
    if (options.method == GuardLaunchMethod::Automatic)
        systemd = user_manager_running();
    // Neither way needs an approval: the registration answers "enabled" and the guard is (re)started.
    return systemd ? start_unit(*program) : start_detached(options, *program);
}

}  // namespace tolm::proxy
