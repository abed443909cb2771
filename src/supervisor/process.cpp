#include "src/supervisor/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/process_hold.hpp"
#include "base/utf8.hpp"
#include "src/runtime/fsutil.hpp"

namespace tolm::runtime::process {

namespace {

using base::err;
using base::Result;
using namespace std::chrono_literals;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// pid_t is signed: a recorded id above its range would become a negative argument to kill(), which
// addresses a process group (or, for -1, every process we may signal). Zero addresses our own group.
std::optional<pid_t> as_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

Result<std::string, std::error_code> read_tail(const fs::path& path, std::uint64_t from) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return err(last_error());
    if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0)
        return err(last_error());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(last_error());
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Truncates and rewrites in place, so the file keeps its inode and mode (a tail -f on it carries on).
Result<void, std::error_code> overwrite(const fs::path& path, std::string_view bytes) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd)
        return err(last_error());
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<bool, RuntimeError> rotate_if_oversized(const fs::path& log_path) {
    struct stat st {};
    if (::stat(log_path.c_str(), &st) != 0)
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= kLogCapBytes)
        return false;
    auto tail = read_tail(log_path, size - kLogKeepBytes);
    if (!tail)
        return err(RuntimeError::io_error(log_path, tail.error()));
    std::string kept = std::move(*tail);
    // The cut lands mid-line; the partial first line is useless to a reader.
    if (auto nl = kept.find('\n'); nl != std::string::npos)
        kept.erase(0, nl + 1);
    if (auto written = overwrite(log_path, kept); !written)
        return err(RuntimeError::io_error(log_path, written.error()));
    return true;
}

