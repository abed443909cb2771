// The operating-system side of running the proxy core: starting it as a child whose output goes to a launch
// log (kept under a size cap), stopping a child or a foreign process politely and then by force, judging a
// process by its arguments and deciding whether it is one of our recorded launches. Nothing here keeps
// state; the supervisor and the speed-test instance own the child handles.
//
// The waits (child exit, grace periods) block the calling task; run them on the task runtime.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "base/process_handle.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime::process {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "tolm_lib::runtime::process";

// A launch log above this size is cut down to its tail before the next launch.
inline constexpr std::uint64_t kLogCapBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kLogKeepBytes = 512 * 1024;

// What one launch needs: the sing-box executable, its JSON configuration, the working directory (empty:
// inherit ours) and the file that receives standard output and standard error.
struct LaunchSpec {
    fs::path binary;
    fs::path config;
    fs::path work_dir;
    fs::path log;
};

// The caller owns the child. It is killed and reaped when the handle is dropped while it still runs.
using ChildHandle = base::Child;

// Starts `binary run -c config` with stdin from /dev/null and stdout/stderr appended to the launch log
// (created with its parent directories; cut first when over the cap). The environment is inherited.
// Errors: Io (log directory, log file, descriptor duplicate) or Process "failed to spawn <binary>: <reason>".
base::Result<ChildHandle, RuntimeError> spawn(const LaunchSpec& spec);

// Cuts a log above kLogCapBytes to at most its last kLogKeepBytes, starting after the first newline of
// that tail. True when it cut; false when the file is within the cap or its metadata cannot be read.
base::Result<bool, RuntimeError> rotate_if_oversized(const fs::path& log_path);

// SIGTERM, up to `grace` for the child to exit, then SIGKILL and a wait until it is reaped. Never fails: the
// caller probes the recorded pid afterwards when it must know. A cancel cuts the grace period short. A child
// that has already been reaped is not signalled.
void terminate(ChildHandle& child, std::chrono::milliseconds grace,
               const base::CancellationToken& token = base::CancellationToken::none());

// Whether a process with this id exists (the signal-0 probe; a process we may not signal counts as absent).
// Ids that no process can have (0, or beyond the range of pid_t) are absent: probing them would address a
// process group.
bool pid_exists(std::uint32_t pid);

// How long the termination of a process that is not our child waits, at most, for it to be gone once
// killed.
inline constexpr std::chrono::milliseconds kKillWait{10000};

// A process as /proc shows it: its parent, its real and effective user and its arguments.
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::uint32_t uid = 0;
    std::uint32_t euid = 0;
    std::vector<std::string> argv;
};

// A process that is not our child as it was judged: held (base/process_handle.hpp) before anything of it was
// read, and what was read of it while it still had not been reaped (so before its number could be
// another's). Whatever signal or wait follows goes to that very process, never to one that took its number
// after it ended.
class JudgedProcess {
  public:
    JudgedProcess(base::ProcessHandle process, ProcessInfo info)
        : process_(std::move(process)), info_(std::move(info)) {}

    const ProcessInfo& info() const { return info_; }
    // Whether it has not been reaped yet and is ours to signal.
    bool alive() const { return process_.alive(); }
    // SIGTERM, a check every 100 ms until `grace` has passed, then SIGKILL and a check every 50 ms until it
    // is gone (reaped) or `kKillWait` has passed. True when it is gone at the end. A cancel cuts the grace
    // period short.
    bool terminate(std::chrono::milliseconds grace,
                   const base::CancellationToken& token = base::CancellationToken::none()) const;

  private:
    base::ProcessHandle process_;
    ProcessInfo info_;
};

// Why a process could not be judged: there is none with that id now (or none we may signal, which counts as
// absent), or its status or arguments cannot be read (a zombie's, a kernel thread's).
enum class Unjudged { Gone, Unreadable };

// The process `pid` judged now. Ids that no process can have are gone.
base::Result<JudgedProcess, Unjudged> judge_process(std::uint32_t pid);

// Stops the process that has the id `pid` now, whatever it is (see JudgedProcess::terminate). Ids that no
// process can have, and processes that are gone, are never signalled and count as gone.
bool terminate_pid(std::uint32_t pid, std::chrono::milliseconds grace,
                   const base::CancellationToken& token = base::CancellationToken::none());

// Whether `argv` is the launch of `executable` with `config` as the supervisor starts it: the executable,
// "run", "-c" and the configuration, each exactly. Both paths are trimmed first and must not be empty. A
// check of the same configuration by the same executable is no launch.
bool is_launch(const std::vector<std::string>& argv, std::string_view executable, std::string_view config);

// Every process whose status and command line could be read now; a process that ends meanwhile is left out.
// Judge one (judge_process) before acting on it.
std::vector<ProcessInfo> list_processes();

// Whether the parent of `process` is this program still: this process, or another that runs the same
// executable (a live instance, whose core is its own).
bool parent_is_this_program(const ProcessInfo& process);

// Whether `process` is a proxy core that an earlier run of this program left: it runs as `uid` (real and
// effective), its arguments are an executable named sing-box, "run", "-c" and a configuration directly in
// `config_dir`, and its parent is no longer this program (`parent_is_ours` false; see
// parent_is_this_program).
bool is_orphaned_core(const ProcessInfo& process, const fs::path& config_dir, std::uint32_t uid,
                      bool parent_is_ours);

// Why the child ended ("process exited with exit status: 0", "process exited with signal: 9 (SIGKILL)",
// "failed to query process state: ..."), or nothing while it runs. Does not wait.
std::optional<std::string> try_exit(ChildHandle& child);

}  // namespace tolm::runtime::process
