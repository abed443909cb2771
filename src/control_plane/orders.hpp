// An order for a new own server as the application keeps it and shows it: its state, what was ordered, the
// server made for it and its failure. The order commands fill it from the control plane's replies.
#pragma once

#include <optional>
#include <string>

namespace tolm::control_plane::servers {

struct MyServerOrderFailure {
    std::string code;
    std::string message;
    bool retryable = false;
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
};

}  // namespace tolm::control_plane::servers
