// FreeNodes: what the service object uses of the maker's free-node list: the cached list itself, its status
// object, the refresh on a cadence (serialised on one process-wide refresh lock) and the merge of the cached
// nodes into the global profile. Start-up hands the service object the one over the seed module; without
// one the free-node operations answer "not_built".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/seed/refresh.hpp"

namespace tolm::store {
class Conn;
class Store;
}  // namespace tolm::store

namespace tolm::services {

struct SeedRefreshRequest {
    // The document addresses, tried in order.
    std::vector<std::string> sources;
    // A cached list checked more recently than this is used without a network check unless `force` is set.
    std::chrono::seconds min_interval{21'600};
    // A connection is running or being launched.
    bool connection_active = false;
    bool force = false;
    // Answer Busy at once when another refresh holds the lock, instead of waiting for it.
    bool give_up_when_busy = false;
};

class FreeNodes {
  public:
    virtual ~FreeNodes() = default;
    // The cached free nodes in document order, read on the caller's connection (the caller holds the store
    // lock); nothing when none are cached or the cached copy cannot be read.
    virtual std::optional<std::vector<seed::SeedNode>> load_nodes_with(store::Conn& conn) = 0;
    // The status object of the cached list (seed::no_cache_status() when nothing usable is cached); takes
    // the store lock itself, never fails.
    virtual nlohmann::json status(store::Store& store) = 0;
    // Checks the list when it is due (or forced), stores and merges a changed one and sends its events.
    // Blocks, also for the refresh lock unless the request gives up when busy.
    virtual seed::RefreshOutcome refresh_with_cadence(const SeedRefreshRequest& request,
                                                      store::Store& store) = 0;
    // Why the last refresh stored nothing, until one finds a usable list.
    virtual std::optional<seed::OfflineReason> last_failure() = 0;
    // Merges the cached free nodes into the global profile (excluded ones skipped) and sends the events of
    // new links; a failure is logged, never answered.
    virtual void merge_after_refresh(store::Store& store) = 0;
};

// The seed module's free-node list. `secrets` null: the process's secret store at each call; `fetch` empty:
// the public fetcher.
std::shared_ptr<FreeNodes> seed_free_nodes(community_nodes::Secrets* secrets = nullptr,
                                           community_nodes::Fetch fetch = {});

}  // namespace tolm::services
