// The privileged helper's registration with the service manager, in place of ServiceManagement's
// SMAppService: its state, registering it, repairing a registration that looks enabled but does not work,
// removing it, asking root to approve it, and where the application must lie for any of it to work. The
// manager is reached through the ServiceManagement seam (tolm-launchd on this platform; tests play it).
// Every operation blocks; any thread. Log targets "tolm_tun::privilege" and
// "tolm_tun::privilege::smappservice".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/launchd/service_management.hpp"

namespace tolm::tun::privilege {

enum class HelperStatus { NotRegistered, RequiresApproval, Enabled, NotFound, Unsupported };
// "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
std::string_view as_str(HelperStatus status);
// What the service manager's state of a job means for a helper (states it has no name for: Unsupported).
HelperStatus helper_status(launchd::ServiceStatus status);

struct PrivilegeError {
    std::string message;
    std::optional<std::string> detail;
    std::string code;  // "helper_missing", "tun_denied" or "helper_install_failed"

    PrivilegeError with_detail(std::string text) &&;
};

// The service manager as SMAppService shows it to a bundle: jobs by kind and plist name.
class ServiceManagement {
  public:
    virtual ~ServiceManagement() = default;
    // Whether there is one at all (without it, the system "lacks the SMAppService class").
    virtual bool available() = 0;
    virtual launchd::ServiceStatus status(bool agent, const std::string& plist) = 0;
    // Nothing on success.
    virtual std::optional<launchd::ServiceError> register_service(bool agent, const std::string& plist) = 0;
    virtual std::optional<launchd::ServiceError> unregister_service(bool agent, const std::string& plist) = 0;
};

// The machine's: tolm-launchd through AppService, its daemon statuses kept for a second (status_memory).
std::shared_ptr<ServiceManagement> system_service_management();

// `inner` with the daemon's status kept for `keep` after a reading that found it enabled: one connect asks
// for it a dozen times (readiness, the connect gate, the launch, the tray's probe), and each question costs
// the service manager a check of the asking program. Any other status is asked afresh each time (an approval
// counts at once); a registration or unregistration through it forgets what it kept; an agent's status is
// never kept. `now` is the clock (tests move it).
std::shared_ptr<ServiceManagement> status_memory(
    std::shared_ptr<ServiceManagement> inner, std::chrono::milliseconds keep,
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

// The helper daemon's registration (one implementation; the seam lets the backend be tested).
class Registration {
  public:
    virtual ~Registration() = default;
    virtual std::string kind() const = 0;
    virtual HelperStatus status() = 0;
    virtual base::Result<void, PrivilegeError> ensure_registered() = 0;
    virtual base::Result<void, PrivilegeError> unregister() = 0;
    virtual base::Result<void, PrivilegeError> repair_registration() = 0;
};

// The daemon whose plist is the identity record's launchd_plist_name, over `manager`.
class SmAppService : public Registration {
  public:
    explicit SmAppService(std::shared_ptr<ServiceManagement> manager);
    std::string kind() const override { return "smappservice"; }
    HelperStatus status() override;
    base::Result<void, PrivilegeError> ensure_registered() override;
    base::Result<void, PrivilegeError> unregister() override;
    base::Result<void, PrivilegeError> repair_registration() override;
    // Registers early when nothing is registered yet; answers the status afterwards (failures only logged).
    HelperStatus prepare();

  private:
    std::shared_ptr<ServiceManagement> manager_;
    std::string plist_;
};

// The registration of this platform.
std::shared_ptr<Registration> select();

// SmAppService::prepare of the machine's registration.
HelperStatus prepare();
// Removes the machine's registration of the helper.
base::Result<void, PrivilegeError> unregister_helper();
// Asks for root's approval of the helper (pkexec running "launchctl approve system/<label>"), in the
// background; nothing when there is no service manager.
void open_login_items();

// The hint shown when the application's program does not lie under "/opt/"; nothing when it does or cannot be
// told.
std::optional<std::string> app_location_hint();
std::optional<std::string> app_location_hint(const std::filesystem::path& executable);
// Whether the application runs from an ".app" bundle (the bundle of a program at …/X.app/Contents/MacOS/,
// else the program's own folder).
bool runs_in_app_bundle();
bool runs_in_app_bundle(const std::filesystem::path& executable);

}  // namespace tolm::tun::privilege
