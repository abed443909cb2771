// Records of the proxy-core processes we start ("runtime.pid" for the supervised core, "probe.pid" for the
// speed-test instance, both in the data directory) and the reclaim of cores that an earlier run left behind.
// A recorded process is only ever signalled while its arguments prove it is the recorded launch ("run -c" and
// the recorded configuration), and only through a pidfd opened before they were read (never by its number
// again); a record is removed only once its process is known to be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime {

class RuntimeManager;
struct StartPlan;

inline constexpr const char* kRuntimePidFile = "runtime.pid";
inline constexpr const char* kProbePidFile = "probe.pid";
// The supervised launch about to be spawned: a record whose pid is 0 (not known yet), written before the
// spawn and removed once "runtime.pid" holds the pid, so that a program that dies in between leaves word of
// the core it may have started.
inline constexpr const char* kRuntimeLaunchFile = "runtime.launch";

// The content of a pid file. Written as a JSON object with exactly these members in this order.
struct RunningPid {
    std::uint32_t pid = 0;
    std::string binary;           // the launch's executable path (lossy UTF-8)
    std::string config;           // the launch's configuration path (lossy UTF-8)
    std::int64_t started_at = 0;  // milliseconds since the Unix epoch when recorded

    nlohmann::ordered_json to_json() const;
    bool operator==(const RunningPid&) const = default;
};

// All four members required, others ignored, a member given twice refused.
base::JsonStatus json_read(const base::JsonNode& node, RunningPid& out);

// Reads a pid file: nothing when it does not exist, Io for another read failure, StateFile "parse <path>:
// ..." when it is not a valid record.
base::Result<std::optional<RunningPid>, RuntimeError> read_pid_file(const std::filesystem::path& path);

// Write the record of a launch, now, with `pid`. A failure is logged as a warning and otherwise ignored:
// the launch goes on without a record.
void record_running_pid(const std::filesystem::path& data_dir, const std::filesystem::path& binary,
                        const std::filesystem::path& config, std::uint32_t pid);
void record_probe_pid(const std::filesystem::path& data_dir, const std::filesystem::path& binary,
                      const std::filesystem::path& config, std::uint32_t pid);

// Remove the record; every error, absence included, is ignored.
void clear_running_pid(const std::filesystem::path& data_dir);
void clear_probe_pid(const std::filesystem::path& data_dir);
void clear_launch(const std::filesystem::path& data_dir);

// Whether "runtime.pid" describes a proxy core that runs now: the record reads, its pid exists and that
// process's command line is the recorded launch. Any doubt gives false; nothing is logged.
bool recorded_sing_box_is_alive(const std::filesystem::path& data_dir);

// Terminates the cores an earlier run left behind: first the speed-test instance of "probe.pid" (its
// problems are only logged), then the supervised core of "runtime.pid", then every core that no record
// names but that runs as this user with a configuration of the data directory's "config" folder while its
// parent is no longer this program (the launch of "runtime.launch" among them: a program killed between a
// spawn and its record). Returns the pid of the supervised core of "runtime.pid" it terminated, nothing when
// it terminated none, or the error reading an existing "runtime.pid" (after the other steps ran).
// `stop_grace` is how long a core may take to exit after SIGTERM before it is killed. Blocks the calling
// task for up to that, plus the wait for a killed core to be gone (see process::terminate_pid), per core.
base::Result<std::optional<std::uint32_t>, RuntimeError> reclaim_stale(
    const std::filesystem::path& data_dir, std::chrono::milliseconds stop_grace,
    const base::CancellationToken& token = base::CancellationToken::none());

// The supervisor's forms: its data directory and stop grace from its settings, the paths from the launch's
// plan. None of them takes a lock of the manager.
void record_running_pid(const RuntimeManager& manager, const StartPlan& plan, std::uint32_t pid);
void record_probe_pid(const RuntimeManager& manager, const StartPlan& plan, std::uint32_t pid);
void record_launch(const RuntimeManager& manager, const StartPlan& plan);
void clear_launch(const RuntimeManager& manager);
void clear_running_pid(const RuntimeManager& manager);
void clear_probe_pid(const RuntimeManager& manager);
bool recorded_sing_box_is_alive(const RuntimeManager& manager);
base::Result<std::optional<std::uint32_t>, RuntimeError> reclaim_stale(
    const RuntimeManager& manager, const base::CancellationToken& token = base::CancellationToken::none());

}  // namespace tolm::runtime
