// The own-server class: the sync under its time budget, the session check that keeps or drops its result,
// and the class's two events.
#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/ui_event.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/servers.hpp"
#include "src/node_refresh/classes.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/seed/events.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::node_refresh {

namespace {

using nlohmann::json;
constexpr std::string_view kServersTarget = "tolm_lib::node_refresh";

ServersResult prepared_servers_skip() {
    return ServersResult{ClassResult::skipped("disabled"), std::nullopt};
}

std::size_t array_size(const std::optional<json>& data, const char* key) {
    if (!data || !data->is_object())
        return 0;
    const auto it = data->find(key);
    return it != data->end() && it->is_array() ? it->size() : 0;
}

json array_or_empty(const std::optional<json>& data, const char* key) {
    if (data && data->is_object())
        if (const auto it = data->find(key); it != data->end())
            return *it;
    return json::array();
}

// Runs the sync on the blocking pool and waits at most the budget; past it the sync is told to stop and
// counts as a time-out.
control_plane::CpResult<json> sync_within_budget(const ServersSync& sync, const std::string& run_id) {
    if (!sync)
        return base::err(control_plane::CpError::make("INTERNAL", "", false, json{{"reason", "not_built"}}));
    const base::CancellationToken cancel;
    auto task = base::spawn_blocking([sync, cancel] { return sync(cancel); });
    const auto budget = clock::servers_sync_budget();
    auto joined = task.join(budget);
    if (joined)
        return std::move(*joined);
    if (joined.error().kind != base::TaskErrorKind::timed_out)
        return base::err(control_plane::CpError::internal("托管同步异常结束"));
    cancel.cancel();
    base::log::warn(kServersTarget, "托管同步超时 run_id={} budget_ms={}", run_id, budget.count());
    return base::err(control_plane::CpError::network(true));
}

ClassResult servers_result_of(const control_plane::CpResult<json>& synced) {
    if (synced) {
        ClassResult r;
        r.attempted = true;
        const std::optional<json> data = *synced;
        const json failed = array_or_empty(data, "failed");
        if (array_size(data, "changed") > 0) {
            r.state = "updated";
        } else if (failed.is_array() && !failed.empty()) {
            r.state = "error";
            const json& first = failed.front();
            const auto code = first.is_object() ? first.find("code") : first.end();
            r.reason = first.is_object() && code != first.end() && code->is_string()
                           ? code->get<std::string>()
                           : std::string("internal");
        } else {
            r.state = "unchanged";
        }
        return r;
    }
    const control_plane::CpError& e = synced.error();
    if (e.code == "BUSY")
        return ClassResult::skipped("in_flight");
    const std::string reason = e.reason().value_or("internal");
    base::log::warn(kServersTarget, "托管同步失败：code={} reason={}", e.code, reason);
    if (e.code == "UPSTREAM_ERROR" || e.code == "TIMEOUT")
        return ClassResult::offline(reason);
    return ClassResult::error(reason);
}

}  // namespace

Environment program_environment() {
    Environment environment;
    environment.servers_sync = [](const base::CancellationToken& cancel) -> control_plane::CpResult<json> {
        auto synced = control_plane::servers::sync_all_deferred_events(cancel);
        if (!synced)
            return base::err(std::move(synced.error()));
        return control_plane::servers::to_json(*synced);
    };
    return environment;
}

std::vector<std::string> owned_node_ids(store::Store& store) {
    auto conn = store.conn();
    auto listed = store::configs::list_nodes_by_source(*conn, "owned");
    std::vector<std::string> ids;
    if (listed)
        for (const auto& n : *listed)
            ids.push_back(n.id);
    return ids;
}

ServersResult skipped_servers(store::Store& store, bool scheduled, const std::string& run_id,
                              const std::string& reason) {
    ServersResult out{ClassResult::skipped(reason), std::nullopt};
    out.result.node_count = static_cast<std::int64_t>(owned_node_ids(store).size());
    if (!scheduled)
        emit_servers_finished(run_id, false, out.result, std::nullopt);
    return out;
}

