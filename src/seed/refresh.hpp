// Fetching and caching the free-node document: when it is asked for again (a minimum interval since the
// last successful check, unless forced), the ETag it is asked with, the local copy (the document in the
// secret store under "seed:" and its SHA-256, the metadata in the seed_cache row), handing a new list to the
// pool, the "default-profile-updated" event, and the status object of the cached list. One refresh runs at a
// time in the process (REFRESH_LOCK, always taken before the store lock); every entry operation blocks its
// caller for the whole refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sync.hpp"
#include "src/seed/pool.hpp"
#include "src/store/seed_cache.hpp"

namespace tolm::seed {

// The document's one address: the production control plane's "/v1/seed", fixed when the program is built.
std::string_view source_address();

inline constexpr std::chrono::seconds kDefaultMinInterval{21'600};
inline constexpr std::uint64_t kMaxDocumentBytes = 1'048'576;
inline constexpr std::string_view kSeedId = "tolm_seed";

// A new list was stored and merged; the last four come from the pool's synchronisation.
struct Updated {
    std::int64_t node_count = 0;
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
};
// The local copy is current; the count recorded with it.
struct Unchanged {
    std::int64_t node_count = 0;
};
// Nothing new was stored; `cached` tells whether a usable local copy exists now.
struct Offline {
    bool cached = false;
    std::string error;
    OfflineReason reason = OfflineReason::Offline;
};
// Another refresh held the lock and the caller asked not to wait.
struct Busy {};

using RefreshOutcome = std::variant<Updated, Unchanged, Offline, Busy>;

// Serialises whole refreshes (fetch, apply, events).
extern base::FifoMutex REFRESH_LOCK;

// The guard of REFRESH_LOCK: with `try_only`, nothing when it is held; otherwise waits for it.
std::optional<base::FifoMutex::Guard> acquire_refresh_lock(bool try_only);

// Whether a usable local copy exists (row, document, check). Takes the store lock itself.
bool cached_content_available(const Env& env);

// Waits for the lock; the built-in source; minimum interval 6 hours unless `force`. The connect flow passes
// `runtime_active` false and `force` true.
RefreshOutcome refresh(const Env& env, bool runtime_active, bool force);
// Never waits for the lock; always asks the source once it holds it.
RefreshOutcome refresh_try(const Env& env, bool runtime_active);
// Never waits for the lock; a copy checked within `min_interval` is used without a request.
RefreshOutcome refresh_with_interval(const Env& env, std::chrono::milliseconds min_interval,
                                     bool runtime_active);
// The engine: `sources` tried in order until one gives a usable answer.
RefreshOutcome refresh_with_cadence(const Env& env, const std::vector<std::string>& sources,
                                    std::chrono::milliseconds min_interval, bool runtime_active, bool force,
                                    bool try_only);

// Why the last refresh that ran stored nothing (Offline), until one finds a usable list (Updated or
// Unchanged); nothing before the first refresh of the process.
std::optional<OfflineReason> last_failure();

// Turns one 200 answer into the local copy (the caller holds REFRESH_LOCK): Updated, Unchanged or Offline.
RefreshOutcome apply_fetch(const community_nodes::FetchResponse& response, const Env& env,
                           const std::string& source,
                           const std::optional<store::seed_cache::SeedCacheRow>& row, std::int64_t refresh_ms,
                           bool runtime_active);

// The fourteen-key status of the cached list ("source" "cache", "changed" false, the marks null), from the
// store alone; no_cache_status() when nothing usable is cached.
nlohmann::json status(const Env& env);
nlohmann::json no_cache_status();

}  // namespace tolm::seed
