#include "src/control_plane/server_list.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane::servers {

using nlohmann::json;

namespace {

constexpr const char* kTarget = "tolm_lib::control_plane::servers";
constexpr std::int64_t kGraceMs = 604'800'000;

// Counters the control plane may send in any shape: a negative or unreadable value counts as 0, a fraction is
// cut toward zero, a value past the type's end saturates.
base::JsonStatus lenient_bytes(const base::JsonNode& node, std::uint64_t& out) {
    out = 0;
    if (node.kind() == base::JsonNode::Kind::Unsigned) {
        out = node.as_u64();
    } else if (node.kind() == base::JsonNode::Kind::Float) {
        const double d = std::trunc(node.as_double());
        if (d >= 18446744073709551615.0)
            out = std::numeric_limits<std::uint64_t>::max();
        else if (d > 0)
            out = static_cast<std::uint64_t>(d);
    }
    return {};
}

bool is_rfc3339(const std::string& text) {
    return base::parse_rfc3339(text).has_value();
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (value == a)
            return true;
    return false;
}

std::mutex g_failures_mu;
std::map<std::string, MyServerFailure>& failures() {
    static std::map<std::string, MyServerFailure> map;
    return map;
}

// The owned node whose source key is the server id; else the server's node id when such a node exists.
std::optional<std::string> linked_node_id(store::Conn& conn, const ServerRecord& server) {
    if (auto owned = store::configs::find_node_by_source_key(conn, "owned", server.server_id);
        owned && *owned)
        return (*owned)->id;
    if (server.node_id)
        if (auto node = store::configs::get_node(conn, *server.node_id); node && *node)
            return (*node)->id;
    return std::nullopt;
}

std::int64_t ms_or_zero(const std::optional<std::string>& text) {
    return text ? base::parse_rfc3339(*text).value_or(0) : 0;
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, MyServerFailure& f) {
    return base::JsonRecord("MyServerFailure")
        .defaulted("stage", f.stage)
        .required("code", f.code)
        .required("message", f.message)
        .required("retryable", f.retryable)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, ServerRecord& s) {
    auto bytes = [](std::uint64_t& out) {
        return [&out](const base::JsonNode& n) { return lenient_bytes(n, out); };
    };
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
                       s.traffic_reset_at = n.is_string() ? n.as_string() : std::string();
                       return {};
                   })
        .defaulted("traffic_state",
                   [&](const base::JsonNode& n) -> base::JsonStatus {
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
                       if (n.is_null()) {
                           s.charge_mode = "upfront";
                           return {};
                       }
                       return json_read(n, s.charge_mode);
                   })
        .optional("grace_ends_at", s.grace_ends_at)
        .optional("failure", s.failure)
        .read(node);
}

