// Profiles ("configs"), the node pool with each profile's ordered membership, free-node exclusions, and the
// start-up fold of several profiles into one. Every operation runs on a connection borrowed under the store
// lock; the ones that open their own transaction nest as savepoints inside a caller's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::configs {

// ---- Profiles ----

struct Config {
    std::string id;
    std::string name;
    std::string connection_mode;  // "system_proxy" or "tun"
    std::string routing_mode;     // "direct", "proxy_all" or "proxy_selected"
    nlohmann::json route_targets = nlohmann::json::array();
    std::int64_t route_revision = 0;
    std::optional<std::uint16_t> listen_port;  // always empty in "tun" mode
    nlohmann::json dns;
    nlohmann::json tun_excludes = nlohmann::json::array();
    std::optional<std::string> current_node_id;
    bool is_active = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_used_at;

    friend bool operator==(const Config&, const Config&) = default;
};

struct NewConfig {
    std::string id;
    std::string name;
    std::string connection_mode;
    std::string routing_mode;
    nlohmann::json dns;
    nlohmann::json tun_excludes = nlohmann::json::array();
    std::optional<std::uint16_t> listen_port;
};

// Absent fields keep the stored value. For the two doubly optional fields, an engaged-but-empty inner value
// clears the column.
struct ConfigPatch {
    std::optional<std::string> name;
    std::optional<std::string> routing_mode;
    std::optional<std::optional<std::uint16_t>> listen_port;
    std::optional<nlohmann::json> dns;
    std::optional<nlohmann::json> tun_excludes;
    std::optional<std::optional<std::string>> current_node_id;
};

struct EnsuredGlobal {
    Config config;
    bool created = false;  // the default profile was inserted by this call
};

inline constexpr std::string_view DEFAULT_CONFIG_NAME = "默认配置";
inline constexpr std::string_view DEFAULT_DNS_JSON = R"({"mode":"auto","local":[],"remote":[]})";
inline constexpr std::size_t MAX_NAME_CHARS = 40;

StoreResult<std::optional<Config>> get(Conn& conn, const std::string& id);
// Used profiles first (most recent first), then never-used ones, oldest created first.
StoreResult<std::vector<Config>> list(Conn& conn);
StoreResult<std::optional<Config>> active(Conn& conn);
// The profile the application treats as current: the active one, else the most recently used, else the
// oldest created.
StoreResult<std::optional<Config>> global(Conn& conn);
// The global profile; on an empty table the default profile is created and made active.
StoreResult<EnsuredGlobal> ensure_global(Conn& conn);
StoreResult<Config> create(Conn& conn, const NewConfig& input);
StoreResult<Config> update(Conn& conn, const std::string& id, const ConfigPatch& patch);
// Raises route_revision by one on every call.
StoreResult<Config> set_route_targets(Conn& conn, const std::string& id, const nlohmann::json& targets);
StoreResult<Config> set_connection_mode(Conn& conn, const std::string& id, const std::string& mode);
StoreResult<void> activate(Conn& conn, const std::string& id);
// Records a connect with the profile at `at_ms`; an unknown id changes nothing and is no error.
StoreResult<void> touch_last_used(Conn& conn, const std::string& id, std::int64_t at_ms);
// Removes the profile with its memberships, issues and layout; the nodes stay in the pool.
StoreResult<bool> remove(Conn& conn, const std::string& id);

// Validation and helpers shared with the services that prepare profile edits.
StoreResult<std::string> validate_name(std::string_view name);
StoreResult<void> validate_listen_port(std::string_view connection_mode, std::optional<std::uint16_t> port);
StoreResult<bool> name_exists(Conn& conn, const std::string& name,
                              const std::optional<std::string>& except_id);
StoreResult<bool> is_member(Conn& conn, const std::string& config_id, const std::string& node_id);
// Turns the unique-name violation of an insert or update of configs into "配置名已存在".
StoreError map_unique_name(StoreError e);
nlohmann::json parse_json_field(const std::string& text, const nlohmann::json& fallback);
// Compact JSON text with sorted keys, or Invalid "{label}不是合法 JSON：{reason}".
StoreResult<std::string> json_text(std::string_view label, const nlohmann::json& value);
// "cfg_" and 16 lower-case hex digits of a random 64-bit number.
std::string new_config_id();

