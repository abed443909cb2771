// ProxyController: the one object through which the application points the system proxy of every network
// service at its local mixed port (enable) and takes it back (disable). Before the first change it keeps the
// user's settings in the backup store; while the proxy is set it keeps the lease file and holds the lease
// lock (the sign for the proxy guard that the application lives) and makes sure the guard runs. It also
// repairs a system proxy left behind by a crash or a termination signal (recover_on_startup,
// recover_on_signal).
//
// The application's own endpoint (127.0.0.1 with any mixed port it has applied) is never taken for the
// user's setting: in a snapshot it reads as no proxy, and a service left on it is a leftover to clear.
//
// Every operation blocks (networksetup runs); callers on the task runtime use its blocking pool. The
// operations that change the system proxy (enable, disable, clear_leftovers and the recoveries) run one at a
// time, so that a disable never lands between an enable's snapshot and its change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync.hpp"
#include "src/proxy/backup.hpp"
#include "src/proxy/guard_launch.hpp"
#include "src/proxy/platform.hpp"
#include "src/proxy_shared/lease.hpp"

namespace tolm::proxy {

namespace fs = std::filesystem;
using proxy_shared::lease::FileLock;
using proxy_shared::lease::ProxyLease;
using proxy_shared::lease::RecoveryReport;
using proxy_shared::lease::RecoverySource;
using proxy_shared::lease::RecoveryStatus;

inline constexpr const char* kLogTarget = "tolm_lib::proxy";
inline constexpr const char* kAppliedHost = "127.0.0.1";
inline constexpr std::chrono::milliseconds kLeaseLockWait{3000};

// What a recovery works from: the lease file, or the stored backup.
using RecoveryInput = std::variant<ProxyLease, ProxyBackup>;

// recover_stale's answer (a controller without a data directory).
struct StaleOutcome {
    enum class Kind { Nothing, Restored, LeftAlone };
    Kind kind = Kind::Nothing;
    std::string endpoint;
    std::string current;  // LeftAlone: the endpoint now in force, empty when none
};

struct ControllerOptions {
    // Holds the lease, lock, report and archive files; without it only the backup store is used.
    std::optional<fs::path> data_dir;
    // Whether enable makes sure the guard runs.
    bool launch_guard = false;
    GuardLaunchOptions guard;
};

class ProxyController {
  public:
    ProxyController(ControllerOptions options, std::unique_ptr<BackupStore> store,
                    std::shared_ptr<PlatformProxy> platform);
    ProxyController(const ProxyController&) = delete;
    ProxyController& operator=(const ProxyController&) = delete;

    // Saves the settings first (once, kept across later enables), takes the lease lock, writes the lease,
    // makes sure the guard runs, then points every service at 127.0.0.1:port. Nothing is undone on failure.
    ProxyResult<void> enable(std::uint16_t port);
    // enable, unless `superseded` answers true: it is asked once no disable can run any more until this
    // enable has ended, and a true answer changes nothing (the result is then false). A caller whose
    // withdrawals first make `superseded` true and then disable thus never has an enable land after them.
    ProxyResult<bool> enable_unless(std::uint16_t port, const std::function<bool()>& superseded);
    // Restores the saved settings, checks that no service still uses the applied endpoint, then forgets the
    // backup and removes the lease. Success also when there was nothing to restore.
    ProxyResult<void> disable();
    // The active endpoints equal to `endpoint` (one per service and kind that uses it).
    ProxyResult<std::vector<std::string>> endpoint_in_use(const Endpoint& endpoint);
    // The applied endpoint of the stored backup.
    ProxyResult<std::optional<Endpoint>> applied_endpoint();
    // The platform's current endpoint; a platform failure reads as none.
    std::optional<std::string> current_now();
    // The application's own endpoints: 127.0.0.1 with every mixed port it has applied, the stored backup's
    // and the lease's. A failed read of one of them leaves out what it would have named.
    std::vector<std::string> own_endpoints();
    // Puts every service setting that still points at one of the own endpoints to no proxy, leaving the
    // others as they are: the own endpoints it found in use (each once), or an error when a service still
    // uses one afterwards.
    ProxyResult<std::vector<std::string>> clear_leftovers();
    // Deletes the lease file; failures are only logged.
    void remove_lease();
    // Takes "proxy-lease.lock" (3 s at most) unless already held; kept until the process ends.
    ProxyResult<void> ensure_lease_lock();
    // After a recovery that did not fail: forget the backup, delete the lease.
    ProxyResult<void> retire(const RecoveryInput& input);

    // Recovery of a system proxy an earlier run left behind; none when there was nothing to do.
    ProxyResult<std::optional<RecoveryReport>> recover_on_startup();
    // Clean-up after a termination signal (no lock taken); the report also goes to the report file.
    ProxyResult<std::optional<RecoveryReport>> recover_on_signal();
    // The decision step both share; errors only when retire fails.
    ProxyResult<RecoveryReport> attempt_recovery(const RecoveryInput& input,
                                                 const std::optional<fs::path>& data_dir,
                                                 RecoverySource source, bool write_report_file);
    // Recovery from the backup store alone.
    ProxyResult<StaleOutcome> recover_stale();

    const std::optional<fs::path>& data_dir() const { return options_.data_dir; }
    BackupStore& store() { return *store_; }
    PlatformProxy& platform() { return *platform_; }

  private:
    std::optional<fs::path> file(const char* name) const;
    // own_endpoints() with the stored backup already read (none: read it) and one port more.
    std::vector<std::string> own_endpoints_with(const std::optional<ProxyBackup>* stored,
                                                std::optional<std::uint16_t> also = std::nullopt);
    // The input with its saved settings free of the own endpoints.
    RecoveryInput without_own_endpoints(const RecoveryInput& input,
                                        const std::vector<std::string>& own) const;
    // A stored backup whose saved settings hold an own endpoint (an earlier version kept one) is saved again
    // without it.
    void repair_stored_backup(std::optional<ProxyBackup>& stored, const std::vector<std::string>& own);
    void remember_port(std::uint16_t port);
    ProxyResult<std::optional<RecoveryReport>> recover_on_startup_locked();
    void archive_left_alone(const RecoveryInput& input, const fs::path& dir);
    ProxyResult<std::optional<RecoveryReport>> recover_stale_report();

    ControllerOptions options_;
    std::unique_ptr<BackupStore> store_;
    std::shared_ptr<PlatformProxy> platform_;
    std::mutex lease_lock_mu_;
    std::optional<FileLock> lease_lock_;
    // Held by each operation that changes the system proxy, for its whole run.
    base::FifoMutex changes_mu_;
};

// Writes the backup as "proxy-backup-left-alone.json" in `data_dir` (pretty JSON, owner-only, atomic).
ProxyResult<void> write_left_alone(const fs::path& data_dir, const ProxyBackup& backup);

// Starts a thread that, after 2, 5 and 10 seconds, takes a report the guard wrote too late and drops it;
// returns at once.
void drain_late_reports(const fs::path& report_path,
                        std::vector<std::chrono::milliseconds> waits = {
                            std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)});

}  // namespace tolm::proxy
