// Keeps the running helper the build whose file lies in the application bundle: reports how the helper
// stands, restarts a stale one (by its own "restart", or for a helper too old for that, through the
// administrator prompt), decides before each TUN connection whether it may go ahead, and holds the presence
// lease. A background thread checks once after start-up and then every six hours. Every operation blocks; any
// thread. Log target "tolm_tun::helper_update".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "tun/backend/backend.hpp"

namespace tolm::tun::helper_update {

enum class HelperState { Running, NotRunning, Stale, StartFailed, FileInvalid };
std::string_view as_str(HelperState state);

struct HelperInfo {
    std::optional<std::string> running_build;
    std::string expected_build;
    bool stale = false;
    HelperState state = HelperState::NotRunning;
    bool needs_admin_restart = false;
    privilege::HelperStatus registration = privilege::HelperStatus::Unsupported;
};

struct HelperRestartReport {
    bool ok = false;
    bool restarted = false;
    bool needs_admin = false;
    bool busy = false;
};

// Why a connection may not go ahead: the message for the user and a reason word.
struct Refusal {
    std::string message;
    std::string reason;
};

class HelperUpdater {
  public:
    struct Seams {
        std::function<bool()> admin_restart;                                // run_admin_restart
        std::function<std::optional<std::filesystem::path>()> helper_path;  // expected_helper_path
        std::function<base::Result<std::string, std::string>(const std::filesystem::path&)> file_build;
        std::shared_ptr<backend::BackendClock> clock;
        std::optional<bool> in_app_bundle;  // read from the running program when not given
    };
    explicit HelperUpdater(std::shared_ptr<backend::TunBackend> backend);
    HelperUpdater(std::shared_ptr<backend::TunBackend> backend, Seams seams);

    void spawn_background(std::shared_ptr<HelperUpdater> self);
    HelperInfo info();
    HelperRestartReport restart_from_user();
    base::Result<void, Refusal> ensure_current_for_connect();
    HelperRestartReport restart_with(const HelperInfo& info, bool interactive);
    void check_and_upgrade();
    bool renew_presence();
    void ensure_presence();
    bool has_presence();
    void mark_admin_required();
    // The helper file beside the running program (the identity record's helper name), when it is a file.
    static std::optional<std::filesystem::path> expected_helper_path();

  private:
    struct Flags {
        std::optional<Refusal> last_failure;
        bool restart_failed = false;
        bool admin_prompted = false;
        bool admin_required = false;
    };
    Flags flags();
    bool wait_until_running();

    std::shared_ptr<backend::TunBackend> backend_;
    Seams seams_;
    bool in_app_bundle_ = false;
    std::mutex flags_lock_;
    Flags flags_;
    std::mutex presence_lock_;
    std::mutex lease_lock_;
    std::optional<backend::Lease> lease_;
};

}  // namespace tolm::tun::helper_update
