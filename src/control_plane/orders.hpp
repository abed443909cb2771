// Orders for new own servers: the order object the control plane answers (every field optional), the order
// as the application keeps it and shows it, and the short memory of the newest 20 orders and 200 state steps
// that fills the gaps of later replies (in memory only, for the life of the process). Also the four order
// calls (create, checkout, cancel, get) and the random Idempotency-Key the application makes itself.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/control_plane/client.hpp"

namespace tolm::control_plane::servers {

struct MyServerOrderFailure {
    std::string code;
    std::string message;
    bool retryable = false;

    friend bool operator==(const MyServerOrderFailure&, const MyServerOrderFailure&) = default;
};

struct MyServerOrder {
    std::string order_id;
    std::string state;  // "pending_payment", "paid", "provisioning", "ready", "failed" or "cancelled"
    std::string region;
    std::string plan;
    double amount_usd = 0;
    std::string created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> server_id;
    std::optional<MyServerOrderFailure> failure;
    std::string charge_mode = "upfront";

    friend bool operator==(const MyServerOrder&, const MyServerOrder&) = default;
};

// The order object of a reply as read.
struct RawOrder {
    std::optional<std::string> order_id;
    std::optional<std::string> state;
    std::optional<std::string> region;
    std::optional<std::string> plan;
    std::optional<double> amount_usd;
    std::optional<std::string> created_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> server_id;
    std::optional<MyServerOrderFailure> failure;
    std::optional<std::string> charge_mode;
};

// One remembered state step of an order.
struct MyServerOrderEvent {
    std::string at;  // when the application saw the step (UTC, milliseconds, "Z")
    std::string state;
    std::optional<std::string> detail;  // the order's failure message at that step
};

inline constexpr std::size_t kRememberedOrders = 20;
inline constexpr std::size_t kRememberedOrderSteps = 200;

std::optional<RawOrder> read_raw_order(const nlohmann::json& value);

// The reply filled from the remembered order, then the hints; the state and charge mode checked. A merged
// order is remembered, with a step when its state is new. A failed merge remembers nothing.
CpResult<MyServerOrder> merge_order(RawOrder raw, const std::string& order_id,
                                    const std::optional<MyServerOrder>& remembered,
                                    const std::optional<std::string>& region_hint,
                                    const std::optional<std::string>& plan_hint);

std::optional<MyServerOrder> remembered_order(const std::string& order_id);
// The most recently merged order that produced this server.
std::optional<MyServerOrder> latest_order_for_server(const std::string& server_id);
// The order's remembered steps, newest first, at most 20.
std::vector<MyServerOrderEvent> recent_order_events(const std::string& order_id);

// A random version-4 UUID in lower case (36 characters), for requests the application keys itself.
std::string new_idempotency_key();

// POST "/v1/orders" with the page's key unchanged; a key with anything but visible ASCII is refused
// ("INVALID_ARGUMENT", reason "invalid_idempotency_key") before any request.
CpResult<MyServerOrder> create(const std::string& region, const std::string& plan,
                               const std::string& idempotency_key);
// POST ".../checkout" and ".../cancel" with a new key each call; GET the order. An order id that cannot be
// one path segment ("", ".", "..") is refused ("INVALID_ARGUMENT", reason "invalid_order_id") before any
// request. Create, checkout and cancel announce the order; get announces it only when its state is new.
CpResult<MyServerOrder> checkout(const std::string& order_id);
CpResult<MyServerOrder> cancel_order(const std::string& order_id);
CpResult<MyServerOrder> get_order(const std::string& order_id);

// ---- writers (keys sorted)

nlohmann::json to_json(const MyServerOrderFailure& failure);
// All ten keys, absent values as null.
nlohmann::json to_json(const MyServerOrder& order);
nlohmann::json to_json(const std::vector<MyServerOrderEvent>& events);

// Test-only: forgets every remembered order and step.
void forget_orders_for_testing();

}  // namespace tolm::control_plane::servers
