// The proxy-core update service: one UpdateManager per process, made at start-up with the data directory.
// It fetches the signed update manifest from the updates host (5 seconds, 64 KiB, redirects only within that
// host), keeps the last verified envelope as a cache under <data dir>/runtime, picks the releases newer than
// the active proxy core, and holds the upgrade job table. Copies share the HTTP client and the job state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/http.hpp"
#include "base/time.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/runtime/updates_manifest.hpp"

namespace tolm::runtime {

inline constexpr const char* UPDATE_MANIFEST_PATH = "/runtime/manifest-v1.json";
inline constexpr std::uint64_t UPDATE_MANIFEST_MAX_BYTES = 65'536;

// The updates host the application was built with (a build setting; tests pass their own).
const char* built_in_updates_host();

// A release the user may install.
struct Candidate {
    std::string version;  // as written in the manifest
    std::string sha256;
    std::uint64_t size = 0;  // 0: unknown
};

// The answer of an update check.
struct UpdateCheck {
    const char* network = "ok";  // "ok", "unreachable" or "source_error"
    std::vector<Candidate> candidates;
    std::vector<std::string> known_versions;
    bool cached = false;
    std::optional<std::string> message;  // the fetch error when the cache answered
};

// {"sha256", "size", "version"} and {"cached", "candidates", "known_versions", "message", "network"}; an
// absent message leaves the key out.
nlohmann::json to_json(const Candidate& candidate);
nlohmann::json to_json(const UpdateCheck& check);

// The version of the active install of the runtime store under a data directory, or nothing when there is
// none or it cannot be read.
using ActiveVersionFn = std::function<std::optional<std::string>(const std::filesystem::path& data_dir)>;

struct UpdateManagerOptions {
    // host[:port] of the update service; the manifest lives at https://<host>/runtime/manifest-v1.json.
    std::string updates_host = built_in_updates_host();
    // Trusted manifest keys in their text form ("id=<64 hex>,...").
    std::string trusted_keys = built_in_update_keys();
    std::string app_version = APP_VERSION;
    // A PEM file of trusted certificate authorities in place of the system's (tests).
    std::optional<std::string> ca_file;
    // Where job events go; null drops them.
    std::shared_ptr<UiEmitter> emitter;
    // null: the system clock. Must outlive the manager and its copies.
    const base::Clock* clock = nullptr;
    // null: the runtime store's active install.
    ActiveVersionFn active_version;
    // The host pair releases must match; empty: the pair this build runs on.
    std::string platform;
    std::string arch;
    // Bound on one manifest fetch, body included.
    std::chrono::milliseconds fetch_timeout{5'000};
};

class UpdateManager {
  public:
    // Never fails: a client that cannot be built with the options falls back to default settings.
    explicit UpdateManager(std::filesystem::path data_dir, UpdateManagerOptions options = {});

    const std::filesystem::path& data_dir() const;
    // "https://<updates host>/runtime/manifest-v1.json"
    const std::string& manifest_url() const;
    const UpdateManagerOptions& options() const;
    const base::HttpClient& http() const;
    std::shared_ptr<UpgradeJobs> shared_jobs() const;
    UpgradeJobs& jobs() const;
    std::vector<TrustedKey> trusted_keys() const;
    std::int64_t now_ms() const;

    // GET `url` through the manager's client with its user agent, returning once the final response head has
    // arrived. A redirect is followed only to the updates host and at most twice; any other redirect comes
    // back as the response, as does one to plain HTTP. `total_timeout` (the client's 60 seconds when absent)
    // bounds every hop and the body together.
    base::Result<base::HttpStream, base::HttpError> open(
        const std::string& url, base::HttpHeaders headers = {},
        std::optional<std::chrono::milliseconds> total_timeout = std::nullopt,
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

    // One attempt at the signed manifest; `no_cache` asks intermediate caches to revalidate.
    UpdateResult<VerifiedManifest> fetch_manifest_once(
        bool no_cache, const base::CancellationToken& cancel = base::CancellationToken::none()) const;
    // The cached manifest, verified again (the age window applies).
    UpdateResult<UpdateManifest> read_cache() const;
    // Stores the envelope as received; failures are logged or ignored.
    void write_cache(const VerifiedManifest& verified) const;

    // Releases for the host pair, not yanked, with semantic versions above the active one, newest first.
    std::vector<Candidate> candidates(const UpdateManifest& manifest) const;
    // The versions of all such releases regardless of the active one, newest first.
    std::vector<std::string> known_versions(const UpdateManifest& manifest) const;

    // The update check: a fresh manifest, or the cache when the fetch fails.
    UpdateResult<UpdateCheck> check_updates(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

    // The job table (see UpgradeJobs).
    void record_start(const std::string& job_id, const std::string& origin,
                      const std::string& current_version, const std::string& target_version) const;
    std::optional<nlohmann::json> job(const std::string& job_id) const;
    std::string job_origin(const std::string& job_id) const;
    double job_progress(const std::string& job_id) const;
    std::optional<std::string> active_job_id() const;
    bool busy() const;
    bool cancel(const std::string& job_id) const;
    void emit_progress(const std::string& job_id, const std::string& phase, std::uint64_t received,
                       std::optional<std::uint64_t> total) const;
    void emit_job_progress(const std::string& job_id, const std::string& state, const std::string& stage,
                           double progress, const std::optional<std::string>& message,
                           const std::optional<nlohmann::json>& error) const;
    void finish(const UpdateResult<void>& outcome, const std::string& job_id,
                const std::string& target_version) const;

  private:
    struct Shared;
    std::shared_ptr<const Shared> shared_;
};

}  // namespace tolm::runtime
