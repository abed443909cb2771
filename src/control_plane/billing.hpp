// The billing ledger of the user's wallet over the recent days, as the control plane serves it: the balance,
// the window, the totals and the entries, checked as a whole except that an entry that cannot be read is
// dropped on its own (counted in one warning) so that one bad row hides nothing else. Nothing is kept.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/control_plane/client.hpp"

namespace tolm::control_plane::billing {

inline constexpr const char* kTarget = "tolm_lib::control_plane::billing";

struct BillingLedgerServer {
    std::string id;
    std::string name;
    std::string plan;
    std::string region;
};

struct BillingLedgerEntry {
    std::string id;
    std::string kind;
    std::int64_t amount_cents = 0;
    std::int64_t at = 0;  // the control plane's time, passed through
    std::optional<BillingLedgerServer> server;
    std::optional<std::string> note;
    std::optional<std::string> role;
};

struct BillingLedgerTotals {
    std::int64_t topup_cents = 0;
    std::int64_t charge_cents = 0;
    std::optional<std::int64_t> bonus_cents;
};

struct BillingLedger {
    std::int64_t balance_cents = 0;
    std::string currency;          // never blank: "USD" in place of an absent or blank one
    std::int64_t window_days = 0;  // 1 to 30
    bool truncated = false;
    BillingLedgerTotals totals;
    std::vector<BillingLedgerEntry> entries;  // the readable ones, in the reply's order
};

// Reads and checks the reply; the first refusal is the answer.
CpResult<BillingLedger> parse_ledger(const nlohmann::json& value);

// GET "/v1/billing/ledger", with "?days=" and the value when given (not checked here: the control plane
// says which window it answered).
CpResult<BillingLedger> ledger(std::optional<std::int64_t> days);

// Keys sorted; an absent server or note is null, an absent role or bonus left out.
nlohmann::json to_json(const BillingLedger& ledger);

}  // namespace tolm::control_plane::billing
