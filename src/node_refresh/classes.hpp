// The four classes of a node-refresh run and what the run and its classes share: the own servers (a sync
// under a time budget, kept only while the session it ran under still holds), the free nodes, the public
// community nodes and the subscriptions (refreshed side by side), each with its progress events; and the
// readers of the check times and counts the due tests and skipped results use. Every class turns its own
// failures into its result.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/node_refresh/report.hpp"
#include "src/node_refresh/run.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::node_refresh {

ServersResult servers_class(store::Store& store, const std::string& run_id, std::int64_t now,
                            const RefreshSettings& settings, bool scheduled);
ClassResult seed_class(store::Store& store, const std::string& run_id, std::int64_t now,
                       const RefreshSettings& settings, bool scheduled, bool runtime_active);
ClassResult community_class(store::Store& store, const std::string& run_id, std::int64_t now,
                            const RefreshSettings& settings, bool scheduled);
SubscriptionsResult subscriptions_class(store::Store& store, const std::string& run_id, std::int64_t now,
                                        const RefreshSettings& settings, bool scheduled);

// Keeps an own-server result (its check time and session epoch written) only when the session read before
// the sync still holds; otherwise "signed_out" or "account_changed". A "BUSY" refusal writes nothing.
std::optional<std::string> commit_servers_result_if_current(
    store::Store& store, std::uint64_t epoch, const control_plane::CpResult<nlohmann::json>& result);
// The own-server class's "finished" event, with the sync data's "changed" and "failed" (empty arrays
// without).
void emit_servers_finished(const std::string& run_id, bool scheduled, const ClassResult& result,
                           const std::optional<nlohmann::json>& data);
// "node-list-changed" (reason "node_synced") for the "node_id" texts of the data's "changed"; nothing
// without any.
void emit_servers_change_event(store::Store& store, const std::optional<nlohmann::json>& data);
// The pool's own-server node ids (empty when the store fails).
std::vector<std::string> owned_node_ids(store::Store& store);
// The own-server class skipped with `reason` and the number of owned nodes; a manual run sends "finished".
ServersResult skipped_servers(store::Store& store, bool scheduled, const std::string& run_id,
                              const std::string& reason);

// The cached free-node row's check time and recorded count; the public nodes' check time and pool count.
// Each is 0 when nothing is stored or the store fails.
std::int64_t seed_checked_at(store::Store& store);
std::int64_t seed_node_count(store::Store& store);
std::int64_t community_checked_at(store::Store& store);
std::int64_t community_node_count(store::Store& store);

// One subscription's item from its refresh (none: not refreshed); its count read after the refresh.
SubscriptionResult subscription_item(
    store::Store& store, const std::string& subscription_id,
    const std::optional<subscriptions::SubResult<nlohmann::json>>& refreshed);
// The class result of the items: the state by priority, the first matching item's reason, the distinct
// subscription node count, the sums of added and removed.
ClassResult aggregate_subscriptions(store::Store& store, const std::vector<SubscriptionResult>& items);
std::int64_t subscription_node_count(store::Store& store, const std::string& subscription_id);
std::int64_t subscription_distinct_node_count(store::Store& store);

// What the classes run the neighbouring modules against, from the installed environment: its secret store
// (else the process's), the page's events, and its fetches (else the public fetcher).
community_nodes::Env page_env(store::Store& store, const Environment& environment);
community_nodes::Fetch public_fetch_of(const Environment& environment);

}  // namespace tolm::node_refresh
