// The two events that tell the page that nodes or a profile changed, shared by every part of the backend
// that changes them: "node-list-changed" (a reason word, the profile it concerns, the pool's size and the
// changed node ids) and "config-changed" (a profile's summary and the active profile). The payload builders
// serve senders with an emitter of their own; the emitters send through the process's UI event emitter.
// Both read the store themselves: callers never hold the store lock while they call them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/community_nodes/seams.hpp"

namespace tolm::store {
class Store;
namespace configs {
struct Config;
}
}  // namespace tolm::store

namespace tolm::seed {

// A larger change sends an empty id list rather than a long one.
inline constexpr std::size_t kMaxChangedNodeIds = 200;

// "changed_node_ids" (empty above 200), "config_id" (null when none), "node_count_total" (the whole pool; 0
// when it cannot be counted) and "reason", in the UI event envelope.
nlohmann::json node_list_changed_payload(store::Store& store, const std::string& reason,
                                         const std::optional<std::string>& config_id,
                                         const std::vector<std::string>& changed_node_ids);

// A profile as the page lists it: "config_id", "name", "connect_mode", "routing_mode", "node_count",
// "listen_port", "is_active", "current_node_id", "created_at", "updated_at", "last_used_at".
nlohmann::json config_summary_json(const store::configs::Config& config, std::int64_t node_count);

// "active_config_id" (null when none or unreadable), "change", "config" (the summary; a node count that
// cannot be read is 0) and "config_id", in the UI event envelope.
nlohmann::json config_changed_payload(store::Store& store, const std::string& change,
                                      const store::configs::Config& config);

// Sends "node-list-changed".
void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids);

// Sends "config-changed" with change "updated" for the profile as stored now; nothing when it does not
// exist (or cannot be read).
void emit_config_updated(store::Store& store, const std::string& config_id);

// The community nodes' and the subscriptions' events, sent to the page through the emitters above; the
// store is the process's (events are dropped while there is none).
community_nodes::Events& page_events();

}  // namespace tolm::seed
