// The public community nodes: the user's consent, the record of the last download, the refresh that turns the
// downloaded sing-box document into "community" nodes of the global profile, the write that does so in one
// transaction, and the revoke that removes them again. The reconcile of a profile's current node after nodes
// disappear lives here too and is shared with the subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "src/community_nodes/seams.hpp"
#include "src/nodes/parser.hpp"
#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::community_nodes {

// The fixed list address.
inline constexpr const char* COMMUNITY_LIST_URL = "https://nodes.tolm.app/sing-box.json";
inline constexpr std::uint64_t BODY_LIMIT = 1'048'576;

struct CacheMeta {
    std::optional<std::string> etag;
    std::int64_t checked_at = 0;
    std::int64_t node_count = 0;
    std::optional<std::string> content_sha256;

    friend bool operator==(const CacheMeta&, const CacheMeta&) = default;
};

// ---- Consent, record, identity, status ----

// True only for the stored value "1" (white space around it allowed); never fails.
bool consent(store::Conn& conn);
std::optional<CacheMeta> load_meta(store::Conn& conn);
store::StoreResult<void> save_meta(store::Conn& conn, const CacheMeta& meta);
// Compact JSON in field order: {"etag":…,"checked_at":…,"node_count":…,"content_sha256":…}.
std::string meta_text(const CacheMeta& meta);
std::optional<CacheMeta> parse_meta(std::string_view text);
// SHA-256 hex over server, port, method, password joined by U+001F (the password is part of the identity).
std::string source_key(std::string_view server, std::uint16_t port, std::string_view method,
                       std::string_view password);
// {"checked_at","consented","node_count","source"}; takes the store lock, never fails.
nlohmann::json status(store::Store& store);

// ---- Current node repair, secrets ----

using CurrentMap = std::map<std::string, std::string>;  // profile id -> current node id

store::StoreResult<CurrentMap> previous_current(store::Conn& conn,
                                                const std::vector<std::string>& config_ids);

struct Reconciled {
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
    std::vector<std::string> changed_config_ids;
};

// Gives every listed profile whose previous current node is no longer among its nodes its first node (or
// none). `names` holds node names as they were before the change.
store::StoreResult<Reconciled> reconcile_current(store::Conn& conn, std::vector<std::string> config_ids,
                                                 const CurrentMap& previous,
                                                 const std::map<std::string, std::string>& names,
                                                 const std::optional<std::string>& active_id);

// Deletes the entries; a failure is logged and the rest still go. Never fails.
void delete_secrets(Secrets* secrets, const std::vector<std::string>& names);

// ---- The write ----

struct Applied {
    std::vector<std::string> inserted_ids;
    std::vector<std::string> changed_node_ids;
    std::vector<std::string> changed_config_ids;
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
    std::int64_t inserted = 0;
    std::int64_t removed = 0;
};

inline constexpr const char* CONSENT_REVOKED = "consent_revoked";

// Makes the pool's community nodes equal to `nodes`; the error is a text ("consent_revoked" when the user
// withdrew consent meanwhile).
base::Result<Applied, std::string> sync_nodes(const Env& env, const std::vector<nodes::ParsedNode>& nodes,
                                              bool force);

// ---- Refresh ----

struct Updated {
    std::vector<std::string> inserted_ids;
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
    std::int64_t node_count = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;
};
struct Unchanged {
    std::int64_t node_count = 0;
};
struct Offline {
    std::string message;
    bool cached = false;
    std::string reason;  // "offline", "invalid_content" or "local_write"
};
struct NotConsented {};
struct Busy {};

using Outcome = std::variant<Updated, Unchanged, Offline, NotConsented, Busy>;

nlohmann::json outcome_json(const Outcome& outcome);

// At least one community node, and every one of their passwords readable.
bool cached_available(const Env& env);

// The refresh body; the caller holds refresh_lock().
Outcome refresh_with_public(const Env& env, const Fetch& fetch);
// Waits for the refresh lock.
Outcome refresh(const Env& env, const Fetch& fetch);
// Busy at once when another refresh runs.
Outcome refresh_try(const Env& env, const Fetch& fetch);

// The same with the public fetcher.
Outcome refresh(const Env& env);
Outcome refresh_try(const Env& env);

// The one lock that keeps two refreshes from overlapping.
std::mutex& refresh_lock();

// ---- Revoke ----

// Removes every community node and its password, sets consent "0" and forgets the record.
store::StoreResult<nlohmann::json> revoke(const Env& env);

}  // namespace tolm::community_nodes
