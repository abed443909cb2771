// Subscription rows (table subscriptions) and the links from a subscription to the pool nodes it provides
// (table subscription_nodes). No operation opens a transaction: the callers that change several rows
// together (applying a fetch, deleting a subscription) hold one around the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::subscriptions {

struct Subscription {
    std::string id;
    std::string name;
    std::string url_ref;  // the secret-store key of the URL
    bool enabled = true;
    std::optional<std::string> etag;
    std::int64_t last_checked_at = 0;
    std::int64_t last_success_at = 0;
    std::string last_result;  // "never", "updated", "unchanged", "offline" or "invalid"
    std::optional<std::string> last_reason;
    std::optional<std::string> content_hash;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Link {
    std::string node_id;
    std::string remote_key;
    std::optional<std::string> remote_name;
    std::int64_t position = 0;

    friend bool operator==(const Link&, const Link&) = default;
};

struct SubscriptionNode {
    std::string id;
    std::string name;
    std::string server;
    std::uint16_t port = 0;
    std::string method;
    std::int64_t position = 0;

    friend bool operator==(const SubscriptionNode&, const SubscriptionNode&) = default;
};

// One fetched node as the content hash sees it.
struct HashedNode {
    std::string_view name;
    std::string_view server;
    std::uint16_t port = 0;
    std::string_view method;
    std::string_view password;
};

StoreResult<std::optional<Subscription>> get(Conn& conn, const std::string& id);
// Oldest first, ties by id.
StoreResult<std::vector<Subscription>> list(Conn& conn);
StoreResult<std::vector<Subscription>> list_enabled(Conn& conn);
// By position, ties by node id.
StoreResult<std::vector<Link>> links(Conn& conn, const std::string& subscription_id);
StoreResult<std::vector<SubscriptionNode>> nodes(Conn& conn, const std::string& subscription_id);
StoreResult<std::int64_t> node_count(Conn& conn, const std::string& subscription_id);
// Pool nodes that at least one subscription provides.
StoreResult<std::int64_t> distinct_node_count(Conn& conn);
StoreResult<std::vector<std::string>> subscribers_of_node(Conn& conn, const std::string& node_id);
StoreResult<std::optional<std::string>> subscription_for_node(Conn& conn, const std::string& node_id);

// A new subscription: enabled, never checked, created_at = updated_at = now.
StoreResult<void> insert(Conn& conn, const std::string& id, const std::string& name,
                         const std::string& url_ref, std::int64_t now);
StoreResult<bool> set_enabled(Conn& conn, const std::string& id, bool enabled);
StoreResult<bool> rename(Conn& conn, const std::string& id, const std::string& name);
// The link rows go with it; the pool nodes stay.
StoreResult<bool> delete_row(Conn& conn, const std::string& id);
StoreResult<void> replace_links(Conn& conn, const std::string& subscription_id,
                                const std::vector<Link>& links);
StoreResult<void> record_success(Conn& conn, const std::string& id, const std::optional<std::string>& etag,
                                 std::int64_t now, const std::string& result,
                                 const std::optional<std::string>& content_hash);
// Keeps etag, last_success_at and content_hash, so the last good content stays recognisable.
StoreResult<void> record_failure(Conn& conn, const std::string& id, std::int64_t now,
                                 const std::string& result, const std::optional<std::string>& reason);

// Order-independent SHA-256 (64 lower-case hex digits) over every field of every node, password included.
std::string content_hash(std::span<const HashedNode> nodes);

// Convenience for any range of records with name, server, port, method and password members.
template <class Range>
std::string content_hash_of(const Range& parsed) {
    std::vector<HashedNode> view;
    for (const auto& n : parsed)
        view.push_back(HashedNode{n.name, n.server, n.port, n.method, n.password});
    return content_hash(view);
}

}  // namespace tolm::store::subscriptions
