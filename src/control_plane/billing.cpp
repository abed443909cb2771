/*
 * Fetches the billing ledger from the control plane, checks it and turns it back into JSON. ledger
 * sends one GET and hands the reply to parse_ledger, which reads it in two passes: first the outer
 * record into RawLedger, with the entries left as unread nodes, then each node by itself. A fault
 * in the outer record refuses the whole reply, while a fault in an entry costs that entry alone.
 * to_json works on the checked result and has no failure path. The functions share no state, so
 * calls do not depend on each other.
 */
#include "src/control_plane/billing.hpp"

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/server_list.hpp"

namespace tolm::control_plane::billing {

using nlohmann::json;

namespace {

// The reply before its checks: the entries kept as values, each read on its own afterwards.
struct RawLedger {
    std::int64_t balance_cents = 0;
    std::optional<std::string> currency;
    std::int64_t window_days = 0;
    bool truncated = false;
    BillingLedgerTotals totals;
    std::vector<base::JsonNode> entries;
};

// Clears the target at once, not when the field is read, so a key missing from the JSON leaves an
// empty optional even if the target held a value before. The returned reader refers to the target,
// which must outlive the read.
auto ledger_field(auto& out) {
    out.reset();
    return [&out](const base::JsonNode& n) { return json_read(n, out); };
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, BillingLedgerServer& s) {
    return base::JsonRecord("BillingLedgerServer")
        .required("id", s.id)
        .required("name", s.name)
        .required("plan", s.plan)
        .required("region", s.region)
        .read(node);
}

// A missing server, note or role does not cost the entry, but a missing id, kind, amount or time
// does. The sign of amount_cents is not restricted.
base::JsonStatus json_read(const base::JsonNode& node, BillingLedgerEntry& e) {
    return base::JsonRecord("BillingLedgerEntry")
        .required("id", e.id)
        .required("kind", e.kind)
        .required("amount_cents", e.amount_cents)
        .required("at", e.at)
        .defaulted("server", ledger_field(e.server))
        .defaulted("note", ledger_field(e.note))
        .defaulted("role", ledger_field(e.role))
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, BillingLedgerTotals& t) {
    return base::JsonRecord("BillingLedgerTotals")
        .required("topup_cents", t.topup_cents)
        .required("charge_cents", t.charge_cents)
        .defaulted("bonus_cents", ledger_field(t.bonus_cents))
        .read(node);
}

namespace {

// Stays in the unnamed namespace beside RawLedger, since argument-dependent lookup searches the
// namespace of the type being read.
base::JsonStatus json_read(const base::JsonNode& node, RawLedger& l) {
    return base::JsonRecord("RawLedger")
        .required("balance_cents", l.balance_cents)
        .defaulted("currency", ledger_field(l.currency))
        .required("window_days", l.window_days)
        .defaulted("truncated", l.truncated)
        .required("totals", l.totals)
        .defaulted("entries", l.entries)
        .read(node);
}

}  // namespace

// The shape is checked first, then the balance, the window and the totals, so a reply with several
// faults reports the first in that order. A window of 1 or 30 days passes; 0 or 31 is refused.
CpResult<BillingLedger> parse_ledger(const json& value) {
    auto read = base::json_from_value<RawLedger>(value);
    if (!read)
        return base::err(CpError::invalid_response("账单响应格式不正确"));
    RawLedger& raw = *read;
    if (raw.balance_cents < 0)
        return base::err(CpError::invalid_response("账单余额不能为负"));
    if (raw.window_days < 1 || raw.window_days > 30)
        return base::err(CpError::invalid_response("账单窗口天数不合法"));
    if (raw.totals.topup_cents < 0 || raw.totals.charge_cents < 0)
        return base::err(CpError::invalid_response("账单合计不能为负"));
    BillingLedger out;
    // Room for the full count, dropped entries included, so the vector does not grow during the
    // loop.
    out.entries.reserve(raw.entries.size());
    std::size_t dropped = 0;
    for (const auto& node : raw.entries) {
        auto entry = base::json_from_node<BillingLedgerEntry>(node);
        if (entry)
            out.entries.push_back(std::move(*entry));
        else
            ++dropped;
    }
    if (dropped > 0)
        base::log::warn(kTarget, "[billing] 账单有 {} 条流水形状不对，已跳过，其余照常返回", dropped);
    out.balance_cents = raw.balance_cents;
    // A currency of "  " is replaced by the default like an absent one. Trimming serves the test
    // alone: " EUR " would be kept with its spaces. The presence check must come first, as it
    // guards the dereference.
    out.currency = raw.currency && !base::utf8::trim(*raw.currency).empty() ? std::move(*raw.currency)
                                                                            : servers::default_currency();
    out.window_days = raw.window_days;
    out.truncated = raw.truncated;
    out.totals = raw.totals;
    return out;
}

// A value of 7 asks for "?days=7"; without one the query is left off. A client or request error is
// passed on unchanged, and whatever was asked for, the window in the reply must still be within 1
// to 30.
CpResult<BillingLedger> ledger(std::optional<std::int64_t> days) {
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    const std::string path =
        days ? fmt::format("/v1/billing/ledger?days={}", *days) : std::string("/v1/billing/ledger");
    auto reply = client->get(path);
    if (!reply)
        return base::err(std::move(reply.error()));
    return parse_ledger(*reply);
}

json to_json(const BillingLedger& l) {
    // Starts as an explicit array so that a ledger without entries gives [] and not null.
    json entries = json::array();
    for (const auto& e : l.entries) {
        // json() is null and gives both branches of each conditional the same type.
        json entry{{"id", e.id},
                   {"kind", e.kind},
                   {"amount_cents", e.amount_cents},
                   {"at", e.at},
                   {"server", e.server ? json{{"id", e.server->id},
                                              {"name", e.server->name},
                                              {"plan", e.server->plan},
                                              {"region", e.server->region}}
                                       : json()},
                   {"note", e.note ? json(*e.note) : json()}};
        if (e.role)
            entry["role"] = *e.role;
        entries.push_back(std::move(entry));
    }
    json totals{{"topup_cents", l.totals.topup_cents}, {"charge_cents", l.totals.charge_cents}};
    if (l.totals.bonus_cents)
        totals["bonus_cents"] = *l.totals.bonus_cents;
    return json{{"balance_cents", l.balance_cents}, {"currency", l.currency},
                {"window_days", l.window_days},     {"truncated", l.truncated},
                {"totals", std::move(totals)},      {"entries", std::move(entries)}};
}

}  // namespace tolm::control_plane::billing
