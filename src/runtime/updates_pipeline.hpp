// The proxy-core upgrade pipeline: from a release of the signed update manifest to a new active version of
// the runtime store. The download is streamed to disk and checked against the manifest's SHA-256 and the
// length the server declares; the archive is unpacked with the extractor's path checks, and the executable
// must carry a valid detached signature and report the release's version before it is activated. A running
// proxy core is never touched; the new version is used at its next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/http.hpp"
#include "base/runtime.hpp"
#include "src/runtime/install.hpp"
#include "src/runtime/manifest.hpp"
#include "src/runtime/updates_check.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/runtime/updates_manifest.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime::updates {

namespace fs = std::filesystem;

// "core-" and 16 lower-case hex digits of a fresh random 64-bit value.
std::string new_job_id();

// The sing-box executable of an unpacked release: `<dir>/sing-box`, else `<entry>/sing-box` for the first
// sub-directory (in listing order) that holds one. Only one level deep, and never through a symbolic link to
// a directory, so that an archive cannot point the search elsewhere.
std::optional<fs::path> locate_binary(const fs::path& dir);

// A failed write of the downloaded archive: "DISK_FULL" for ENOSPC (and the Windows code 112), else
// "INTERNAL".
UpdateError write_error(const std::error_code& ec);

// A RuntimeError as an "INTERNAL" UpdateError carrying its display text.
UpdateError internal(const RuntimeError& e);

// The archive format of a release: its "format" when it names one ("zip" in any letter case is zip, anything
// else tar.gz), else zip exactly when the address ends in ".zip".
ArchiveFormat archive_format_of(const UpdateRelease& release);

// Refuses a release whose digest is no longer the one the user confirmed (letter case aside); no expected
// digest accepts any release.
UpdateResult<void> ensure_artifact_matches(const std::optional<std::string>& expected_sha256,
                                           const UpdateRelease& release, const std::string& current_version);

struct PreparedUpgrade {
    UpdateRelease release;
    std::string current_version;
};

// A job that `begin` registered and started.
struct StartedUpgrade {
    std::string job_id;
    std::string current_version;
    std::string target_version;
};

struct UpgradeOptions {
    // Who may sign proxy-core executables, and where the shipped one lies (for the current version).
    install::InstallerSettings installer;
    // The runtime the job runs on; null means the application's shared runtime.
    base::Runtime* runtime = nullptr;
    // Download progress is reported at most this often (plus once when the body is complete).
    std::chrono::milliseconds progress_interval{200};
    // How long the manifest fetch may take before a failure reads as a time-out.
    std::chrono::milliseconds check_window{12'000};
    // Bound on the whole download, body included; none keeps the update client's 60 seconds.
    std::optional<std::chrono::milliseconds> download_timeout;
};

// One upgrade at a time: `start` checks the request, claims the update manager's active-job slot and hands
// the work to a task that closes the job; the caller follows it through the job table's events and cancels
// it through the manager. Cheap to copy; copies share the manager and the options.
class UpgradePipeline {
  public:
    explicit UpgradePipeline(UpdateManager manager, UpgradeOptions options = {});

    // The job id once the job is registered and its task spawned; the upgrade's outcome arrives only through
    // the job.
    UpdateResult<std::string> start(const std::string& version, const std::string& origin,
                                    const std::optional<std::string>& expected_sha256) const;
    // The same, also naming the version in use and the one the job installs.
    UpdateResult<StartedUpgrade> begin(const std::string& version, const std::string& origin,
                                       const std::optional<std::string>& expected_sha256) const;
    // The release to install and the version in use, after a fresh manifest fetch.
    UpdateResult<PreparedUpgrade> prepare(const std::string& version,
                                          const std::optional<std::string>& expected_sha256) const;
    // The active install's version, else the shipped executable's.
    std::optional<std::string> current_version() const;

    // The steps of the background task, in the order it runs them.
    void run_job(const std::string& job_id, const UpdateRelease& release,
                 const std::shared_ptr<std::atomic<bool>>& cancel) const;
    UpdateResult<void> download_and_install(const std::string& job_id, const fs::path& staging,
                                            const UpdateRelease& release, const base::Url& url,
                                            const std::atomic<bool>& cancel) const;
    // Streams `url` into `archive` (created or truncated) and returns the archive's SHA-256. A declared
    // Content-Length bounds the body and must be met exactly; without one there is no size check. The cancel
    // flag is polled before every piece of the body, also while the server is silent. A failure after the
    // file was created deletes it.
    UpdateResult<std::string> download(const std::string& job_id, const base::Url& url,
                                       const fs::path& archive, const std::atomic<bool>& cancel) const;

    const UpdateManager& manager() const { return state_->manager; }

  private:
    struct State {
        UpdateManager manager;
        UpgradeOptions options;
    };
    UpdateResult<VerifiedManifest> fetch_manifest() const;

    std::shared_ptr<const State> state_;
};

}  // namespace tolm::runtime::updates