std::optional<ServerRecord> read_server(const json& value) {
    auto read = base::json_from_value<ServerRecord>(value);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

CpResult<void> validate_server(ServerRecord& s) {
    auto bad = [](std::string message) { return base::err(CpError::invalid_response(std::move(message))); };
    if (base::utf8::trim(s.server_id).empty())
        return bad("服务器缺少 server_id");
    if (!one_of(s.state, {"gone", "error", "active", "booting", "healthy", "creating", "verifying",
                          "destroyed", "installing", "destroying"}))
        return bad(fmt::format("{}状态不合法：{}", "服务器", s.state));
    if (!is_rfc3339(s.created_at))
        return bad("服务器 created_at 不是 ISO 8601");
    if (!std::isfinite(s.hourly_usd) || !std::isfinite(s.monthly_usd))
        return bad("服务器价格不是有限数值");
    if (s.hourly_usd < 0 || s.monthly_usd < 0)
        return bad("服务器价格不能为负");
    if (s.daily_price_cents < 0)
        return bad("服务器日价不能为负");
    if (s.transfer_gib < 0)
        return bad("服务器流量额度不能为负");
    if (!s.paid_until && s.billing_state != "pending")
        return bad("服务器 paid_until 为空但不在 pending");
    if (s.paid_until && !is_rfc3339(*s.paid_until))
        return bad("服务器 paid_until 不是 ISO 8601");
    if (!one_of(s.billing_state, {"active", "past_due", "expired", "pending"}))
        return bad(fmt::format("{}状态不合法：{}", "计费", s.billing_state));
    if (!one_of(s.charge_mode, {"upfront", "at_ready"}))
        return bad(fmt::format("{}状态不合法：{}", "扣费口径", s.charge_mode));
    if (s.state != "active" && s.paid_until) {
        if (!s.grace_ends_at || !is_rfc3339(*s.grace_ends_at)) {
            const std::int64_t paid = *base::parse_rfc3339(*s.paid_until);
            const std::int64_t grace = paid > std::numeric_limits<std::int64_t>::max() - kGraceMs
                                           ? std::numeric_limits<std::int64_t>::max()
                                           : paid + kGraceMs;
            s.grace_ends_at = base::format_rfc3339(grace);
        }
    } else {
        s.grace_ends_at.reset();
    }
    return {};
}

void remember_server_failure(const ServerRecord& server) {
    std::lock_guard lock(g_failures_mu);
    if (!server.failure) {
        failures().erase(server.server_id);
        return;
    }
    MyServerFailure f = *server.failure;
    if (base::utf8::trim(f.stage).empty())
        f.stage = server.state;
    failures()[server.server_id] = std::move(f);
}

std::optional<MyServerFailure> server_failure(const std::string& server_id) {
    std::lock_guard lock(g_failures_mu);
    const auto it = failures().find(server_id);
    return it == failures().end() ? std::nullopt : std::optional(it->second);
}

CpResult<ServerList> parse_server_list(const json& value) {
    const auto servers = value.is_object() ? value.find("servers") : value.end();
    if (!value.is_object() || servers == value.end() || !servers->is_array())
        return base::err(CpError::invalid_response("服务器列表响应缺少 servers"));
    ServerList list;
    std::size_t skipped = 0;
    for (const json& entry : *servers) {
        auto server = read_server(entry);
        if (!server || !validate_server(*server)) {
            ++skipped;
            continue;
        }
        remember_server_failure(*server);
        list.servers.push_back(std::move(*server));
    }
    if (skipped > 0) {
        base::log::warn(kTarget, "服务器列表有 {} 条无法解析，已跳过；这份快照不完整，不做镜像收敛", skipped);
        list.complete = false;
    }
    if (const auto pool = value.find("traffic_pool"); pool != value.end() && pool->is_object()) {
        auto counter = [&](const char* key) -> std::optional<std::uint64_t> {
            const auto it = pool->find(key);
            if (it == pool->end() || !it->is_number_integer())
                return std::nullopt;
            if (it->is_number_unsigned())
                return it->get<std::uint64_t>();
            const auto v = it->get<std::int64_t>();
            return v < 0 ? std::nullopt : std::optional<std::uint64_t>(v);
        };
        const auto used = counter("used_bytes");
        const auto limit = counter("limit_bytes");
        if (used || limit)
            list.traffic_pool = TrafficPool{used.value_or(0), limit.value_or(0)};
    }
    return list;
}

void cache_all(store::Store* store, std::vector<ServerRecord>& servers, bool complete) {
    if (!store)
        return;
    auto conn = store->conn();
    std::vector<std::string> ids;
    for (ServerRecord& s : servers) {
        ids.push_back(s.server_id);
        store::servers::ServerInput input;
        input.id = s.server_id;
        input.name = s.name;
        input.region = s.region;
        input.plan = s.plan;
        input.state = s.state;
        input.hourly_usd = s.hourly_usd;
        input.monthly_usd = s.monthly_usd;
        input.daily_price_cents = s.daily_price_cents;
        input.transfer_gib = s.transfer_gib;
        input.paid_until = ms_or_zero(s.paid_until);
        input.billing_state = s.billing_state;
        input.created_at = ms_or_zero(s.created_at);
        s.local_node_id = linked_node_id(*conn, s);
        input.node_id = s.local_node_id;
        if (auto written = store::servers::upsert(*conn, input); !written)
            base::log::warn(kTarget, "缓存服务器记录失败 server={}：{}", s.server_id,
                            written.error().display());
    }
    if (complete)
        if (auto kept = store::servers::retain_only(*conn, ids); !kept)
            base::log::warn(kTarget, "收敛我的服务器镜像失败：{}", kept.error().display());
}

CpResult<ServerList> list_with_pool(store::Store* store) {
    auto client = ControlPlane::current(std::chrono::seconds(10));
    if (!client)
        return base::err(std::move(client).error());
    auto reply = client->get("/v1/servers");
    if (!reply)
        return base::err(std::move(reply).error());
    auto list = parse_server_list(*reply);
    if (!list)
        return list;
    cache_all(store, list->servers, list->complete);
    return list;
}

base::JsonStatus json_read(const base::JsonNode& node, Wallet& w) {
    return base::JsonRecord("MyServerWallet")
        .required("balance_cents", w.balance_cents)
        .defaulted("currency", w.currency)
        .defaulted("denominations_cents", w.denominations_cents)
        .optional("min_topup_cents", w.min_topup_cents)
        .optional("max_topup_cents", w.max_topup_cents)
        .optional("daily_cents", w.daily_cents)
        .optional("remaining_days", w.remaining_days)
        .optional("referral_code", w.referral_code)
        .optional("referral_used", w.referral_used)
        .defaulted("updated_at", w.updated_at)
        .read(node);
}

CpResult<Wallet> parse_wallet(const json& value) {
    auto read = base::json_from_value<Wallet>(value);
    if (!read)
        return base::err(CpError::invalid_response("钱包响应格式不正确"));
    Wallet& w = *read;
    if (w.balance_cents < 0)
        return base::err(CpError::invalid_response("钱包余额不能为负"));
    for (auto d : w.denominations_cents)
        if (d < 1)
            return base::err(CpError::invalid_response("充值面额必须是正整数分"));
    if (w.min_topup_cents && w.max_topup_cents) {
        if (*w.min_topup_cents < 100 || *w.max_topup_cents < *w.min_topup_cents)
            return base::err(CpError::invalid_response("充值范围不合法"));
    } else {
        w.min_topup_cents.reset();
        w.max_topup_cents.reset();
    }
    if ((w.daily_cents && *w.daily_cents < 0) || (w.remaining_days && *w.remaining_days < 0))
        return base::err(CpError::invalid_response("钱包剩余天数不合法"));
    if (base::utf8::trim(w.currency).empty())
        w.currency = "USD";
    w.updated_at = base::format_rfc3339_ms(base::now_ms());
    return std::move(w);
}

CpResult<Wallet> wallet() {
    auto client = ControlPlane::current(std::chrono::seconds(10));
    if (!client)
        return base::err(std::move(client).error());
    auto reply = client->get("/v1/wallet");
    if (!reply)
        return base::err(std::move(reply).error());
    return parse_wallet(*reply);
}

}  // namespace tolm::control_plane::servers
