// The assistant's listings: own servers with the traffic pool, the wallet, one server's remembered failure
// and latest order, and the AI services (optionally with one connection test). Keys never appear.
#include "src/services/listings/listings.hpp"

#include <cmath>

#include "base/json_optional.hpp"
#include "src/services/wired.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

json failure_json(const std::string& code, const std::string& message, bool retryable) {
    return json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

json server_entry(const OwnServer& s) {
    return json{
        {"server_id", s.server_id},
        {"name", s.name},
        {"region", s.region},
        {"state", s.state},
        {"ip", base::or_null(s.ip)},
        {"node_ready", s.local_node_id.has_value()},
        {"monthly_usd", std::isfinite(s.monthly_usd) ? json(s.monthly_usd) : json()},
        {"daily_price_cents", s.daily_price_cents},
        {"transfer_gib", s.transfer_gib},
        {"paid_until", base::or_null(s.paid_until)},
        {"billing_state", s.billing_state},
        {"traffic_used_bytes", s.traffic_used_bytes},
        {"traffic_limit_bytes", s.traffic_limit_bytes},
        {"traffic_reset_at", s.traffic_reset_at},
        {"traffic_state", s.traffic_state},
        {"provider_gone", s.provider_gone},
        {"failure",
         s.failure ? failure_json(s.failure->code, s.failure->message, s.failure->retryable) : json()}};
}

// The plain conversion of the two control-plane reads: code and message only.
Error plain_cp(const CpError& e) {
    return svc_error(e.code, e.message);
}

}  // namespace

Error svc_from_cp(const CpError& e) {
    ServiceError out{e.code, e.message, e.retryable,
                     e.details.is_null() ? std::nullopt : std::optional(e.details)};
    const auto reason = [&]() -> std::string {
        if (!out.details || !out.details->is_object())
            return {};
        const auto it = out.details->find("reason");
        return it != out.details->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (reason() == "issues_closed") {
        out.code = "UPSTREAM_ERROR";
        out.retryable = true;
    }
    if (out.code == "UNAUTHENTICATED" || (out.code == "PERMISSION_DENIED" && reason() == "not_logged_in")) {
        out.code = "PRECONDITION_FAILED";
        out.details = json{{"reason", "not_logged_in"}};
    }
    return Error(std::move(out));
}

JsonResult WiredServices::my_servers() {
    if (!deps_.own_servers)
        return base::err(not_built_error("my_servers"));
    auto listed = deps_.own_servers->list_with_pool();
    if (!listed)
        return base::err(plain_cp(listed.error()));
    json servers = json::array();
    for (const auto& server : listed->servers)
        servers.push_back(server_entry(server));
    json answer{{"servers", std::move(servers)}};
    if (listed->traffic_pool)
        answer["traffic_pool"] = json{{"limit_bytes", listed->traffic_pool->limit_bytes},
                                      {"used_bytes", listed->traffic_pool->used_bytes}};
    return answer;
}

JsonResult WiredServices::my_server_wallet() {
    if (!deps_.own_servers)
        return base::err(not_built_error("my_server_wallet"));
    auto wallet = deps_.own_servers->wallet();
    if (!wallet)
        return base::err(plain_cp(wallet.error()));
    return json{{"balance_cents", wallet->balance_cents},
                {"currency", wallet->currency},
                {"updated_at", wallet->updated_at}};
}

JsonResult WiredServices::my_server_failure(std::string server_id) {
    auto row = [&] {
        auto conn = deps_.store->conn();
        return store::servers::get(*conn, server_id);
    }();
    if (!row)
        return base::err(from_store(row.error()));
    if (!*row)
        return base::err(
            svc_error_with_details("NOT_FOUND", "找不到这台服务器", {{"reason", "server_not_found"}}));
    // Without the own-server client nothing has been remembered in this run.
    OwnServers* own = deps_.own_servers.get();
    const auto failure = own ? own->server_failure(server_id) : std::nullopt;
    const auto order = own ? own->latest_order_for_server(server_id) : std::nullopt;
    json events = json::array();
    if (order)
        for (const auto& e : own->recent_order_events(order->order_id, 20))
            events.push_back(json{{"at", e.at}, {"detail", base::or_null(e.detail)}, {"state", e.state}});
    json failure_value;
    if (failure) {
        failure_value = failure_json(failure->code, failure->message, failure->retryable);
        failure_value["stage"] = failure->stage;
    }
    json order_value;
    if (order)
        order_value =
            json{{"failure", order->failure ? failure_json(order->failure->code, order->failure->message,
                                                           order->failure->retryable)
                                            : json()},
                 {"order_id", order->order_id},
                 {"state", order->state}};
    const auto& r = **row;
    return json{{"failure", std::move(failure_value)},
                {"log_available", false},
                {"name", r.name},
                {"order", std::move(order_value)},
                {"plan", r.plan},
                {"recent_events", std::move(events)},
                {"region", r.region},
                {"server_id", r.id},
                {"state", r.state}};
}

JsonResult WiredServices::llm_providers(std::string argument) {
    AiServiceRecords* ai = deps_.ai_services.get();
    if (ai == nullptr)
        return base::err(not_built_error("llm_providers"));
    if (!ai->store_available())
        return base::err(svc_error("INTERNAL", "存储暂不可用"));
    ai->ensure_migrated();
    const std::vector<AiServiceRecord> records = ai->records();
    json providers = json::array();
    for (const auto& r : records)
        providers.push_back(json{{"base_url", base::or_null(r.base_url)},
                                 {"has_key", ai->has_key(r.provider_id)},
                                 {"model", r.model},
                                 {"name", r.name},
                                 {"protocol", r.protocol},
                                 {"provider_id", r.provider_id}});
    json answer{{"active_provider_id", base::or_null(ai->active_id())}, {"providers", std::move(providers)}};
    if (argument.empty())
        return answer;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const AiServiceRecord& r) { return r.provider_id == argument; });
    if (found == records.end())
        return base::err(svc_error_with_details(
            "NOT_FOUND", "没有这个 id 的服务商；先不带参数调用，用 providers[].id 里的值",
            {{"reason", "provider_not_found"}}));
    auto tested = ai->test(*found);
    answer["tested_provider_id"] = argument;
    answer["last_result"] =
        tested ? *tested : json{{"error", tested.error().second}, {"latency_ms", nullptr}, {"ok", false}};
    return answer;
}

}  // namespace tolm::services
