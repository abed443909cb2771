// The local mirror of the user's own cloud servers (table my_servers), for offline display and the link
// from each server to the pool node that reaches it. Holds no credentials.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::servers {

struct MyServerRow {
    std::string id;
    std::string provider;
    std::string name;
    std::string region;
    std::string plan;
    std::string state;  // as the control plane reports it; "destroyed" among them
    std::optional<std::string> node_id;
    double hourly_usd = 0;
    double monthly_usd = 0;
    std::int64_t daily_price_cents = 0;
    std::int64_t transfer_gib = 0;
    std::int64_t paid_until = 0;
    std::string billing_state;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t last_synced_at = 0;

    friend bool operator==(const MyServerRow&, const MyServerRow&) = default;
};

// The fields of an upsert: the row without updated_at and last_synced_at, which the store stamps.
struct ServerInput {
    std::string id;
    std::string provider = "digitalocean";
    std::string name;
    std::string region;
    std::string plan;
    std::string state;
    std::optional<std::string> node_id;  // empty keeps the node already linked
    double hourly_usd = 0;
    double monthly_usd = 0;
    std::int64_t daily_price_cents = 0;
    std::int64_t transfer_gib = 0;
    std::int64_t paid_until = 0;
    std::string billing_state = "active";
    std::int64_t created_at = 0;
};

StoreResult<std::optional<MyServerRow>> get(Conn& conn, const std::string& id);
// Rows in state "destroyed" that link `node_id`.
StoreResult<std::vector<MyServerRow>> destroyed_with_node(Conn& conn, const std::string& node_id);
// Rows ready to serve: state "active" or "healthy" (exactly) with a node linked.
StoreResult<std::int64_t> ready_count(Conn& conn);
StoreResult<MyServerRow> upsert(Conn& conn, const ServerInput& input);

// Writes rows through one prepared statement, for a whole list written under one hold of the connection
// (compiling the statement again for each row cost more than writing it). Lives within that hold.
class BatchUpsert {
  public:
    explicit BatchUpsert(Conn& conn);
    ~BatchUpsert();
    BatchUpsert(const BatchUpsert&) = delete;
    BatchUpsert& operator=(const BatchUpsert&) = delete;
    // As upsert, without reading the row back.
    StoreResult<void> write(const ServerInput& input);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What mirroring a whole list needs of the tables, read once: each mirrored server's state, the owned node
// of each server (by the server's id).
struct MirrorSnapshot {
    std::unordered_map<std::string, std::string> states;
    std::unordered_map<std::string, std::string> owned_nodes;
};
StoreResult<MirrorSnapshot> mirror_snapshot(Conn& conn);

// An unknown id changes nothing and is success.
StoreResult<void> set_node(Conn& conn, const std::string& id, const std::string& node_id);
// Deletes every row whose id is not listed (all rows for an empty list); returns how many went.
StoreResult<std::int64_t> retain_only(Conn& conn, const std::vector<std::string>& ids);
// Deletes one row; returns whether it existed.
StoreResult<bool> remove(Conn& conn, const std::string& id);

}  // namespace tolm::store::servers
