// What the assistant's listings of own servers, the wallet, one server's failure and the AI services read,
// as interfaces: the own-server client of the control plane (OwnServers) and the AI-service records
// (AiServiceRecords). Start-up hands the service object the implementations it has; an absent one makes the
// listings that need it answer "not_built".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "src/services/error.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::services {

// An error of the control plane.
struct CpError {
    std::string code;
    std::string message;
    std::string request_id;
    nlohmann::json details;  // usually an object with "reason"
    bool retryable = false;
};

// The control-plane error as a service error: details and retry flag kept; "issues_closed" becomes a
// retryable UPSTREAM_ERROR, a missing sign-in PRECONDITION_FAILED {"reason": "not_logged_in"}.
Error svc_from_cp(const CpError& e);

struct ServerFailure {
    std::string stage;
    std::string code;
    std::string message;
    bool retryable = false;
};

struct OwnServer {
    std::string server_id;
    std::string name;
    std::string region;
    std::string state;
    std::optional<std::string> ip;
    std::optional<std::string> local_node_id;
    double monthly_usd = 0;
    std::int64_t daily_price_cents = 0;
    std::int64_t transfer_gib = 0;
    std::optional<std::string> paid_until;
    std::string billing_state;
    std::uint64_t traffic_used_bytes = 0;
    std::uint64_t traffic_limit_bytes = 0;
    std::string traffic_reset_at;
    std::string traffic_state;
    bool provider_gone = false;
    std::optional<ServerFailure> failure;
};

struct TrafficPool {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
};

struct OwnServerList {
    std::vector<OwnServer> servers;
    std::optional<TrafficPool> traffic_pool;
};

struct Wallet {
    std::int64_t balance_cents = 0;
    std::string currency;
    std::string updated_at;
};

struct OrderFailure {
    std::string code;
    std::string message;
    bool retryable = false;
};

struct ServerOrder {
    std::string order_id;
    std::string state;
    std::optional<OrderFailure> failure;
};

struct OrderEvent {
    std::string at;
    std::string state;
    std::optional<std::string> detail;
};

// The own-server client: the server list (written to the local mirror as it is read), the wallet, and what
// it remembers of failures, orders and order events.
class OwnServers {
  public:
    virtual ~OwnServers() = default;
    virtual base::Result<OwnServerList, CpError> list_with_pool() = 0;
    virtual base::Result<Wallet, CpError> wallet() = 0;
    virtual std::optional<ServerFailure> server_failure(const std::string& server_id) = 0;
    virtual std::optional<ServerOrder> latest_order_for_server(const std::string& server_id) = 0;
    // The order's events, newest first, at most `count`.
    virtual std::vector<OrderEvent> recent_order_events(const std::string& order_id, std::size_t count) = 0;
};

// The control plane's own-server client; the lists it reads are mirrored into `store`.
std::shared_ptr<OwnServers> live_own_servers(std::shared_ptr<store::Store> store);

struct AiServiceRecord {
    std::string provider_id;
    std::string name;
    std::string protocol;
    std::optional<std::string> base_url;
    std::string model;
};

// The user's AI services as saved.
class AiServiceRecords {
  public:
    virtual ~AiServiceRecords() = default;
    virtual bool store_available() = 0;
    // Stores the list with the built-in service the first time.
    virtual void ensure_migrated() = 0;
    virtual std::vector<AiServiceRecord> records() = 0;
    // The active id when a record has it.
    virtual std::optional<std::string> active_id() = 0;
    virtual bool has_key(const std::string& provider_id) = 0;
    // The connection test of a saved service with its stored key: the outcome object, or (code, message)
    // when the test could not run.
    virtual base::Result<nlohmann::json, std::pair<std::string, std::string>> test(
        const AiServiceRecord& record) = 0;
};

}  // namespace tolm::services