// ---- Nodes ----

// Where a node came from: the maker's free list, a subscription, the user's hand, an own server, the public
// list.
inline constexpr std::array<std::string_view, 5> kNodeSources = {"seed", "url", "manual", "owned",
                                                                 "community"};

struct Node {
    std::string id;
    std::string name;
    std::string server;
    std::uint16_t port = 0;
    std::string method;
    std::string password_ref;  // the secret-store key of the password, never the password
    std::string source;        // one of kNodeSources
    std::string source_key;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const Node&, const Node&) = default;
};

struct NodeInput {
    std::string id;
    std::string name;
    std::string server;
    std::uint16_t port = 0;
    std::string method;
    std::string password_ref;
    std::string source;
    std::string source_key;
};

struct AttachOutcome {
    std::vector<std::string> attached;         // newly attached, in list order
    std::vector<std::string> already_present;  // were members before (or listed again), in list order
};

inline constexpr std::size_t MAX_NODE_NAME_CHARS = 64;
inline constexpr std::size_t MAX_SERVER_BYTES = 253;

StoreResult<std::optional<Node>> get_node(Conn& conn, const std::string& id);
StoreResult<std::optional<Node>> find_node_by_source_key(Conn& conn, const std::string& source,
                                                         const std::string& source_key);
// The profile's nodes by position, ties by created_at.
StoreResult<std::vector<Node>> list_nodes(Conn& conn, const std::string& config_id);
StoreResult<std::vector<Node>> list_pool_nodes(Conn& conn);
StoreResult<std::vector<Node>> list_nodes_by_source(Conn& conn, const std::string& source);
StoreResult<std::int64_t> node_count(Conn& conn, const std::string& config_id);
// The ids without a node row, in list order (duplicates reported again).
StoreResult<std::vector<std::string>> missing_nodes(Conn& conn, const std::vector<std::string>& ids);
StoreResult<std::vector<std::string>> config_ids_for_node(Conn& conn, const std::string& node_id);
StoreResult<std::vector<std::string>> config_ids_with_source(Conn& conn, const std::string& source);
// Validates, inserts or updates by id (created_at kept), and returns the row as stored.
StoreResult<Node> upsert_node(Conn& conn, const NodeInput& input);
StoreResult<bool> rename_node(Conn& conn, const std::string& id, const std::string& name);
// Deletes the row; memberships go by cascade and current_node_id is cleared by the foreign key.
StoreResult<bool> delete_node(Conn& conn, const std::string& id);
// Deletes the memberships and then the row, in one transaction.
StoreResult<bool> remove_node(Conn& conn, const std::string& id);
StoreResult<void> attach_node(Conn& conn, const std::string& config_id, const std::string& node_id);
StoreResult<AttachOutcome> attach_nodes(Conn& conn, const std::string& config_id,
                                        const std::vector<std::string>& node_ids);
// Rewrites the profile's node list (positions 0..n-1) and picks its current node, in one transaction.
StoreResult<Config> replace_nodes(Conn& conn, const std::string& config_id,
                                  const std::vector<std::string>& node_ids);
StoreResult<std::set<std::string>> seed_exclusions(Conn& conn);
StoreResult<void> record_seed_exclusion(Conn& conn, const std::string& source_key);
StoreResult<void> remove_seed_exclusion(Conn& conn, const std::string& source_key);
// Turns the (source, source_key) unique violation of a node write into "同一来源里已经有相同的节点".
StoreError map_node_unique(StoreError e);

// ---- Start-up merge ----

struct MergeOutcome {
    std::vector<std::string> removed;  // ids of the profiles folded in and deleted
    bool activated = false;            // the only profile was inactive and has been activated
};

// Keeps one profile, moves the others' nodes and issues into it and deletes them.
StoreResult<MergeOutcome> merge_into_global(Conn& conn);
// "P0" before "P1" before anything else; `a` on a tie.
std::string higher_severity(const std::string& a, const std::string& b);

}  // namespace tolm::store::configs
