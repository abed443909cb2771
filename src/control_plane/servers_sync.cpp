// The full sync of the own servers' credentials: one at a time in the process, abandoned cleanly when its
// caller gives up.
#include <chrono>

#include "base/log.hpp"
#include "src/control_plane/events.hpp"
#include "src/control_plane/servers.hpp"
#include "src/logging/redact.hpp"

namespace tolm::control_plane::servers {

using nlohmann::json;

namespace {

CpError sync_cancelled() {
    return CpError::make("CANCELLED", "节点配置同步已取消", false, json{{"reason", "cancelled"}});
}

}  // namespace

std::unique_ptr<SyncFlagGuard> SyncFlagGuard::acquire(const base::CancellationToken& cancel) {
    if (SYNC_IN_FLIGHT.exchange(true))
        return nullptr;
    std::unique_ptr<SyncFlagGuard> guard(new SyncFlagGuard());
    guard->on_cancel_ = cancel.on_cancel([raw = guard.get()] { raw->release(); });
    return guard;
}

SyncFlagGuard::~SyncFlagGuard() {
    on_cancel_.reset();
    release();
}

void SyncFlagGuard::release() {
    if (!released_.exchange(true))
        SYNC_IN_FLIGHT.store(false);
}

namespace {

// What one ready server's refresh came to, kept until the sync answers in list order.
struct Refresh {
    std::size_t server = 0;  // index in the list
    std::optional<CpResult<credentials::OwnedNode>> outcome;
    std::string password;  // of the stored credential
    // The server's linked node before its first node was stored (only read for a server without one).
    std::optional<std::optional<std::string>> linked_before;
};

// Stores the refreshes fetched so far, as one batch.
void store_pending(std::vector<FetchedCredential>& pending, std::vector<std::size_t>& pending_at,
                   std::vector<Refresh>& refreshes) {
    if (pending.empty())
        return;
    auto stored = store_fetched(pending);
    for (std::size_t k = 0; k < pending_at.size(); ++k) {
        refreshes[pending_at[k]].password = pending[k].credential.password;
        refreshes[pending_at[k]].outcome = std::move(stored[k]);
    }
    pending.clear();
    pending_at.clear();
}

}  // namespace

CpResult<ServerSyncData> sync_all_with(const FetchStep& fetch, const CredentialStep& credential,
                                       SyncEvents& events, const base::CancellationToken& cancel) {
    const auto flag = SyncFlagGuard::acquire(cancel);
    if (!flag)
        return base::err(
            CpError::make("BUSY", "节点配置同步正在进行中", false, json{{"reason", "sync_in_flight"}}));
    if (cancel.is_cancelled())
        return base::err(sync_cancelled());
    auto listed = fetch();
    if (cancel.is_cancelled())
        return base::err(sync_cancelled());
    if (!listed)
        return base::err(std::move(listed.error()));

    ServerSyncData data;
    data.servers = std::move(*listed);
    std::vector<Refresh> refreshes;
    std::vector<std::string> ready_ids;
    for (std::size_t i = 0; i < data.servers.size(); ++i) {
        const MyServer& server = data.servers[i];
        if ((server.state == "healthy" || server.state == "active") && server.node_id) {
            refreshes.push_back(Refresh{i, std::nullopt, {}, std::nullopt});
            ready_ids.push_back(server.server_id);
        }
    }
    const auto before = local_node_snapshots(ready_ids);
    const auto snapshot_before = [&](const std::string& id) -> std::optional<LocalNodeSnapshot> {
        const auto it = before.find(id);
        return it == before.end() ? std::nullopt : std::optional(it->second);
    };

    std::vector<FetchedCredential> pending;
    std::vector<std::size_t> pending_at;
    auto oldest = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < refreshes.size(); ++k) {
        const std::string& id = data.servers[refreshes[k].server].server_id;
        if (!before.contains(id))
            refreshes[k].linked_before.emplace([&]() -> std::optional<std::string> {
                auto local = local_server(id);
                return local ? local->node_id : std::nullopt;
            }());
        auto fetched = credential(id);
        if (cancel.is_cancelled())
            return base::err(sync_cancelled());
        if (!fetched) {
            refreshes[k].outcome = base::err(std::move(fetched.error()));
            continue;
        }
        if (pending.empty())
            oldest = std::chrono::steady_clock::now();
        pending.push_back(std::move(*fetched));
        pending_at.push_back(k);
        if (pending.size() >= kSyncBatch || std::chrono::steady_clock::now() - oldest >= kSyncBatchAge)
            store_pending(pending, pending_at, refreshes);
    }
    store_pending(pending, pending_at, refreshes);

    for (const Refresh& r : refreshes) {
        MyServer& server = data.servers[r.server];
        const auto node_before = snapshot_before(server.server_id);
        const auto& outcome = *r.outcome;
        if (!outcome) {
            log_credential_outcome(server.server_id, outcome, node_before, std::nullopt);
            const CpError& e = outcome.error();
            base::log::warn(kTarget, "节点配置同步失败：server={} code={} reason={} message={}",
                            server.server_id, e.code, e.reason().value_or("-"),
                            logging::truncate_for_log(e.message));
            data.failed.push_back(ServerSyncFailure{server.server_id, e.code});
            continue;
        }
        // What was just stored is what the pool now holds: no second read of the secret store.
        const LocalNodeSnapshot after{outcome->node_id, outcome->port, r.password};
        log_credential_outcome(server.server_id, outcome, node_before, after);
        server.local_node_id = outcome->node_id;
        if (r.linked_before)
            if (auto local = local_server(server.server_id); local && local->node_id != *r.linked_before)
                events::emit_server_changed(*local);
        const ChangeFlags flags = change_flags(node_before, after);
        if (flags.port_changed || flags.password_changed)
            data.changed.push_back(ServerSyncChanged{server.server_id, after.node_id, server.name,
                                                     flags.port_changed, flags.password_changed});
    }
    emit_sync_changes(events, data.changed);
    return data;
}

CpResult<ServerSyncData> sync_with(SyncEvents& events, const base::CancellationToken& cancel) {
    // One client for every credential request of the sync, made at the first, whose requests share their
    // connections: thousands of servers would otherwise cost thousands of TLS handshakes.
    std::optional<CpResult<ControlPlane>> client;
    const CredentialStep credential = [&](std::string server_id) -> CpResult<FetchedCredential> {
        if (!client) {
            client = ControlPlane::current(kDefaultTimeout, base::make_connection_pool());
            if (*client)
                (*client)->with_cancel(cancel);
        }
        if (!*client)
            return base::err((*client).error());
        return fetch_credential(**client, server_id, cancel);
    };
    return sync_all_with([&cancel] { return list(cancel); }, credential, events, cancel);
}

CpResult<ServerSyncData> sync_all_deferred_events(const base::CancellationToken& cancel) {
    QuietSyncEvents quiet;
    return sync_with(quiet, cancel);
}

}  // namespace tolm::control_plane::servers
