/*
 * Keeps small JSON records of the cores this program starts and uses them later to end those left
 * running. A record names a pid, a binary and a configuration, and a live process is signalled
 * only after its command line has been compared with such a record or it has passed the orphan
 * check. reclaim_stale goes through the speed-test record, the supervised core's record and then
 * the process list. While a recorded process is in doubt or will not end, its pid record stays for
 * another try. The overloads taking a RuntimeManager pass on its data directory and settings.
 */
#include "src/supervisor/pidfile.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/process.hpp"

namespace tolm::runtime {

namespace {

namespace fs = std::filesystem;
using base::err;
using base::Result;

constexpr std::string_view kPidfileLog = "tolm_lib::runtime::manager";

// A failed write is only logged, so the caller goes on without a record. A core started that way
// can still be found by reclaim_orphans through the process list.
void record(const fs::path& data_dir, const char* file, const fs::path& binary, const fs::path& config,
            std::uint32_t pid) {
    RunningPid rec;
    rec.pid = pid;
    // A path is a plain byte string on this platform, while JSON text has to be valid UTF-8.
    rec.binary = base::utf8::lossy(binary.native());
    rec.config = base::utf8::lossy(config.native());
    // A clock that reads below zero is stored as 0.
    rec.started_at = std::max<std::int64_t>(0, base::now_ms());
    if (auto written = fsutil::write_atomic_json(data_dir / file, rec.to_json()); !written)
        base::log::warn(kPidfileLog, "写入 {} 失败：{}", file, written.error().display());
}

// Removing a file that does not exist is no error, so this may be called whether or not a record
// was written. Other failures are ignored too.
void clear(const fs::path& data_dir, const char* file) {
    std::error_code ignored;
    fs::remove(data_dir / file, ignored);
}

// Compares the command line and not the pid, so it also serves the launch record, whose pid is 0.
bool is_recorded_launch(const RunningPid& rec, const process::ProcessInfo& p) {
    return process::is_launch(p.argv, rec.binary, rec.config);
}

// The speed-test record. Never fails the reclaim: a record in doubt stays for the next try.
void reclaim_probe(const fs::path& data_dir, std::chrono::milliseconds grace,
                   const base::CancellationToken& token) {
    auto path = data_dir / kProbePidFile;
    auto read = read_pid_file(path);
    if (!read) {
        base::log::warn(kPidfileLog, "读取 probe.pid 失败：{}", read.error().display());
        return;
    }
    if (!read->has_value())
        return;
    const RunningPid& rec = **read;
    const auto judged = process::judge_process(rec.pid);
    // Only Gone proves that the process has ended and the record can go. Any other failure to
    // judge it leaves the record in place below.
    if (!judged && judged.error() == process::Unjudged::Gone) {
        clear(data_dir, kProbePidFile);
        return;
    }
    if (!judged || !is_recorded_launch(rec, judged->info())) {
        base::log::warn(kPidfileLog, "无法确认 pid={} 是遗留的测速运行时，跳过回收（保留 probe.pid）",
                        rec.pid);
        return;
    }
    // The record is removed only once the process has ended; otherwise it stays and names the
    // process for the next reclaim.
    if (judged->terminate(grace, token)) {
        clear(data_dir, kProbePidFile);
        base::log::warn(kPidfileLog, "回收了遗留的测速运行时 pid={}", rec.pid);
    }
}

}  // namespace

// ordered_json keeps the members in the order they are added here.
nlohmann::ordered_json RunningPid::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pid"] = pid;
    j["binary"] = binary;
    j["config"] = config;
    j["started_at"] = started_at;
    return j;
}

// All four members are required, so a record that lacks one is a parse error for read_pid_file,
// not a record with defaults.
base::JsonStatus json_read(const base::JsonNode& node, RunningPid& out) {
    return base::JsonRecord("RunningPid")
        .required("pid", out.pid)
        .required("binary", out.binary)
        .required("config", out.config)
        .required("started_at", out.started_at)
        .read(node);
}