Result<ChildHandle, RuntimeError> spawn(const LaunchSpec& spec) {
    if (auto parent = spec.log.parent_path(); !parent.empty()) {
        if (auto made = fsutil::ensure_dir(parent); !made)
            return err(std::move(made).error());
    }

    auto rotated = rotate_if_oversized(spec.log);
    if (!rotated)
        base::log::warn(kLogTarget, "运行时日志轮转失败，继续启动：{}", rotated.error().display());
    else if (*rotated)
        base::log::info(kLogTarget, "运行时日志超过上限，已只保留末尾");

    base::UniqueFd out(::open(spec.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!out)
        return err(RuntimeError::io_error(spec.log, last_error()));
    base::UniqueFd errfd(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    if (!errfd)
        return err(RuntimeError::io_error(spec.log, last_error()));

    base::ProcessOptions o;
    if (!spec.work_dir.empty())
        o.cwd = spec.work_dir.string();
    o.stdin_mode = base::Input::null;
    o.stdout_mode = base::Output::fd;
    o.stderr_mode = base::Output::fd;
    o.stdout_fd = out.get();
    o.stderr_fd = errfd.get();
    // Same process group as the application: a terminal's Ctrl-C or a group kill takes the core along.
    o.new_process_group = false;
    o.kill_on_drop = true;

    const std::string program = spec.binary.string();
    auto child = base::Child::spawn(program, {"run", "-c", spec.config.string()}, o);
    // The child has its own copies of the descriptors now; ours close when `out` and `errfd` go.
    if (!child) {
        const auto& e = child.error();
        std::string reason =
            e.detail.empty() ? std::error_code(e.sys_errno, std::generic_category()).message() : e.detail;
        return err(RuntimeError::process("failed to spawn " + program + ": " + reason));
    }
    return std::move(*child);
}

void terminate(ChildHandle& child, std::chrono::milliseconds grace, const base::CancellationToken& token) {
    if (!child.valid())
        return;
    if (child.pid())
        (void)child.signal(SIGTERM);
    auto waited = child.wait(grace, token);
    if (waited)
        return;
    auto kind = waited.error().kind;
    if (kind != base::ProcessErrorKind::timed_out && kind != base::ProcessErrorKind::cancelled)
        return;  // the wait itself failed: nothing more we can learn here
    if (child.kill())
        (void)child.wait();
    // Returns at once when the child has been reaped above.
    (void)child.wait();
}

bool pid_exists(std::uint32_t pid) {
    auto p = as_pid(pid);
    return p && ::kill(*p, 0) == 0;
}

bool is_launch(const std::vector<std::string>& argv, std::string_view executable, std::string_view config) {
    executable = base::utf8::trim(executable);
    config = base::utf8::trim(config);
    return !executable.empty() && !config.empty() && argv.size() >= 4 && argv[0] == executable &&
           argv[1] == "run" && argv[2] == "-c" && argv[3] == config;
}

namespace {

// The "PPid:" and "Uid:" lines of /proc/<pid>/status.
bool read_status(const fs::path& dir, ProcessInfo& out) {
    auto text = base::read_file(dir / "status");
    if (!text)
        return false;
    const auto parent = base::status_number(*text, "PPid:");
    const auto uid = base::status_number(*text, "Uid:");
    const auto euid = base::status_number(*text, "Uid:", 1);
    if (!parent || !uid || !euid)
        return false;
    out.parent = static_cast<std::uint32_t>(*parent);
    out.uid = static_cast<std::uint32_t>(*uid);
    out.euid = static_cast<std::uint32_t>(*euid);
    return true;
}

std::optional<fs::path> executable_of(std::uint32_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec)
        return std::nullopt;
    return target;
}

// The process whose /proc directory `dir` is, as it reads now; nothing when its status or arguments cannot be
// read (a zombie's and a kernel thread's arguments are empty).
std::optional<ProcessInfo> read_info(const fs::path& dir, std::uint32_t pid) {
    ProcessInfo p;
    p.pid = pid;
    if (!read_status(dir, p))
        return std::nullopt;
    auto cmdline = base::read_file(dir / "cmdline");
    if (!cmdline || cmdline->empty())
        return std::nullopt;
    for (std::size_t at = 0; at < cmdline->size();) {
        const auto end = std::min(cmdline->find('\0', at), cmdline->size());
        p.argv.emplace_back(*cmdline, at, end - at);
        at = end + 1;
    }
    return p;
}

}  // namespace

bool JudgedProcess::terminate(std::chrono::milliseconds grace, const base::CancellationToken& token) const {
    (void)process_.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive())
            return true;
        if (!base::sleep_for(token, 100ms))
            break;
    }
    (void)process_.signal(SIGKILL);
    // SIGKILL cannot be refused, but the process is gone only once the kernel has torn it down and its
    // parent has reaped it; on a busy machine that can take far longer than a moment, so look until then
    // (with a bound, for a process stuck in the kernel). Not cut short by a cancel: the answer must reflect
    // the kill.
    const auto kill_deadline = std::chrono::steady_clock::now() + kKillWait;
    while (alive()) {
        if (std::chrono::steady_clock::now() >= kill_deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

base::Result<JudgedProcess, Unjudged> judge_process(std::uint32_t pid) {
    auto held =
        base::read_held(pid, [pid] { return read_info(fs::path("/proc") / std::to_string(pid), pid); });
    if (!held)
        return err(held.error() == base::Unheld::Gone ? Unjudged::Gone : Unjudged::Unreadable);
    if (!held->reading)
        return err(Unjudged::Unreadable);
    return JudgedProcess(std::move(held->process), std::move(*held->reading));
}

bool terminate_pid(std::uint32_t pid, std::chrono::milliseconds grace, const base::CancellationToken& token) {
    auto process = base::ProcessHandle::open(pid);
    if (!process)
        return process.error() == base::Unheld::Gone;
    return JudgedProcess(std::move(*process), ProcessInfo{.pid = pid}).terminate(grace, token);
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 10)
            continue;
        if (auto p = read_info(entry.path(), static_cast<std::uint32_t>(std::stoul(name))))
            found.push_back(std::move(*p));
    }
    return found;
}

bool parent_is_this_program(const ProcessInfo& process) {
    if (process.parent == static_cast<std::uint32_t>(::getpid()))
        return true;
    const auto ours = executable_of(static_cast<std::uint32_t>(::getpid()));
    const auto theirs = executable_of(process.parent);
    return ours && theirs && *ours == *theirs;
}

bool is_orphaned_core(const ProcessInfo& process, const fs::path& config_dir, std::uint32_t uid,
                      bool parent_is_ours) {
    if (parent_is_ours || process.uid != uid || process.euid != uid || process.argv.size() < 4)
        return false;
    const auto& argv = process.argv;
    if (fs::path(argv[0]).filename() != "sing-box" || argv[1] != "run" || argv[2] != "-c")
        return false;
    fs::path dir = config_dir.lexically_normal();
    if (!dir.has_filename())
        dir = dir.parent_path();  // written with a trailing separator
    const fs::path config = fs::path(argv[3]).lexically_normal();
    return config.is_absolute() && config.has_filename() && config.parent_path() == dir;
}

std::optional<std::string> try_exit(ChildHandle& child) {
    if (!child.valid())
        return std::nullopt;
    auto polled = child.try_wait();
    if (!polled) {
        const auto& e = polled.error();
        std::string reason =
            e.detail.empty() ? std::error_code(e.sys_errno, std::generic_category()).message() : e.detail;
        return "failed to query process state: " + reason;
    }
    if (!polled->has_value())
        return std::nullopt;
    return "process exited with " + (**polled).text();
}

}  // namespace tolm::runtime::process
