// The full sync of the own servers' credentials: one at a time in the process, abandoned cleanly when its
// caller gives up.
#include "base/log.hpp"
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
    for (MyServer& server : data.servers) {
        if ((server.state != "healthy" && server.state != "active") || !server.node_id)
            continue;
        const auto before = local_node_snapshot(server.server_id);
        auto refreshed = credential(server.server_id);
        if (cancel.is_cancelled())
            return base::err(sync_cancelled());
        if (!refreshed) {
            const CpError& e = refreshed.error();
            base::log::warn(kTarget, "节点配置同步失败：server={} code={} reason={} message={}",
                            server.server_id, e.code, e.reason().value_or("-"),
                            logging::truncate_for_log(e.message));
            data.failed.push_back(ServerSyncFailure{server.server_id, e.code});
            continue;
        }
        const auto after = local_node_snapshot(server.server_id);
        if (const auto it = refreshed->find("node_id"); it != refreshed->end() && it->is_string())
            server.local_node_id = it->get<std::string>();
        const ChangeFlags flags = change_flags(before, after);
        if (flags.port_changed || flags.password_changed)
            data.changed.push_back(ServerSyncChanged{server.server_id, after->node_id, server.name,
                                                     flags.port_changed, flags.password_changed});
    }
    emit_sync_changes(events, data.changed);
    return data;
}

CpResult<ServerSyncData> sync_with(SyncEvents& events, const base::CancellationToken& cancel) {
    return sync_all_with([&cancel] { return list(cancel); },
                         [&cancel](std::string server_id) { return credentials(server_id, cancel); }, events,
                         cancel);
}

CpResult<ServerSyncData> sync_all_deferred_events(const base::CancellationToken& cancel) {
    QuietSyncEvents quiet;
    return sync_with(quiet, cancel);
}

}  // namespace tolm::control_plane::servers