std::optional<std::string> commit_servers_result_if_current(store::Store& store, std::uint64_t epoch,
                                                            const control_plane::CpResult<json>& result) {
    const bool logged_in = control_plane::auth::account_state().logged_in;
    const std::uint64_t current = control_plane::auth::SESSION_EPOCH.load();
    const bool busy = !result && result.error().code == "BUSY";
    if (current == epoch && logged_in && !busy) {
        auto conn = store.conn();
        const std::int64_t now = clock::wall_ms();
        if (auto w = store::settings::set(*conn, store::settings::NODE_REFRESH_SERVERS_CHECKED_AT,
                                          std::to_string(now));
            !w)
            base::log::warn(kServersTarget, "记录托管同步时间失败：{}", w.error().display());
        if (auto w = store::settings::set(*conn, store::settings::NODE_REFRESH_SERVERS_EPOCH,
                                          std::to_string(epoch));
            !w)
            base::log::warn(kServersTarget, "记录托管同步代次失败：{}", w.error().display());
    }
    if (!logged_in)
        return std::string("signed_out");
    if (current != epoch)
        return std::string("account_changed");
    return std::nullopt;
}

void emit_servers_finished(const std::string& run_id, bool scheduled, const ClassResult& result,
                           const std::optional<json>& data) {
    json payload = progress_payload(run_id, scheduled, RefreshClass::Servers, "finished", result);
    payload["changed"] = array_or_empty(data, "changed");
    payload["failed"] = array_or_empty(data, "failed");
    base::emit_ui_event(base::UiEvents::kNodeRefreshProgress, std::move(payload));
}

void emit_servers_change_event(store::Store& store, const std::optional<json>& data) {
    if (!data || !data->is_object())
        return;
    const auto changed = data->find("changed");
    if (changed == data->end() || !changed->is_array())
        return;
    std::vector<std::string> ids;
    for (const auto& entry : *changed)
        if (entry.is_object())
            if (const auto id = entry.find("node_id"); id != entry.end() && id->is_string())
                ids.push_back(id->get<std::string>());
    if (!ids.empty())
        seed::emit_node_list_changed(store, "node_synced", std::nullopt, ids);
}

ServersResult servers_class(store::Store& store, const std::string& run_id, std::int64_t now,
                            const RefreshSettings& settings, bool scheduled) {
    if (!settings.servers_enabled)
        return scheduled ? prepared_servers_skip() : skipped_servers(store, false, run_id, "disabled");
    if (!control_plane::auth::account_state().logged_in) {
        base::log::debug(kServersTarget, "托管同步跳过：reason=signed_out");
        return scheduled ? prepared_servers_skip() : skipped_servers(store, false, run_id, "signed_out");
    }
    const bool epoch_changed = control_plane::auth::SESSION_EPOCH.load() != settings.servers_epoch;
    if (scheduled) {
        const bool due =
            epoch_changed || (settings.interval_minutes != 0 &&
                              is_due(settings.servers_checked_at, now, settings.interval_minutes));
        if (!due || !attempt_due(RefreshClass::Servers, settings.interval_minutes))
            return prepared_servers_skip();
    }
    mark_attempt(RefreshClass::Servers);
    emit_progress(run_id, scheduled, RefreshClass::Servers, "started", std::nullopt);
    base::log::info(kServersTarget, "托管同步开始 run_id={} trigger={}", run_id, trigger_word(scheduled));

    const std::uint64_t epoch = control_plane::auth::SESSION_EPOCH.load();
    const std::vector<std::string> before = owned_node_ids(store);
    const control_plane::CpResult<json> synced = sync_within_budget(environment().servers_sync, run_id);
    const std::vector<std::string> after = owned_node_ids(store);

    if (const auto discard = commit_servers_result_if_current(store, epoch, synced)) {
        base::log::debug(kServersTarget, "托管同步结果丢弃：reason={} run_id={}", *discard, run_id);
        ServersResult dropped{ClassResult::skipped(*discard), std::nullopt};
        emit_servers_finished(run_id, scheduled, dropped.result, std::nullopt);
        return dropped;
    }

    const std::set<std::string> was(before.begin(), before.end());
    const std::set<std::string> is(after.begin(), after.end());
    ServersResult out{servers_result_of(synced), synced ? std::optional<json>(*synced) : std::nullopt};
    out.result.node_count = static_cast<std::int64_t>(is.size());
    out.result.added = std::count_if(is.begin(), is.end(), [&](const auto& id) { return !was.contains(id); });
    out.result.removed =
        std::count_if(was.begin(), was.end(), [&](const auto& id) { return !is.contains(id); });

    emit_servers_change_event(store, out.data);
    base::log::info(kServersTarget,
                    "托管同步结果 run_id={} trigger={} state={} servers={} changed={} failed={}", run_id,
                    trigger_word(scheduled), out.result.state, out.result.node_count,
                    array_size(out.data, "changed"), array_size(out.data, "failed"));
    emit_servers_finished(run_id, scheduled, out.result, out.data);
    return out;
}

}  // namespace tolm::node_refresh
