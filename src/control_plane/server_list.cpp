/*
 * Turns control plane JSON into checked records for servers, events, the wallet and top-ups, and
 * turns those records back into JSON for the page. Reading has two stages: the json_read overloads
 * settle shape and absent fields, then the validate and parse functions judge values and fill in
 * what is derived. parse_server_list joins them for a list: it reads an entry, validates it,
 * remembers its failure and only then moves it into the result. One bad entry costs only itself
 * and marks the list incomplete, while a bad wallet or top-up reply is refused whole. The last
 * failures are the only state kept between calls, in a map behind a mutex.
 */
#include "src/control_plane/server_list.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/store/db.hpp"

namespace tolm::control_plane::servers {

using nlohmann::json;

namespace {

// Counters the control plane may send in any shape: a negative or unreadable value counts as 0, a fraction is
// cut toward zero, a value past the type's end saturates.
base::JsonStatus lenient_bytes(const base::JsonNode& node, std::uint64_t& out) {
    // Zero comes first, so the kinds not handled below (a negative integer, a string, null) need
    // no branch of their own.
    out = 0;
    if (node.kind() == base::JsonNode::Kind::Unsigned) {
        out = node.as_u64();
    } else if (node.kind() == base::JsonNode::Kind::Float) {
        // 1536.9 becomes 1536 and -0.5 becomes 0. The limit literal rounds to 2^64 as a double, so
        // the comparison catches just the values whose cast would be undefined; NaN fails both
        // comparisons and stays 0.
        const double d = std::trunc(node.as_double());
        if (d >= 18446744073709551615.0)
            out = std::numeric_limits<std::uint64_t>::max();
        else if (d > 0)
            out = static_cast<std::uint64_t>(d);
    }
    // Success whatever came in: an odd counter must not cost the user the whole server record.
    return {};
}

bool is_rfc3339(const std::string& text) {
    return parse_iso_ms(text).has_value();
}

// Guards the map below. failures() hands out a bare reference and takes no lock itself, so a
// caller must hold this mutex for as long as it uses the map or an iterator into it.
std::mutex g_failures_mu;
std::map<std::string, MyServerFailure>& failures() {
    static std::map<std::string, MyServerFailure> map;
    return map;
}

// Absent becomes null and the key stays in the object; put_present is the counterpart that leaves
// the key out.
json optional_value(const auto& value) {
    return value ? json(*value) : json();
}

// Sets `key` only when the value is there.
void put_present(json& object, const char* key, const auto& value) {
    if (value)
        object[key] = *value;
}

}  // namespace

// `stage` may be missing here; remember_server_failure puts the server's state in its place in the
// copy it keeps.
base::JsonStatus json_read(const base::JsonNode& node, MyServerFailure& f) {
    return base::JsonRecord("MyServerFailure")
        .defaulted("stage", f.stage)
        .required("code", f.code)
        .required("message", f.message)
        .required("retryable", f.retryable)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, MyServer& s) {
    // Wraps lenient_bytes as a field reader bound to one counter of `s`, which must outlive the
    // read below.
    auto bytes = [](std::uint64_t& out) {
        return [&out](const base::JsonNode& n) { return lenient_bytes(n, out); };
    };
    // The fields after billing_state have a value for absence, so the array form may stop after it.
    auto absent_or = [](auto& out) {
        // The reset runs while the record is being described, before anything is read, so a field
        // the reply lacks ends up empty and does not keep what `s` held before.
        out.reset();
        return [&out](const base::JsonNode& n) { return json_read(n, out); };
    };
    // The order of these calls is the order of the array form and matches the struct. Moving or
    // inserting a field in the middle shifts the meaning of the later positions in an array reply.
    return base::JsonRecord("MyServer")
        .required("server_id", s.server_id)
        .required("name", s.name)
        .required("region", s.region)
        .required("plan", s.plan)
        .required("state", s.state)
        .required("created_at", s.created_at)
        .optional("ready_at", s.ready_at)
        .optional("installing_at", s.installing_at)
        .optional("verifying_at", s.verifying_at)
        .optional("singbox_version", s.singbox_version)
        .optional("ip", s.ip)
        .optional("port", s.port)
        .optional("node_id", s.node_id)
        .optional("local_node_id", s.local_node_id)
        .required("hourly_usd", s.hourly_usd)
        .required("monthly_usd", s.monthly_usd)
        .required("daily_price_cents", s.daily_price_cents)
        .required("transfer_gib", s.transfer_gib)
        .defaulted("traffic_used_bytes", bytes(s.traffic_used_bytes))
        .defaulted("traffic_limit_bytes", bytes(s.traffic_limit_bytes))
        .defaulted("traffic_reset_at",
                   [&](const base::JsonNode& n) -> base::JsonStatus {
                       // A value of another type becomes "" and does not fail the read.
                       s.traffic_reset_at = n.is_string() ? n.as_string() : std::string();
                       return {};
                   })
        .defaulted("traffic_state",
                   [&](const base::JsonNode& n) -> base::JsonStatus {
                       // Only the exact string "unpaid" counts as unpaid; null, another type or an
                       // unknown word reads as "ok".
                       s.traffic_state = n.is_string() && n.as_string() == "unpaid" ? "unpaid" : "ok";
                       return {};
                   })
        .defaulted("provider_gone", s.provider_gone)
        .defaulted("charged_cents", s.charged_cents)
        .defaulted("refunded_cents", s.refunded_cents)
        .optional("paid_until", s.paid_until)
        .required("billing_state", s.billing_state)
        .defaulted("charge_mode",
                   [&](const base::JsonNode& n) -> base::JsonStatus {
                       // An explicit null means the default, just as a missing field does. Another
                       // wrong type still fails the read, and an unknown word passes here and is
                       // refused later by validate_server.
                       if (n.is_null()) {
                           s.charge_mode = default_charge_mode();
                           return {};
                       }
                       return json_read(n, s.charge_mode);
                   })
        .defaulted("grace_ends_at", absent_or(s.grace_ends_at))
        .defaulted("failure", absent_or(s.failure))
        .read(node);
}

// Only `at` and `code` must be there; to_json leaves out those of the other four that are absent.
base::JsonStatus json_read(const base::JsonNode& node, MyServerEvent& e) {
    return base::JsonRecord("MyServerEvent")
        .required("at", e.at)
        .required("code", e.code)
        .optional("count", e.count)
        .optional("version", e.version)
        .optional("amount_cents", e.amount_cents)
        .optional("reason", e.reason)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, MyServerEvents& e) {
    return base::JsonRecord("MyServerEvents")
        .required("events", e.events)
        .required("has_more", e.has_more)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, MyServerWallet& w) {
    auto absent_or = [](auto& out) {
        // Emptied before the read, so a reused wallet does not keep a limit or referral value that
        // the new reply omits.
        out.reset();
        return [&out](const base::JsonNode& n) { return json_read(n, out); };
    };
    // The balance is the one field a reply must have. `updated_at` is accepted, but parse_wallet
    // overwrites it.
    return base::JsonRecord("MyServerWallet")
        .required("balance_cents", w.balance_cents)
        .defaulted("currency", w.currency)
        .defaulted("denominations_cents", w.denominations_cents)
        .defaulted("min_topup_cents", absent_or(w.min_topup_cents))
        .defaulted("max_topup_cents", absent_or(w.max_topup_cents))
        .defaulted("daily_cents", absent_or(w.daily_cents))
        .defaulted("remaining_days", absent_or(w.remaining_days))
        .defaulted("referral_code", absent_or(w.referral_code))
        .defaulted("referral_used", absent_or(w.referral_used))
        .defaulted("updated_at", w.updated_at)
        .read(node);
}

// Nothing is required at this stage, so that parse_topup can answer a missing topup_id with its
// own message and fall back to the requested amount.
base::JsonStatus json_read(const base::JsonNode& node, RawTopup& t) {
    auto absent_or = [](auto& out) {
        out.reset();
        return [&out](const base::JsonNode& n) { return json_read(n, out); };
    };
    return base::JsonRecord("RawTopup")
        .defaulted("topup_id", absent_or(t.topup_id))
        .defaulted("checkout_url", absent_or(t.checkout_url))
        .defaulted("denomination_cents", absent_or(t.denomination_cents))
        .read(node);
}

// Used by parse_wallet for a blank currency. The initialiser of MyServerWallet::currency repeats
// the value, and the two must agree.
std::string default_currency() {
    return "USD";
}

// Stands in for a null charge_mode. It must equal the initialiser in MyServer, which covers the
// missing field, and be among the modes validate_server allows.
std::string default_charge_mode() {
    return "upfront";
}

// The same word as the initialiser of MyServer::traffic_state and the fallback in its reader; a
// change has to reach all three.
std::string default_traffic_state() {
    return "ok";
}

// The reason for a failed read is dropped here; parse_server_list only counts such entries.
std::optional<MyServer> read_server(const json& value) {
    auto read = base::json_from_value<MyServer>(value);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

std::optional<MyServerEvents> read_events(const json& value) {
    auto read = base::json_from_value<MyServerEvents>(value);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

std::optional<std::int64_t> parse_iso_ms(std::string_view text) {
    return base::parse_rfc3339(text);
}

CpResult<void> validate_state(std::string_view value, std::initializer_list<std::string_view> allowed,
                              std::string_view label) {
    // The comparison is exact, so "Active" or "active " does not match "active".
    for (auto a : allowed)
        if (value == a)
            return {};
    // With label "计费" and value "foo" the message reads "计费状态不合法：foo".
    return base::err(CpError::invalid_response(fmt::format("{}状态不合法：{}", label, value)));
}

CpResult<void> validate_server_state(std::string_view state, std::string_view label) {
    // A closed list: a server in a state not named here fails validation, so parse_server_list
    // skips it and the list counts as incomplete. A new state has to be added here first.
    return validate_state(state,
                          {"creating", "booting", "installing", "verifying", "healthy", "active", "error",
                           "destroying", "destroyed", "gone"},
                          label);
}

// The record is changed only by the last step, so a refused server is left as it was read.
CpResult<void> validate_server(MyServer& s) {
    auto bad = [](std::string message) { return base::err(CpError::invalid_response(std::move(message))); };
    // Trimming serves the test alone: an id of blanks is refused, but an accepted id keeps any
    // spaces around it.
    if (base::utf8::trim(s.server_id).empty())
        return bad("服务器缺少 server_id");
    if (auto state = validate_server_state(s.state, "服务器"); !state)
        return state;
    if (!is_rfc3339(s.created_at))
        return bad("服务器 created_at 不是 ISO 8601");
    // Must come before the sign check, because NaN < 0 is false and NaN would pass there.
    if (!std::isfinite(s.hourly_usd) || !std::isfinite(s.monthly_usd))
        return bad("服务器价格不是有限数值");
    if (s.hourly_usd < 0 || s.monthly_usd < 0)
        return bad("服务器价格不能为负");
    if (s.daily_price_cents < 0)
        return bad("服务器日价不能为负");
    if (s.transfer_gib < 0)
        return bad("服务器流量额度不能为负");
    std::optional<std::int64_t> paid_ms;
    // Only a "pending" server may lack paid_until. This runs before billing_state itself is
    // checked, so an unknown billing state without paid_until is answered with this message.
    if (!s.paid_until && s.billing_state != "pending")
        return bad("服务器 paid_until 为空但不在 pending");
    if (s.paid_until) {
        paid_ms = parse_iso_ms(*s.paid_until);
        if (!paid_ms)
            return bad("服务器 paid_until 不是 ISO 8601");
    }
    if (auto billing = validate_state(s.billing_state, {"active", "past_due", "expired", "pending"}, "计费");
        !billing)
        return billing;
    if (auto mode = validate_state(s.charge_mode, {"upfront", "at_ready"}, "扣费口径"); !mode)
        return mode;
    // The 0 is only a filler: without paid_until, normalize_grace returns before it looks at the
    // time.
    normalize_grace(s, paid_ms.has_value(), paid_ms.value_or(0));
    return {};
}

void normalize_grace(MyServer& s, bool has_paid_until, std::int64_t paid_until_ms) {
    // The grace period follows the money, not the machine: a paid server has none whatever its state.
    if (s.billing_state == "active" || !has_paid_until) {
        // Clears a grace end the reply did send, so a paid server does not show one.
        s.grace_ends_at.reset();
        return;
    }
    // A readable time from the reply is kept exactly as written; an unreadable one falls through
    // and is replaced.
    if (s.grace_ends_at && is_rfc3339(*s.grace_ends_at))
        return;
    // Seven days are added, so 1'700'000'000'000 gives 1'700'604'800'000. The test subtracts from
    // the maximum because the sum itself could overflow, which is undefined for signed integers; a
    // time too late for the addition saturates.
    const std::int64_t grace = paid_until_ms > std::numeric_limits<std::int64_t>::max() - kGracePeriodMs
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : paid_until_ms + kGracePeriodMs;
    // Written as the mirror writes it, so that a date near the calendar's end reads the same in both.
    s.grace_ends_at = store::iso_from_ms(grace);
}

CpResult<std::string> id_segment(std::string_view id, std::string_view message, std::string_view reason) {
    auto segment = base::encode_path_segment(id);
    // Refusal is decided here, so callers must build their path from the returned segment and not
    // from the raw id.
    if (!segment)
        return base::err(
            CpError::make("INVALID_ARGUMENT", std::string(message), false, json{{"reason", reason}}));
    return std::move(*segment);
}

void remember_server_failure(const MyServer& server) {
    std::lock_guard lock(g_failures_mu);
    // A server that comes back without a failure clears its old entry, so a recovered server stops
    // reporting the last error. A server that is no longer listed is not touched.
    if (!server.failure) {
        failures().erase(server.server_id);
        return;
    }
    // Works on a copy: a blank stage becomes the server's state, for instance "installing", in the
    // remembered failure only, while the record in the list keeps the stage as sent.
    MyServerFailure f = *server.failure;
    if (base::utf8::trim(f.stage).empty())
        f.stage = server.state;
    failures()[server.server_id] = std::move(f);
}

// Answers a copy made under the lock, so the caller may keep it while another thread replaces the
// entry.
std::optional<MyServerFailure> server_failure(const std::string& server_id) {
    std::lock_guard lock(g_failures_mu);
    const auto it = failures().find(server_id);
    return it == failures().end() ? std::nullopt : std::optional(it->second);
}

CpResult<ServerList> parse_server_list(const json& value) {
    // For a value that is not an object `servers` is just a placeholder; the next test checks
    // is_object() first, so it is not dereferenced.
    const auto servers = value.is_object() ? value.find("servers") : value.end();
    if (!value.is_object() || servers == value.end() || !servers->is_array())
        return base::err(CpError::invalid_response("服务器列表响应缺少 servers"));
    ServerList list;
    list.servers.reserve(servers->size());
    std::size_t skipped = 0;
    for (const json& entry : *servers) {
        auto server = read_server(entry);
        // The read result is tested first because validate_server needs a record. Validation also
        // sets the grace end, so it must run before the server is stored; its message is dropped
        // and only the count is kept.
        if (!server || !validate_server(*server)) {
            ++skipped;
            continue;
        }
        // Has to precede the move below, which takes the id and the failure out of `server`.
        remember_server_failure(*server);
        list.servers.push_back(std::move(*server));
    }
    if (skipped > 0) {
        // Of three entries with one unreadable, two are returned and `complete` is false, which
        // tells the caller that a server missing from this list may still exist. An empty array
        // skips nothing and stays complete.
        base::log::warn(kTarget, "服务器列表有 {} 条无法解析，已跳过；这份快照不完整，不做镜像收敛", skipped);
        list.complete = false;
    }
    // The pool is optional: if it is missing or not an object, the list is still accepted.
    if (const auto pool = value.find("traffic_pool"); pool != value.end() && pool->is_object()) {
        // Stricter than lenient_bytes: a fraction, a string or a negative number counts as absent,
        // not as a number.
        auto counter = [&](const char* key) -> std::optional<std::uint64_t> {
            const auto it = pool->find(key);
            if (it == pool->end() || !it->is_number_integer())
                return std::nullopt;
            // Unsigned values are taken first, since one above the signed maximum would not
            // survive the int64 read below.
            if (it->is_number_unsigned())
                return it->get<std::uint64_t>();
            const auto v = it->get<std::int64_t>();
            return v < 0 ? std::nullopt : std::optional<std::uint64_t>(v);
        };
        const auto used = counter("used_bytes");
        const auto limit = counter("limit_bytes");
        // One usable counter is enough and the other becomes 0: used_bytes 5 alone gives {5, 0}.
        // With neither there is no pool at all, so the page does not get a made-up 0 of 0.
        if (used || limit)
            list.traffic_pool = TrafficPool{used.value_or(0), limit.value_or(0)};
    }
    return list;
}

CpResult<MyServerWallet> parse_wallet(const json& value) {
    auto read = base::json_from_value<MyServerWallet>(value);
    if (!read)
        return base::err(CpError::invalid_response("钱包响应格式不正确"));
    MyServerWallet& w = *read;
    if (w.balance_cents < 0)
        return base::err(CpError::invalid_response("钱包余额不能为负"));
    // One amount below 1 refuses the whole wallet; an empty list passes.
    for (auto d : w.denominations_cents)
        if (d < 1)
            return base::err(CpError::invalid_response("充值面额必须是正整数分"));
    if (w.min_topup_cents && w.max_topup_cents) {
        // The range holds only as a pair with a minimum of at least 100 cents: 500 to 20000
        // passes, 500 to 400 and 50 to 1000 are refused. If just one end is sent, both are cleared
        // below and the wallet is still accepted.
        if (*w.min_topup_cents < 100 || *w.max_topup_cents < *w.min_topup_cents)
            return base::err(CpError::invalid_response("充值范围不合法"));
    } else {
        w.min_topup_cents.reset();
        w.max_topup_cents.reset();
    }
    if ((w.daily_cents && *w.daily_cents < 0) || (w.remaining_days && *w.remaining_days < 0))
        return base::err(CpError::invalid_response("钱包剩余天数不合法"));
    if (base::utf8::trim(w.currency).empty())
        w.currency = default_currency();
    // The local clock at the time of the read replaces whatever the reply carried.
    w.updated_at = base::format_rfc3339_ms(base::now_ms());
    // `w` is a reference into `read`, so without the move the wallet would be copied.
    return std::move(w);
}

CpResult<MyServerTopup> parse_topup(const json& value, std::int64_t requested_cents) {
    auto read = base::json_from_value<RawTopup>(value);
    if (!read)
        return base::err(CpError::invalid_response("充值响应格式不正确"));
    if (!read->topup_id || base::utf8::trim(*read->topup_id).empty())
        return base::err(CpError::invalid_response("充值响应缺少 topup_id"));
    // The reply's amount wins over the request: asked 1000 and answered 2000 gives 2000. An
    // answered 0 is refused below and not replaced by 1000, since the fallback is only for an
    // absent amount.
    const std::int64_t amount = read->denomination_cents.value_or(requested_cents);
    if (amount < 1)
        return base::err(CpError::invalid_response("充值面额不合法"));
    MyServerTopup topup{std::move(*read->topup_id), std::nullopt, amount};
    // A blank link is treated as none, so the page gets null and not an empty address to open.
    if (read->checkout_url && !base::utf8::trim(*read->checkout_url).empty())
        topup.checkout_url = std::move(read->checkout_url);
    return topup;
}

json to_json(const MyServerFailure& f) {
    return json{{"code", f.code}, {"message", f.message}, {"retryable", f.retryable}, {"stage", f.stage}};
}

json to_json(const MyServer& s) {
    // Absent optionals are written as null, so the set of keys is the same for each server. The
    // failure is written as the reply gave it, without the stage that remember_server_failure
    // fills in.
    return json{{"server_id", s.server_id},
                {"name", s.name},
                {"region", s.region},
                {"plan", s.plan},
                {"state", s.state},
                {"created_at", s.created_at},
                {"ready_at", optional_value(s.ready_at)},
                {"installing_at", optional_value(s.installing_at)},
                {"verifying_at", optional_value(s.verifying_at)},
                {"singbox_version", optional_value(s.singbox_version)},
                {"ip", optional_value(s.ip)},
                {"port", optional_value(s.port)},
                {"node_id", optional_value(s.node_id)},
                {"local_node_id", optional_value(s.local_node_id)},
                {"hourly_usd", s.hourly_usd},
                {"monthly_usd", s.monthly_usd},
                {"daily_price_cents", s.daily_price_cents},
                {"transfer_gib", s.transfer_gib},
                {"traffic_used_bytes", s.traffic_used_bytes},
                {"traffic_limit_bytes", s.traffic_limit_bytes},
                {"traffic_reset_at", s.traffic_reset_at},
                {"traffic_state", s.traffic_state},
                {"provider_gone", s.provider_gone},
                {"charged_cents", s.charged_cents},
                {"refunded_cents", s.refunded_cents},
                {"paid_until", optional_value(s.paid_until)},
                {"billing_state", s.billing_state},
                {"charge_mode", s.charge_mode},
                {"grace_ends_at", optional_value(s.grace_ends_at)},
                {"failure", s.failure ? to_json(*s.failure) : json()}};
}

json to_json(const TrafficPool& pool) {
    return json{{"used_bytes", pool.used_bytes}, {"limit_bytes", pool.limit_bytes}};
}

json to_json(const ServerList& list) {
    // Starts as an array so that an empty list is written as [] and not as null.
    json servers = json::array();
    for (const auto& s : list.servers)
        servers.push_back(to_json(s));
    // A single pair whose first half is a string still makes an object in nlohmann's brace form,
    // not an array.
    json out{{"servers", std::move(servers)}};
    if (list.traffic_pool)
        out["traffic_pool"] = to_json(*list.traffic_pool);
    return out;
}

json to_json(const ServerSyncData& data) {
    json servers = json::array();
    for (const auto& s : data.servers)
        servers.push_back(to_json(s));
    // Both flags are written even when false, so a reader can tell a port change from a password
    // change without testing for keys.
    json changed = json::array();
    for (const auto& c : data.changed)
        changed.push_back(json{{"server_id", c.server_id},
                               {"node_id", c.node_id},
                               {"name", c.name},
                               {"port_changed", c.port_changed},
                               {"password_changed", c.password_changed}});
    json failed = json::array();
    for (const auto& f : data.failed)
        failed.push_back(json{{"server_id", f.server_id}, {"code", f.code}});
    return json{
        {"servers", std::move(servers)}, {"changed", std::move(changed)}, {"failed", std::move(failed)}};
}

json to_json(const MyServerEvents& events) {
    json list = json::array();
    for (const auto& e : events.events) {
        json item{{"at", e.at}, {"code", e.code}};
        // Which of these keys appear depends on the event, so a reader must test for each one.
        put_present(item, "count", e.count);
        put_present(item, "version", e.version);
        put_present(item, "amount_cents", e.amount_cents);
        put_present(item, "reason", e.reason);
        list.push_back(std::move(item));
    }
    return json{{"events", std::move(list)}, {"has_more", events.has_more}};
}

json to_json(const MyServerWallet& w) {
    json out{{"balance_cents", w.balance_cents},
             {"currency", w.currency},
             {"denominations_cents", w.denominations_cents},
             {"updated_at", w.updated_at}};
    // After parse_wallet the two limits are either both present or both left out.
    put_present(out, "min_topup_cents", w.min_topup_cents);
    put_present(out, "max_topup_cents", w.max_topup_cents);
    put_present(out, "daily_cents", w.daily_cents);
    put_present(out, "remaining_days", w.remaining_days);
    put_present(out, "referral_code", w.referral_code);
    put_present(out, "referral_used", w.referral_used);
    return out;
}

json to_json(const MyServerTopup& t) {
    // Unlike the wallet's optional members, a missing checkout_url stays in the object as null.
    return json{{"topup_id", t.topup_id},
                {"checkout_url", optional_value(t.checkout_url)},
                {"denomination_cents", t.denomination_cents}};
}

}  // namespace tolm::control_plane::servers
