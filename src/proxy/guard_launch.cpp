#include "src/proxy/guard_launch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/process_handle.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "tun/privilege/agent.hpp"

namespace tolm::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kGuardLaunchLog = "tolm_lib::proxy::guard_launch";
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

// The process of an earlier detached start, when it is still our guard (the id may have been reused), held
// before its program was read: the signals and the wait reach that very process, never one that took its
// number after it ended.
std::optional<base::ProcessHandle> previous_guard(const fs::path& pid_file, const fs::path& program) {
    std::ifstream in(pid_file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    auto held = base::read_held(static_cast<std::uint32_t>(pid), [&] {
        std::error_code ec;
        const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
        return !ec && fs::equivalent(exe, program, ec);
    });
    if (!held || !held->reading)
        return std::nullopt;
    return std::move(held->process);
}

base::Result<void, std::string> start_detached(const GuardLaunchOptions& options, const fs::path& program) {
    const fs::path pid_file = options.data_dir / kGuardPidFile;
    if (const auto guard = previous_guard(pid_file, program))
        (void)guard->terminate(kStopWait, kStopWait);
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

std::string agent_target() {
    return fmt::format("gui/{}/{}", ::getuid(), kGuardLabel);
}

// An agent of earlier versions, from a plist in the user's own LaunchAgents: ended, waited for (at most
// 20 looks, 50 ms apart) and its plist removed, so that only the bundle's registration remains.
void retire_legacy_agent() {
    const char* home = std::getenv("HOME");
    std::error_code ec;
    if (home == nullptr || !fs::is_regular_file(fs::path(home) / "Library/LaunchAgents" / kGuardPlist, ec))
        return;
    const fs::path legacy = fs::path(home) / "Library/LaunchAgents" / kGuardPlist;
    (void)base::run_system_command("launchctl", {"bootout", agent_target()}, kCommandTimeout);
    base::ProcessOptions tools;
    tools.timeout = kCommandTimeout;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto listed = base::run_system_command("launchctl", {"print", agent_target()}, kCommandTimeout);
        auto running = listed && listed->status.success()
                           ? listed
                           : base::run("/usr/bin/pgrep", {"-f", kGuardProgram}, tools);
        if (!running || !running->status.success())
            break;
        std::this_thread::sleep_for(50ms);
    }
    if (fs::remove(legacy, ec); ec)
        base::log::warn(kGuardLaunchLog, "删除旧版看门狗 plist 失败（{}）：{}", legacy.string(),
                        ec.message());
    else
        base::log::info(kGuardLaunchLog, "已迁移旧版代理看门狗任务（{}）", legacy.string());
}

// The guard as the user's launch agent: the bundle's plist registered and loaded, then restarted.
base::Result<void, std::string> start_agent() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return base::err(fmt::format("读取当前可执行文件失败：{}", ec.message()));
    const fs::path dir = exe.parent_path();
    const fs::path plist = dir.has_parent_path() && dir.parent_path() != dir
                               ? dir.parent_path() / "Library" / "LaunchAgents" / kGuardPlist
                               : fs::path(kGuardPlist);
    if (!fs::is_regular_file(plist, ec))
        return base::err(fmt::format(
            "包里没有看门狗 plist（{}）；不迁移旧任务，崩溃后的代理只能等下次启动恢复", plist.string()));
    retire_legacy_agent();
    auto status = tun::privilege::agent::ensure_registered_loaded(
        *tun::privilege::system_service_management(), kGuardPlist);
    if (!status)
        return base::err(fmt::format("代理看门狗注册失败：{}", status.error()));
    if (*status == tun::privilege::HelperStatus::RequiresApproval)
        return base::err(std::string("代理崩溃恢复还在等系统批准；在「系统设置 › 登录项与扩展」里允许 Tolm"));
    if (*status != tun::privilege::HelperStatus::Enabled)
        return base::err(fmt::format("代理看门狗注册后仍不可用（{}）", tun::privilege::as_str(*status)));
    auto kicked = base::run_system_command("launchctl", {"kickstart", "-k", agent_target()}, kCommandTimeout);
    if (!kicked)
        return base::err(fmt::format("执行 launchctl kickstart -k 失败：{}", kicked.error().message()));
    if (!kicked->status.success())
        return base::err(fmt::format("launchctl kickstart -k 未成功：{}", trimmed(kicked->stderr_bytes)));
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
    if (options.method == GuardLaunchMethod::ServiceManager ||
        (options.method == GuardLaunchMethod::Automatic &&
         tun::privilege::system_service_management()->available()))
        return start_agent();
    bool systemd = options.method == GuardLaunchMethod::Systemd;
    if (options.method == GuardLaunchMethod::Automatic)
        systemd = user_manager_running();
    // Neither fallback needs an approval: the guard is simply (re)started.
    return systemd ? start_unit(*program) : start_detached(options, *program);
}

}  // namespace tolm::proxy