// Has three outcomes: an empty optional when there is no file, the record when it parses, and an
// error when the file cannot be read or parsed. Callers must test the result before the optional.
Result<std::optional<RunningPid>, RuntimeError> read_pid_file(const fs::path& path) {
    // Read here rather than through fsutil::read_json: a record with a member given twice must be refused,
    // not read with whichever copy came last.
    auto bytes = base::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return std::optional<RunningPid>{};
        return err(RuntimeError::io_error(path, bytes.error()));
    }
    auto rec = base::json_from_text<RunningPid>(*bytes);
    if (!rec)
        return err(
            RuntimeError::state_file(fmt::format("parse {}: {}", path.string(), rec.error().to_string())));
    return std::optional<RunningPid>{std::move(*rec)};
}

void record_running_pid(const fs::path& data_dir, const fs::path& binary, const fs::path& config,
                        std::uint32_t pid) {
    record(data_dir, kRuntimePidFile, binary, config, pid);
}

void record_probe_pid(const fs::path& data_dir, const fs::path& binary, const fs::path& config,
                      std::uint32_t pid) {
    record(data_dir, kProbePidFile, binary, config, pid);
}

void clear_running_pid(const fs::path& data_dir) {
    clear(data_dir, kRuntimePidFile);
}

void clear_probe_pid(const fs::path& data_dir) {
    clear(data_dir, kProbePidFile);
}

// Answers false whenever it cannot tell: an unreadable record, no record, a process that cannot be
// judged or a different command line. False therefore does not prove that no core runs.
bool recorded_sing_box_is_alive(const fs::path& data_dir) {
    auto read = read_pid_file(data_dir / kRuntimePidFile);
    if (!read || !read->has_value())
        return false;
    const auto judged = process::judge_process((*read)->pid);
    return judged && is_recorded_launch(**read, judged->info());
}

void clear_launch(const fs::path& data_dir) {
    clear(data_dir, kRuntimeLaunchFile);
}

namespace {

// The supervised core of "runtime.pid".
Result<std::optional<std::uint32_t>, RuntimeError> reclaim_recorded(const fs::path& data_dir,
                                                                    std::chrono::milliseconds stop_grace,
                                                                    const base::CancellationToken& token) {
    auto read = read_pid_file(data_dir / kRuntimePidFile);
    if (!read)
        return err(std::move(read).error());
    if (!read->has_value())
        return std::optional<std::uint32_t>{};
    const RunningPid rec = **read;
    // Judged once, and signalled only through what was judged: a process that takes the number of the
    // recorded one after it ended is never signalled.
    const auto judged = process::judge_process(rec.pid);
    if (!judged && judged.error() == process::Unjudged::Gone) {
        clear_running_pid(data_dir);
        return std::optional<std::uint32_t>{};
    }
    if (!judged) {
        base::log::warn(kPidfileLog, "无法确认 pid={} 的命令行，跳过回收（不冒险杀未知进程）", rec.pid);
        return std::optional<std::uint32_t>{};
    }
    // Guards against a reused number: if the core recorded as 4242 ended and another program now
    // has that pid, the command lines differ and the program is left alone.
    if (!is_recorded_launch(rec, judged->info())) {
        base::log::warn(kPidfileLog,
                        "pid={} 的命令行无法确认是我们启动的 sing-box，跳过回收（保留 runtime.pid 供排查）",
                        rec.pid);
        // An empty value also covers the cases where a process was left running; a pid is returned
        // only for one that was ended.
        return std::optional<std::uint32_t>{};
    }
    if (!judged->terminate(stop_grace, token)) {
        base::log::error(kPidfileLog, "遗留 sing-box pid={} 未能终止，保留 runtime.pid 等下次重试", rec.pid);
        return std::optional<std::uint32_t>{};
    }
    // Comes after the termination, so that a program killed in between still finds the record at
    // its next start.
    clear_running_pid(data_dir);
    base::log::warn(kPidfileLog, "回收了上次遗留的 sing-box pid={}", rec.pid);
    return std::optional<std::uint32_t>{rec.pid};
}

// For the log only: arguments are not quoted, so {"run", "a b"} reads as "run a b".
std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

// The cores no record names any more: a program killed between a spawn and its record, a record lost. Only a
// process of this user that runs one of our configurations, and whose parent is gone, is signalled.
void reclaim_orphans(const fs::path& data_dir, std::chrono::milliseconds stop_grace,
                     const base::CancellationToken& token) {
    // With no launch record, or one that cannot be read, the search still runs and relies on the
    // orphan check alone.
    std::optional<RunningPid> launch;
    if (auto read = read_pid_file(data_dir / kRuntimeLaunchFile); !read)
        base::log::warn(kPidfileLog, "读取 runtime.launch 失败：{}", read.error().display());
    else
        launch = std::move(*read);
    const auto uid = static_cast<std::uint32_t>(::getuid());
    const auto left_behind = [&](const process::ProcessInfo& p, bool& launched) {
        // Both the real and the effective user must match, so a process running with another
        // user's rights is passed over.
        if (p.uid != uid || p.euid != uid)
            return false;
        launched = launch && is_recorded_launch(*launch, p);
        // A process that matches the launch record needs no orphan check. Either way the parent
        // test below can still spare it.
        if (!launched && !process::is_orphaned_core(p, data_dir / "config", uid, false))
            return false;
        return !process::parent_is_this_program(p);
    };
    bool launch_survives = false;
    for (const process::ProcessInfo& listed : process::list_processes()) {
        // Returns before the clean-up at the end, so a cancelled search keeps the launch record.
        if (token.is_cancelled())
            return;
        bool launched = false;
        if (!left_behind(listed, launched))
            continue;
        // Looked at again as judged, so that what is signalled is what was looked at.
        const auto judged = process::judge_process(listed.pid);
        // The second call also sets launched anew from the judged process, and that value decides
        // below whether the record is kept.
        if (!judged || !left_behind(judged->info(), launched))
            continue;
        const process::ProcessInfo& p = judged->info();
        if (judged->terminate(stop_grace, token)) {
            base::log::warn(kPidfileLog, "回收了父进程已不在的 sing-box pid={} 命令行：{}", p.pid,
                            joined(p.argv));
        } else {
            base::log::error(kPidfileLog, "父进程已不在的 sing-box pid={} 未能终止，下次启动再试", p.pid);
            // Only a survivor that matches the launch record keeps that file; another orphan that
            // would not end does not, as the next search finds it without a record.
            launch_survives = launch_survives || launched;
        }
    }
    // Also reached when no process matched: the record then has nothing left to point to.
    if (!launch_survives)
        clear_launch(data_dir);
}

}  // namespace

