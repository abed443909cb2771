// FreeNodes: what the service object uses of the maker's free-node list: the cached list itself, its status
// object, the refresh on a cadence (serialised on one process-wide refresh lock) and the merge of the cached
// nodes into the global profile. Start-up hands the service object the implementation it has; without one the
// free-node operations answer "not_built". The refresh switches and the own-server refresh time, which live
// in settings, are read here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/nodes/parser.hpp"

namespace tolm::store {
class Conn;
class Store;
}  // namespace tolm::store

namespace tolm::services {

// Why a refresh kept the list it had.
enum class SeedOfflineReason { Offline, InvalidContent, LocalWrite };

// "offline", "invalid_content" or "local_write".
std::string_view seed_offline_reason_word(SeedOfflineReason reason);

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

// A new list was stored and merged.
struct SeedUpdated {
    std::int64_t node_count = 0;
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
};
// The cached list is current.
struct SeedUnchanged {
    std::int64_t node_count = 0;
};
// Nothing new was stored; `cached` tells whether a usable list is cached now.
struct SeedOffline {
    bool cached = false;
    std::string error;
    SeedOfflineReason reason = SeedOfflineReason::Offline;
};
// Another refresh held the lock and the caller asked not to wait.
struct SeedBusy {};

using SeedRefreshOutcome = std::variant<SeedUpdated, SeedUnchanged, SeedOffline, SeedBusy>;

class FreeNodes {
  public:
    virtual ~FreeNodes() = default;
    // The cached free nodes in document order, read on the caller's connection (the caller holds the store
    // lock); nothing when none are cached or the cached copy cannot be read.
    virtual std::optional<std::vector<nodes::ParsedNode>> load_nodes_with(store::Conn& conn) = 0;
    // The status object of the cached list (seed_no_cache_status() when nothing usable is cached); takes the
    // store lock itself, never fails.
    virtual nlohmann::json status(store::Store& store) = 0;
    // Checks the list when it is due (or forced), stores and merges a changed one and sends its events.
    // Blocks, also for the refresh lock unless the request gives up when busy.
    virtual SeedRefreshOutcome refresh_with_cadence(const SeedRefreshRequest& request,
                                                    store::Store& store) = 0;
    // Merges the cached free nodes into the global profile (excluded ones skipped) and sends the events of
    // new links; a failure is logged, never answered.
    virtual void merge_after_refresh(store::Store& store) = 0;
};

// The fourteen-key status object when nothing usable is cached: "seed_id" "tolm_seed", "source" "cache",
// "node_count" 0, "changed" and "new_version_available" false, every other key null.
nlohmann::json seed_no_cache_status();

// The three refresh switches of settings: "0" is off; anything else, a missing key or a read error is on.
struct RefreshSwitches {
    bool servers = true;
    bool seed = true;
    bool subscriptions = true;
};
RefreshSwitches node_refresh_switches(store::Conn& conn);

// When the own servers were last refreshed (milliseconds since the epoch); nothing when never or unreadable.
std::optional<std::int64_t> servers_checked_at(store::Conn& conn);

}  // namespace tolm::services
