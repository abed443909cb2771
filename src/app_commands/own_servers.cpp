/*
 * Answers the UI's commands about the user's own servers by calling the control plane and turning
 * the result into JSON or the error's envelope. Many commands are a single call; others add a side
 * effect once the call has succeeded, such as reconciling nodes, sending an event or opening the
 * checkout page. Destroying a server is the exception, as it may stop the connection before the
 * request and again after it. No state is kept here between calls.
 */
#include "src/app_commands/own_servers.hpp"

#include "base/log.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/control_plane/billing.hpp"
#include "src/control_plane/events.hpp"
#include "src/control_plane/orders.hpp"
#include "src/services/services.hpp"

namespace tolm::app_commands::commands {

namespace {

using nlohmann::json;
namespace servers = control_plane::servers;
using control_plane::CpError;
using control_plane::CpResult;

constexpr const char* kOwnServersTarget = "tolm_lib::agent::commands";

// Covers commands with no side effect of their own. The conversion is chosen by overload on T, so
// a new result type needs a matching servers::to_json.
template <class T>
CommandResult written_or_envelope(const CpResult<T>& result) {
    if (!result)
        return base::err(result.error().envelope());
    return json(servers::to_json(*result));
}

std::string reason_for_log(const CpError& error) {
    // Keeps the log field filled when the error has no reason.
    return error.reason().value_or("-");
}

const char* flag_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

CommandResult my_server_list(services::VpnToolServices* services, const control_plane::Emit& emit) {
    auto listed = servers::list_with_pool();
    if (!listed) {
        const CpError& e = listed.error();
        base::log::warn(kOwnServersTarget, "我的服务器：列表失败 code={} reason={} retryable={} message={}",
                        e.code, reason_for_log(e), flag_text(e.retryable), e.message);
        return base::err(e.envelope());
    }
    base::log::debug(kOwnServersTarget, "我的服务器：列表成功 count={} pool={}", listed->servers.size(),
                     listed->traffic_pool ? "yes" : "no");
    // Reached only after a successful listing. An empty id list therefore means that the control
    // plane answered with no servers, not that the request failed.
    std::vector<std::string> ids;
    ids.reserve(listed->servers.size());
    for (const auto& s : listed->servers)
        ids.push_back(s.server_id);
    server_watch::reconcile_orphan_owned_nodes(services, ids, emit);
    return servers::to_json(*listed);
}

CommandResult my_server_get(const std::shared_ptr<services::VpnToolServices>& services,
                            const std::string& server_id) {
    auto server = servers::get(server_id);
    if (!server)
        return base::err(server.error().envelope());
    // Runs only for a server the control plane has just returned, and its outcome is not part of
    // the answer.
    server_watch::check_server_alive_quietly(services, server_id);
    return servers::to_json(*server);
}

CommandResult my_server_sync(const control_plane::Emit& emit) {
    // Lives on the stack and is lent by reference, so it has to outlast the sync call below.
    servers::HostSyncEvents events(emit);
    return written_or_envelope(servers::sync_with(events));
}

CommandResult my_server_credentials(const std::string& server_id) {
    auto node = servers::credentials(server_id);
    if (!node)
        return base::err(node.error().envelope());
    // The credentials already are JSON and are moved out without a conversion.
    return std::move(*node);
}

CommandResult my_server_rename(const std::string& server_id, const std::string& name) {
    auto renamed = servers::rename(server_id, name);
    if (!renamed)
        return base::err(renamed.error().envelope());
    // The event carries the server as the control plane returned it, not the name that was asked
    // for, so listeners see what was really stored.
    control_plane::events::emit_server_renamed(*renamed);
    return servers::to_json(*renamed);
}

CommandResult my_server_events(const std::string& server_id) {
    return written_or_envelope(servers::events(server_id));
}

// Two steps can fail, getting the catalog source and fetching from it. Both end in the same result
// type, so one error path below serves them. `fresh` picks fetch_fresh over fetch.
CommandResult my_server_catalog(services::VpnToolServices* services, bool fresh) {
    if (!services)
        return base::err(errors::value("INTERNAL", errors::reason("not_built")));
    auto source = services->server_catalog();
    auto fetched = source ? (fresh ? (*source)->fetch_fresh() : (*source)->fetch())
                          : services::JsonResult(base::err(std::move(source.error())));
    if (fetched)
        return std::move(*fetched);
    // Null when the error is not a service error, which then gets the general conversion. A
    // service error keeps its code, details and retryable flag, while its message goes only to the
    // log. Absent details become an empty object.
    const auto* e = fetched.error().service();
    if (!e)
        return base::err(errors::error_value(fetched.error()));
    base::log::warn(kOwnServersTarget, "[my_server_catalog] {}: {}", e->code, e->message);
    return base::err(errors::value(e->code, e->details.value_or(json::object()), e->retryable));
}

// The idempotency key passes through unchanged, so a caller repeating the same purchase has to
// send the same key again.
CommandResult my_server_create(const std::string& region, const std::string& plan,
                               const std::string& idempotency_key) {
    return written_or_envelope(servers::create(region, plan, idempotency_key));
}

CommandResult my_server_checkout(const std::string& order_id) {
    auto order = servers::checkout(order_id);
    if (!order) {
        const CpError& e = order.error();
        base::log::warn(kOwnServersTarget, "我的服务器：确认下单失败 order={} code={} reason={} retryable={}",
                        order_id, e.code, reason_for_log(e), flag_text(e.retryable));
        // The failure is logged with the order id, then the caller gets the full envelope.
        return base::err(e.envelope());
    }
    base::log::info(kOwnServersTarget, "我的服务器：确认下单 order={} state={}（就绪后结算）",
                    order->order_id, order->state);
    return servers::to_json(*order);
}

CommandResult my_server_cancel_order(const std::string& order_id) {
    return written_or_envelope(servers::cancel_order(order_id));
}

CommandResult my_server_order_get(const std::string& order_id) {
    return written_or_envelope(servers::get_order(order_id));
}

// `confirm` is handed on as it is; nothing here judges it.
CommandResult my_server_rebuild(const std::string& server_id, bool confirm) {
    auto rebuilt = servers::rebuild(server_id, confirm);
    if (!rebuilt)
        return base::err(rebuilt.error().envelope());
    return rebuilt->to_json();
}

// Stops the connection around the destroy request. For a confirmed destroy of the current server
// the stop comes first, then the request; a second stop follows only if the first did not succeed.
// Without `confirm` the connection is left alone, but the request is still sent and its answer
// returned. Without services the stops are skipped.
CommandResult destroy_server_with(services::VpnToolServices* services, const std::string& server_id,
                                  bool confirm, const control_plane::Emit& emit) {
    // An id that names another resource must not even stop the connection.
    if (auto segment = servers::server_id_segment(server_id); !segment)
        return base::err(segment.error().envelope());
    // Taken before the request and kept, because the destroy may change which server counts as
    // current.
    const bool was_current = confirm && server_watch::is_current_server(server_id);
    bool stopped_first = false;
    if (was_current && services)
        stopped_first = server_watch::stop_for_destroy(*services);
    auto destroyed = servers::destroy(server_id, confirm, emit);
    if (destroyed) {
        // The server is gone but the first stop had failed, so one more try is made. Its result is
        // dropped, since the destroy has succeeded either way.
        if (was_current && !stopped_first && services) {
            base::log::warn(kOwnServersTarget, "销毁前停止运行时没成功，补停一次 server={}", server_id);
            (void)server_watch::stop_for_destroy(*services);
        }
        return servers::to_json(*destroyed);
    }
    const CpError& e = destroyed.error();
    // When the outcome is uncertain the server may be gone already, so the connection is stopped
    // as a precaution. The current server is looked up afresh, which also catches one that became
    // current after the first check. A definite refusal causes no further stop.
    if (!stopped_first && confirm && services && errors::destroy_outcome_uncertain(e) &&
        server_watch::is_current_server(server_id)) {
        base::log::warn(kOwnServersTarget, "销毁结果不确定，先停止运行时 server={}：{}", server_id,
                        e.message);
        (void)server_watch::stop_for_destroy(*services);
    }
    return base::err(e.envelope());
}

CommandResult my_server_wallet() {
    return written_or_envelope(servers::wallet());
}

// By the time the page is opened the top-up session exists, so a browser that fails to open is
// logged and passed on to finish_topup instead of failing the command here.
CommandResult my_server_topup(std::int64_t denomination_cents,
                              const std::optional<std::string>& referral_code, const topup::Opener& opener) {
    auto created = servers::topup(denomination_cents, referral_code);
    if (!created) {
        const CpError& e = created.error();
        base::log::warn(kOwnServersTarget,
                        "我的服务器：充值失败 denomination_cents={} code={} reason={} retryable={}",
                        denomination_cents, e.code, reason_for_log(e), flag_text(e.retryable));
        return base::err(e.envelope());
    }
    // Logs only whether there is a checkout URL, never the URL itself.
    base::log::info(kOwnServersTarget,
                    "我的服务器：充值会话创建 denomination_cents={} topup={} checkout_url={}",
                    created->denomination_cents, created->topup_id, created->checkout_url ? "有" : "无");
    // Starts as success and stays so when there is no URL to open.
    base::Result<void, std::string> opened;
    if (created->checkout_url) {
        opened = topup::open_checkout_url(opener, *created->checkout_url);
        if (!opened)
            base::log::warn(kOwnServersTarget, "我的服务器：收银台打开失败 topup={} error={}",
                            created->topup_id, opened.error());
    }
    // `created` is moved away here, so logging that needs its fields has to come earlier.
    return topup::finish_topup(std::move(*created), opened);
}

// `days` is passed on even when unset. The log line reports the window the answer came back with,
// along with the number of entries and not their content.
CommandResult my_server_billing_ledger(std::optional<std::int64_t> days) {
    auto ledger = control_plane::billing::ledger(days);
    if (!ledger) {
        const CpError& e = ledger.error();
        base::log::warn(kOwnServersTarget,
                        "我的服务器：账单流水失败 code={} reason={} retryable={} message={}", e.code,
                        reason_for_log(e), flag_text(e.retryable), e.message);
        return base::err(e.envelope());
    }
    base::log::debug(kOwnServersTarget, "我的服务器：账单流水 window_days={} entries={} truncated={}",
                     ledger->window_days, ledger->entries.size(), flag_text(ledger->truncated));
    return control_plane::billing::to_json(*ledger);
}

}  // namespace tolm::app_commands::commands
