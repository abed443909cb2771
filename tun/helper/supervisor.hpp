// The privileged helper's one shared object and what every part of the helper shares: the supervisor's
// fields (the sing-box child and its record, the start lock and generation, rule staging, the per-user logs
// and pending notes, the presence leases, the DNS results, activity counters, the pre-staged runtime), the
// wire error record, the start record, and the small process helpers. The supervisor's operations are
// declared here and defined by the parts that own them (logs.cpp, runtime_stage.cpp, rules_stage.cpp,
// child.cpp). Shared between threads by reference count; each field has its own lock or is an atomic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace tolm::tun::helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds since `since`, as the logs and wire replies report durations.
inline std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Where this platform keeps what macOS keeps under /Library and /Applications.
inline constexpr const char* kLibraryRoot = "/var/lib";
inline constexpr const char* kApplicationsRoot = "/opt";

// The wire codes.
inline constexpr const char* kBadRequest = "bad_request";
inline constexpr const char* kPreconditionFailed = "precondition_failed";
inline constexpr const char* kConfigInvalid = "config_invalid";
inline constexpr const char* kConfigTooLarge = "config_too_large";
inline constexpr const char* kConfigForbidden = "config_forbidden";
inline constexpr const char* kRuntimeMissing = "runtime_missing";
inline constexpr const char* kRuleSetMissing = "rule_set_missing";
inline constexpr const char* kTunStartFailed = "tun_start_failed";
inline constexpr const char* kInternal = "internal";

struct ProtocolError {
    std::string code;
    std::string message;
};
ProtocolError protocol_error(std::string_view code, std::string message);

struct Running {
    std::string clash_addr;  // "127.0.0.1:<port>"
    std::string clash_secret;
    std::string since;  // UTC, whole seconds, "Z"
    std::uint32_t pid = 0;
    uid_t owner = 0;  // the user whose start made it
};

// The outcome of a DNS takeover.
struct DnsResult {
    bool applied = false;
    std::optional<std::string> reason;
    bool operator==(const DnsResult&) const = default;
};

struct RulesState {
    enum class Kind { Pending, Ready, Failed } kind = Kind::Pending;
    std::string message;
    std::string code;
};

struct Prewarmed {
    fs::path path;
    std::string digest;
};

struct Started {
    std::uint32_t pid = 0;
    std::string clash_addr;
    std::string clash_secret;
    std::string since;
    DnsResult dns;
};

class UserLogs;

// A sing-box child: its process and, while they are open, the streams it was given.
struct ChildProcess {
    base::Child process;
};

class Supervisor {
  public:
    explicit Supervisor(fs::path trust_root);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    const fs::path trust_root;

    fs::path config_path() const { return trust_root / "tun" / "active.json"; }
    fs::path pid_path() const { return trust_root / "tun" / "sing-box.pid"; }
    fs::path rules_dir() const { return trust_root / "rules" / "current"; }

    // Presence leases (by connection id).
    void add_lease(std::uint64_t id);
    bool release_lease(std::uint64_t id);
    std::size_t lease_count();
    std::optional<DnsResult> last_dns();

    // Notes (logs.cpp): standard error plus the current user's helper log (or the pending list).
    void note(std::string_view text);
    void note_for(uid_t uid, std::string_view text);
    std::shared_ptr<UserLogs> logs_for(uid_t uid);
    static std::string stamped(std::string_view text);

    // The child (child.cpp).
    base::Result<Started, ProtocolError> start(const std::string& config, uid_t uid);
    void stop_child(std::string_view reason);
    std::optional<Running> status();
    void sweep_stale();
    void log_restore(std::string_view label, const std::vector<std::string>& report_lines);
    // Notes the utun routes and interfaces left after a stop (none, when the core took them along).
    void note_residue();

    // Runtime staging (runtime_stage.cpp).
    base::Result<fs::path, ProtocolError> resolve_runtime();
    void seal_staged(const fs::path& dir, const fs::path& executable, const std::string& digest);

    // Rule staging (rules_stage.cpp).
    base::Result<void, ProtocolError> ensure_rules_staged();
    void record_rules(const base::Result<void, ProtocolError>& outcome, std::chrono::milliseconds elapsed);
    std::map<std::string, fs::path> rule_index();

    // Fields; each lock guards its field alone.
    std::mutex child_lock;
    std::optional<base::Child> child;
    std::mutex running_lock;
    std::optional<Running> running;
    std::timed_mutex start_lock;
    std::atomic<std::uint64_t> start_generation{0};
    std::mutex rules_lock;
    RulesState rules;
    std::mutex user_logs_lock;
    std::map<uid_t, std::shared_ptr<UserLogs>> user_logs;
    std::mutex pending_lock;
    std::vector<std::string> pending_notes;
    std::mutex current_uid_lock;
    std::optional<uid_t> current_uid;
    std::mutex leases_lock;
    std::set<std::uint64_t> leases;
    std::mutex last_dns_lock;
    std::optional<DnsResult> last_dns_value;
    std::mutex dns_target_lock;
    std::optional<std::string> dns_target;
    std::mutex dns_checked_lock;
    std::optional<Clock::time_point> dns_checked_at;
    std::mutex dns_via_lock;
    std::optional<std::string> dns_via;
    std::mutex activity_lock;
    Clock::time_point last_activity = Clock::now();
    std::atomic<std::uint64_t> requests_in_flight{0};
    std::mutex prewarmed_lock;
    // One staging at a time: the pre-warm and a start must not judge or remove each other's half-written
    // copy.
    std::mutex runtime_stage_lock;
    std::optional<Prewarmed> prewarmed;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> lease_lost{false};
};

// The helper's build identity: the SHA-256 of its own program, set once at start-up.
void set_helper_build(std::string build);
const std::string& helper_build();

// A line on standard error: "tolm-helper: <text>".
void say(std::string_view text);

base::Result<void, ProtocolError> check_start_allowed(bool stop_requested, std::chrono::nanoseconds elapsed);
// The process's start time as ps prints it ("ps -o lstart= -p <pid>"); nothing when ps cannot tell.
std::optional<std::string> ps_start(std::uint32_t pid);
base::Result<void, ProtocolError> set_mode(const fs::path& path);
void clear_start_record(const fs::path& trust_root);
fs::path data_dir_under(const fs::path& home);
// "退出码=1", "被信号 9 终止" or "退出状态未知".
std::string describe_exit(const base::ExitStatus& status);
// The executable of a process (its /proc/<pid>/exe).
std::optional<fs::path> process_exe(std::uint32_t pid);
// The start record's entries (seconds since the epoch), unreadable lines dropped.
std::vector<std::uint64_t> read_start_record(const fs::path& trust_root);

// Settings of the helper, from its job's environment: the public resolvers (the forwarder's upstream first;
// TOLM_HELPER_PUBLIC_DNS, "223.5.5.5,119.29.29.29" by default) and the name the resolution check looks up
// (TOLM_HELPER_PROBE_HOST).
std::vector<std::string> public_dns();
std::string probe_host();

// Bracketed list form of diagnostic lines: ["a", "b"].
std::string bracketed(const std::vector<std::string>& items);
// Some("…") or None.
std::string optional_text(const std::optional<std::string>& text);

}  // namespace tolm::tun::helper