// The recorded core is handled before the general search, so that its pid can be returned. An
// error from its record does not stop the search for orphans; it is handed back only after that
// has run.
Result<std::optional<std::uint32_t>, RuntimeError> reclaim_stale(const fs::path& data_dir,
                                                                 std::chrono::milliseconds stop_grace,
                                                                 const base::CancellationToken& token) {
    reclaim_probe(data_dir, stop_grace, token);
    auto recorded = reclaim_recorded(data_dir, stop_grace, token);
    reclaim_orphans(data_dir, stop_grace, token);
    return recorded;
}

void record_running_pid(const RuntimeManager& manager, const StartPlan& plan, std::uint32_t pid) {
    record_running_pid(manager.config.data_dir, plan.binary, plan.config, pid);
}

void record_probe_pid(const RuntimeManager& manager, const StartPlan& plan, std::uint32_t pid) {
    record_probe_pid(manager.config.data_dir, plan.binary, plan.config, pid);
}

// Writes pid 0 because this record is matched by command line against the process list and its
// number is not looked up. It covers a core whose own pid record was never written.
void record_launch(const RuntimeManager& manager, const StartPlan& plan) {
    record(manager.config.data_dir, kRuntimeLaunchFile, plan.binary, plan.config, 0);
}

void clear_launch(const RuntimeManager& manager) {
    clear_launch(manager.config.data_dir);
}

void clear_running_pid(const RuntimeManager& manager) {
    clear_running_pid(manager.config.data_dir);
}

void clear_probe_pid(const RuntimeManager& manager) {
    clear_probe_pid(manager.config.data_dir);
}

bool recorded_sing_box_is_alive(const RuntimeManager& manager) {
    return recorded_sing_box_is_alive(manager.config.data_dir);
}

// The configured grace is given to each termination separately, so several leftover processes can
// take longer than one grace period.
Result<std::optional<std::uint32_t>, RuntimeError> reclaim_stale(const RuntimeManager& manager,
                                                                 const base::CancellationToken& token) {
    return reclaim_stale(manager.config.data_dir, manager.config.stop_grace, token);
}

}  // namespace tolm::runtime
