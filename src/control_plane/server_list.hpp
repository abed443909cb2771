// The user's own servers as the control plane lists them, and the wallet that pays for them: the server
// record with its checks, the list reply (unreadable entries dropped, the mirror converged only when none
// was), the last failure remembered per server, and the wallet reply with its checks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/control_plane/client.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::control_plane::servers {

struct MyServerFailure {
    std::string stage;
    std::string code;
    std::string message;
    bool retryable = false;
};

// One own server as the control plane describes it, fields in the order of its array form.
struct ServerRecord {
    std::string server_id;
    std::string name;
    std::string region;
    std::string plan;
    std::string state;
    std::string created_at;
    std::optional<std::string> ready_at;
    std::optional<std::string> installing_at;
    std::optional<std::string> verifying_at;
    std::optional<std::string> singbox_version;
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::optional<std::string> node_id;
    std::optional<std::string> local_node_id;  // the linked pool node, filled here whenever the store is open
    double hourly_usd = 0;
    double monthly_usd = 0;
    std::int64_t daily_price_cents = 0;
    std::int64_t transfer_gib = 0;
    std::uint64_t traffic_used_bytes = 0;
    std::uint64_t traffic_limit_bytes = 0;
    std::string traffic_reset_at;
    std::string traffic_state = "ok";
    bool provider_gone = false;
    std::int64_t charged_cents = 0;
    std::int64_t refunded_cents = 0;
    std::optional<std::string> paid_until;
    std::string billing_state;
    std::string charge_mode = "upfront";
    std::optional<std::string> grace_ends_at;
    std::optional<MyServerFailure> failure;
};

struct TrafficPool {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
};

struct ServerList {
    std::vector<ServerRecord> servers;
    std::optional<TrafficPool> traffic_pool;
    bool complete = true;  // every listed entry was read and passed the check
};

// A JSON object (or array of the fields in order) as a server; nothing when it cannot be read.
std::optional<ServerRecord> read_server(const nlohmann::json& value);
// The checks every accepted server passes; sets its grace end.
CpResult<void> validate_server(ServerRecord& server);
// "servers" must be an array; entries that cannot be read or fail the check are skipped with one warning.
CpResult<ServerList> parse_server_list(const nlohmann::json& value);

// The last failure the control plane reported for a server, kept for the process.
void remember_server_failure(const ServerRecord& server);
std::optional<MyServerFailure> server_failure(const std::string& server_id);

// Writes the servers into the local mirror and links each to its pool node; drops rows of servers no longer
// listed only when the list is complete. Nothing when the store is not open.
void cache_all(store::Store* store, std::vector<ServerRecord>& servers, bool complete);

// GET "/v1/servers" (10 s) read as a list and mirrored into `store` (the process's store; null: none open).
CpResult<ServerList> list_with_pool(store::Store* store);

struct Wallet {
    std::int64_t balance_cents = 0;
    std::string currency = "USD";
    std::vector<std::int64_t> denominations_cents;
    std::optional<std::int64_t> min_topup_cents;
    std::optional<std::int64_t> max_topup_cents;
    std::optional<std::int64_t> daily_cents;
    std::optional<std::int64_t> remaining_days;
    std::optional<std::string> referral_code;
    std::optional<bool> referral_used;
    std::string updated_at;  // the time of the read
};

CpResult<Wallet> parse_wallet(const nlohmann::json& value);
// GET "/v1/wallet" (10 s).
CpResult<Wallet> wallet();

}  // namespace tolm::control_plane::servers
