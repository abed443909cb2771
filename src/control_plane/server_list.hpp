// The records of the user's own servers as the control plane sends them and as the page receives them: the
// server with its checks and its last failure (remembered per server for the process), the server list, the
// results of a full sync, a server's event list, the wallet and the top-up answer. Readers take the reply's
// JSON value and answer a checked record or the CpError the caller answers; writers give JSON values whose
// keys are sorted.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/control_plane/client.hpp"

namespace tolm::control_plane::servers {

inline constexpr const char* kTarget = "tolm_lib::control_plane::servers";
inline constexpr std::int64_t kGracePeriodMs = 604'800'000;

struct MyServerFailure {
    std::string stage;
    std::string code;
    std::string message;
    bool retryable = false;

    friend bool operator==(const MyServerFailure&, const MyServerFailure&) = default;
};

// One own server, fields in the order of its array form.
struct MyServer {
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
    std::optional<std::string> node_id;        // the control plane's node id
    std::optional<std::string> local_node_id;  // the linked pool node, filled whenever the store is open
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

    friend bool operator==(const MyServer&, const MyServer&) = default;
};

struct TrafficPool {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;

    friend bool operator==(const TrafficPool&, const TrafficPool&) = default;
};

struct ServerList {
    std::vector<MyServer> servers;
    std::optional<TrafficPool> traffic_pool;
    bool complete = true;  // every listed entry was read and passed the check; never written
};

// A server whose pool node a sync changed.
struct ServerSyncChanged {
    std::string server_id;
    std::string node_id;
    std::string name;
    bool port_changed = false;
    bool password_changed = false;
};

// A server whose credential a sync could not refresh.
struct ServerSyncFailure {
    std::string server_id;
    std::string code;
};

struct ServerSyncData {
    std::vector<MyServer> servers;
    std::vector<ServerSyncChanged> changed;
    std::vector<ServerSyncFailure> failed;
};

struct MyServerEvent {
    std::int64_t at = 0;
    std::string code;
    std::optional<std::uint32_t> count;
    std::optional<std::string> version;
    std::optional<std::int64_t> amount_cents;
    std::optional<std::string> reason;
};

struct MyServerEvents {
    std::vector<MyServerEvent> events;
    bool has_more = false;
};

struct MyServerWallet {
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

// The top-up reply as read: every field optional.
struct RawTopup {
    std::optional<std::string> topup_id;
    std::optional<std::string> checkout_url;
    std::optional<std::int64_t> denomination_cents;
};

// A top-up as created.
struct MyServerTopup {
    std::string topup_id;
    std::optional<std::string> checkout_url;
    std::int64_t denomination_cents = 0;
};

// ---- defaults

std::string default_currency();
std::string default_charge_mode();
std::string default_traffic_state();

// ---- readers

// A JSON object (or an array of the fields in order) as a server; nothing when it cannot be read.
std::optional<MyServer> read_server(const nlohmann::json& value);
std::optional<MyServerEvents> read_events(const nlohmann::json& value);

// UTC milliseconds of an RFC 3339 time with its offset; nothing for anything else (a date alone included).
std::optional<std::int64_t> parse_iso_ms(std::string_view text);

// "{label}状态不合法：{value}" unless `value` is one of `allowed`.
CpResult<void> validate_state(std::string_view value, std::initializer_list<std::string_view> allowed,
                              std::string_view label);
// The server states, and the check of a state against them.
CpResult<void> validate_server_state(std::string_view state, std::string_view label);
// The checks every accepted server passes, the first failure answered; then its grace end is set.
CpResult<void> validate_server(MyServer& server);
// A grace end for a server in arrears that has paid_until: the reply's when it is a time, else paid_until
// plus seven days; none for a paid server or one without paid_until.
void normalize_grace(MyServer& server, bool has_paid_until, std::int64_t paid_until_ms);

// "servers" must be an array; entries that cannot be read or fail the check are skipped with one warning,
// and the list is then incomplete. Accepted servers have their failure remembered.
CpResult<ServerList> parse_server_list(const nlohmann::json& value);

// The wallet reply checked and completed (currency, the time of the read).
CpResult<MyServerWallet> parse_wallet(const nlohmann::json& value);
// The top-up reply, its amount the reply's or else the one asked for.
CpResult<MyServerTopup> parse_topup(const nlohmann::json& value, std::int64_t requested_cents);

// `id` (a server or order id from the page) as one percent-encoded path segment; "", "." and ".." would name
// another resource and are refused with "INVALID_ARGUMENT", `message` and `reason`, before anything is sent.
CpResult<std::string> id_segment(std::string_view id, std::string_view message, std::string_view reason);

// ---- the last failure of each server, for the life of the process

void remember_server_failure(const MyServer& server);
std::optional<MyServerFailure> server_failure(const std::string& server_id);

// ---- writers (keys sorted)

nlohmann::json to_json(const MyServerFailure& failure);
// All thirty keys, absent values as null.
nlohmann::json to_json(const MyServer& server);
nlohmann::json to_json(const TrafficPool& pool);
// "servers" and, when there is one, "traffic_pool".
nlohmann::json to_json(const ServerList& list);
nlohmann::json to_json(const ServerSyncData& data);
// Absent optional members of an event are left out.
nlohmann::json to_json(const MyServerEvents& events);
// Absent optional members are left out.
nlohmann::json to_json(const MyServerWallet& wallet);
nlohmann::json to_json(const MyServerTopup& topup);

}  // namespace tolm::control_plane::servers
