// The application's self-update manager: asks the update feed whether a newer release exists, downloads the
// signed package in the background with progress events, keeps the verified package in the package store
// until it is installed, installs it over the program's file and restarts the application through the
// shell's shutdown sequence (the system proxy and the proxy core go first). It also resumes a package an
// earlier run downloaded but never installed. One instance per process, shared by reference count with every
// task it starts; its state is guarded by one mutex that is never held across a wait or a network call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/ui_event.hpp"
#include "platform/shell/shell.hpp"
#include "platform/updater/updater.hpp"
#include "src/app_commands/update_manager.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/update/store.hpp"

namespace tolm::update {

inline constexpr const char* kTarget = "tolm_lib::update";

enum class Status { Idle, Checking, Downloading, Ready, Installing, Error };
// "idle", "checking", "downloading", "ready", "installing", "error".
std::string_view status_word(Status status);

// Hands the restart to the shell; the hook runs when the restart does not take place.
using Restart = std::function<void(lifecycle::RestartHook)>;

struct ManagerOptions {
    shell::AppHandle app;  // events go to its windows
    std::filesystem::path data_dir;
    lifecycle::Parts parts;
    std::string current_version;
    std::string feed_url;  // https://<host>/v1/update/latest
    std::string pubkey;    // the updater settings' "pubkey": base64 of the minisign public key document
    // The file an update replaces: the program as resolved when it started (never /proc/self/exe later).
    std::filesystem::path program;
    std::string target = updater::kLinuxTarget;
    std::optional<std::string> ca_file;  // tests: the trusted authorities of a loopback feed
    std::chrono::milliseconds startup_delay{10'000};
    // Empty: lifecycle::restart_for_update with the application handle and the parts.
    Restart restart;
};

class UpdateManager final : public app_commands::UpdateManager,
                            public std::enable_shared_from_this<UpdateManager> {
  public:
    static std::shared_ptr<UpdateManager> create(ManagerOptions options);

    // The start-up handling of a pending package, then a check after the start-up delay, on the blocking
    // pool; returns at once.
    void spawn_startup() override;
    // The start-up handling alone (the part of spawn_startup before the delayed check), on this thread.
    void run_startup();

    // Starts a check unless one is running, a download runs or a package is ready or installing; may start
    // the download task. Answers the snapshot.
    nlohmann::ordered_json check(bool manual);
    // {"status", "currentVersion", "version", "notes", "size", "percent", "error"}, null where absent.
    nlohmann::ordered_json snapshot() const;
    // The user's install of the ready package; reports refusals and failures through "app-update-failed".
    void install();

    // Whether `package` verifies against the configured key with the signature text (base64).
    bool verify_signature(std::string_view package, std::string_view signature) const;

    std::filesystem::path updates_dir() const { return options_.data_dir / "updates"; }

  private:
    struct Inner {
        Status status = Status::Idle;
        std::optional<std::string> version;
        std::optional<std::string> notes;
        std::optional<std::uint64_t> size;
        std::optional<double> percent;
        std::optional<std::string> error;
        std::optional<std::string> error_reason;
        std::optional<updater::Release> update;
        bool download_running = false;
    };
    struct Lookup {
        std::optional<updater::Release> release;
        bool feed_failed = false;
        std::string reason;
    };

    explicit UpdateManager(ManagerOptions options);

    updater::Result<updater::Updater> build_updater() const;
    void run_download(updater::Updater updater, updater::Release release, bool manual);
    void finish_download(const updater::Release& release, const std::string& bytes, bool manual);
    bool reuse_pending(const updater::Release& release);
    Lookup update_for(const store::PendingUpdate& pending);
    bool bump_attempts(const store::PendingUpdate& pending);
    void install_and_restart(const updater::Release& release, std::string_view bytes,
                             const std::string& version);
    // Logs, sends "app-update-failed" and keeps the failure. `reason` is the word the window has a text for:
    // "unreachable" when the feed did not answer, else the code in lower case.
    void fail(std::string_view code, const std::string& message, bool manual, std::string_view reason = {});
    void set_idle();
    void revert_ready();
    nlohmann::ordered_json snapshot_locked() const;

    void emit(base::UiEvent event, nlohmann::json payload) const;
    void emit_ready(const std::string& version, const std::optional<std::string>& notes,
                    std::uint64_t size) const;
    void emit_failed(std::string_view code, const std::string& message, bool manual,
                     std::string_view reason) const;

    ManagerOptions options_;
    mutable std::mutex mu_;
    Inner inner_;
};

// Names another feed host ("host" or "host:port"; the feed stays https://<host>/v1/update/latest), as the
// supervisor's probe hosts are named, so that tests of the whole program keep its requests on loopback.
// Packages must still verify against the built-in key.
inline constexpr const char* kFeedHostEnv = "TOLM_APP_UPDATE_HOST";

// The program's manager: feed and key from the "updater" plugin settings of the generated configuration
// ({"endpoints": [feed URL], "pubkey": text}), the feed's host from TOLM_APP_UPDATE_HOST when set; a section
// that does not read leaves them empty, so that no check reaches a feed and no package verifies.
std::shared_ptr<UpdateManager> make_manager(const shell::AppHandle& app,
                                            const std::filesystem::path& data_dir,
                                            const lifecycle::Parts& parts,
                                            const nlohmann::ordered_json& updater_settings,
                                            std::string version, std::filesystem::path program);

}  // namespace tolm::update
