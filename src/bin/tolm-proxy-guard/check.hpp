// One check of the lease by the proxy guard: nothing while the application holds the lease lock; once the
// lock is free and a lease is still there, the application has gone without giving the system proxy back.
// Then the check restores the settings captured in the lease when the system proxy still points at the dead
// application, verifies, writes the recovery report for the application's next start and removes the lease
// unless the recovery failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/proxy_shared/lease.hpp"

namespace tolm::proxy_guard {

namespace fs = std::filesystem;
using proxy_shared::lease::RecoveryReport;

inline constexpr const char* kCheckTarget = "tolm_proxy_guard::guard";

// A restore and what the services show right after it, read in the same step.
struct AfterRestore {
    std::optional<std::string> restore_error;  // the restore failed
    std::optional<std::string> verify_error;   // restored, but the services could not be read
    bool in_use = false;                       // a service still uses the endpoint
    std::optional<std::string> current;        // the system proxy after the restore
};

// How the check sees the system proxy; errors are texts.
class GuardBackend {
  public:
    virtual ~GuardBackend() = default;
    virtual base::Result<std::optional<std::string>, std::string> current() = 0;
    // Puts `payload` back, then reads whether any service still uses `endpoint`, and the system proxy.
    virtual AfterRestore restore(const nlohmann::json& payload, const std::string& endpoint) = 0;
    virtual std::optional<std::string> original_endpoint(const nlohmann::json& payload) = 0;
};

// Through networksetup: the restore and the reading after it are one run of the tool where it takes a batch.
class MacBackend final : public GuardBackend {
  public:
    base::Result<std::optional<std::string>, std::string> current() override;
    AfterRestore restore(const nlohmann::json& payload, const std::string& endpoint) override;
    std::optional<std::string> original_endpoint(const nlohmann::json& payload) override;
};

struct Decision {
    enum class Kind { Restore, AlreadyRestored, LeftAlone };
    Kind kind = Kind::Restore;
    std::optional<std::string> current;  // LeftAlone: what the proxy shows now
};

Decision decide(const std::optional<std::string>& current, const std::optional<std::string>& original,
                const std::string& lease_endpoint);

enum class Recheck { Proceed, Changed, Gone };
// Reads the lease again: the same id proceeds; another id or an unreadable file is a change.
Recheck recheck_lease(const fs::path& lease_path, const std::string& lease_id);

struct CheckOutcome {
    enum class Kind { NoLease, Skipped, Report };
    Kind kind = Kind::NoLease;
    std::optional<RecoveryReport> report;
};

CheckOutcome check_once(const fs::path& data_dir, GuardBackend& backend);

// Writes "proxy-recovery-report.json"; false (and an error line) when it cannot.
bool write_report(const fs::path& data_dir, const RecoveryReport& report);

}  // namespace tolm::proxy_guard
