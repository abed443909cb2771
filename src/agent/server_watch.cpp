/*
 * Links the local runtime to the control plane's view of the user's own servers, and stops the
 * runtime or forgets nodes when a server is gone. The lookups at the top tie a server id to a
 * stored node and to the active profile's current node; the decisions below combine them with the
 * runtime's state and the server's state. A failed lookup leads to no stop, so only a server
 * reported as destroyed or not found counts as gone. The functions that take no store read the
 * process-wide one and do nothing, or answer empty or false, while it is unset.
 */
#include "src/agent/server_watch.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/services/services.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::agent::server_watch {

namespace {

constexpr const char* kCommandsTarget = "tolm_lib::agent::commands";

// The active profile's current node id, on a locked connection.
std::optional<std::string> current_node_id(store::Conn& conn) {
    auto active = store::configs::active(conn);
    // The outer test catches a failed read and the inner one a missing profile; both come out as
    // "no current node".
    if (!active || !*active)
        return std::nullopt;
    return (*active)->current_node_id;
}

}  // namespace

// Works on the caller's connection, so that current_owned_server can read the current node and its
// server through one connection instead of taking a second while it holds the first. For an owned
// node the source key is the server id; a node from another source, or one with an empty key, has
// no server.
std::optional<std::string> owned_server_of_node_in(store::Conn& conn, const std::string& node_id) {
    auto node = store::configs::get_node(conn, node_id);
    if (!node || !*node)
        return std::nullopt;
    if ((*node)->source != "owned" || (*node)->source_key.empty())
        return std::nullopt;
    return (*node)->source_key;
}

std::optional<std::string> owned_server_of_node(const std::string& node_id) {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto conn = store->conn();
    return owned_server_of_node_in(*conn, node_id);
}

std::optional<std::string> current_owned_server() {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto conn = store->conn();
    const auto node_id = current_node_id(*conn);
    if (!node_id)
        return std::nullopt;
    return owned_server_of_node_in(*conn, *node_id);
}

bool is_current_server(const std::string& server_id) {
    auto store = store::GLOBAL.get();
    if (!store)
        return false;
    auto conn = store->conn();
    std::optional<std::string> node_id;
    // The server's own row is asked first. If it is missing, unreadable or names no node, the node
    // is looked up by its "owned" source key instead, so a server without a usable row can still
    // be recognised as current.
    if (auto row = store::servers::get(*conn, server_id); row && *row && (*row)->node_id)
        node_id = (*row)->node_id;
    if (!node_id)
        if (auto node = store::configs::find_node_by_source_key(*conn, "owned", server_id); node && *node)
            node_id = (*node)->id;
    if (!node_id)
        return false;
    const auto current = current_node_id(*conn);
    return current && *current == *node_id;
}

// Collects copies of the nodes under one connection, which is released on return, before the
// caller stops the runtime or removes anything. A node with an empty source key is kept in the
// list with no server id.
OwnedNodes owned_nodes_to_forget(store::Store& store) {
    OwnedNodes out;
    auto conn = store.conn();
    if (auto listed = store::configs::list_nodes_by_source(*conn, "owned"))
        for (auto& node : *listed)
            out.nodes.push_back(control_plane::OrphanOwnedNode{
                std::move(node.id),
                node.source_key.empty() ? std::nullopt
                                        : std::optional<std::string>(std::move(node.source_key)),
                std::move(node.password_ref)});
    if (const auto current = current_node_id(*conn))
        if (auto node = store::configs::get_node(*conn, *current); node && *node)
            out.current_is_owned = (*node)->source == "owned";
    return out;
}

// A failed status call, a reply that is not an object and a "state" that is absent or not a string
// all give nullopt, which is_live counts as not live.
std::optional<std::string> runtime_state_of(services::VpnToolServices& services) {
    auto status = services.runtime_status();
    if (!status || !status->is_object())
        return std::nullopt;
    const auto it = status->find("state");
    if (it == status->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The transitional states count as live too, because a runtime that is starting or restarting
// would otherwise carry on towards a server that is gone.
bool is_live(const std::optional<std::string>& state) {
    return state &&
           (*state == "running" || *state == "starting" || *state == "degraded" || *state == "restarting");
}

bool runtime_is_live(services::VpnToolServices& services) {
    return is_live(runtime_state_of(services));
}

// All three conditions must hold: ("running", true, "destroyed") gives true, while the same call
// with server state "stopped", or with no runtime state, gives false.
bool should_stop(const std::optional<std::string>& runtime_state, bool server_is_current,
                 std::string_view server_state) {
    return server_is_current && server_state == "destroyed" && is_live(runtime_state);
}

// Only decides and stops nothing, so a caller that has given up waiting can drop the answer
// without any effect on the runtime.
bool decide_stop(const std::string& server_id, services::VpnToolServices& services) {
    std::string server_state;
    auto fetched = control_plane::servers::get(server_id);
    if (fetched) {
        server_state = fetched->state;
    } else if (fetched.error().code == "NOT_FOUND") {
        // The control plane no longer knowing the server is treated as proof that it is destroyed.
        // Any other error, such as a failed connection, proves nothing and leaves the runtime
        // alone.
        server_state = "destroyed";
    } else {
        base::log::debug(kTarget, "顺手检查服务器状态失败 server={}：{}", server_id, fetched.error().message);
        return false;
    }
    // The runtime state and the current server are read after the fetch, so a switch to another
    // server made during a slow request is taken into account.
    const auto runtime_state = runtime_state_of(services);
    const auto current = current_owned_server();
    return should_stop(runtime_state, current && *current == server_id, server_state);
}

void ensure_current_server_alive(const std::shared_ptr<services::VpnToolServices>& services,
                                 const std::string& server_id, std::chrono::milliseconds limit) {
    if (!services)
        return;
    // These local checks come first, so that no control plane request is made for a server that is
    // not current or while the runtime is not live.
    const auto current = current_owned_server();
    if (!current || *current != server_id)
        return;
    if (!runtime_is_live(*services))
        return;
    // The check runs on its own, so that a slow control plane holds the caller no longer than `limit`.
    auto check = base::spawn_blocking([services, server_id] { return decide_stop(server_id, *services); });
    // An empty result means that the limit passed. The task may still be running then, which is
    // why it captures the shared pointer and the id by value and not by reference.
    auto decided = check.join(limit);
    if (!decided) {
        base::log::debug(kTarget, "顺手检查服务器状态超时 server={}", server_id);
        return;
    }
    if (!*decided)
        return;
    base::log::info(kTarget, "服务器已停机销毁，正在停止运行时 server={}", server_id);
    (void)base::spawn_blocking([services, server_id] {
        // The stop runs in a task of its own that is not joined here, so the caller may continue
        // before the runtime has stopped, and a failure shows only in the log.
        if (auto stopped = services->runtime_stop(); !stopped)
            base::log::warn(kTarget, "服务器已停机销毁，停止运行时失败 server={}：{}", server_id,
                            stopped.error().display());
    });
}

void check_server_alive_quietly(const std::shared_ptr<services::VpnToolServices>& services,
                                const std::string& server_id) {
    ensure_current_server_alive(services, server_id);
}

void forget_all_owned_nodes(services::VpnToolServices& services, const control_plane::Emit& emit) {
    auto store = store::GLOBAL.get();
    if (!store)
        return;
    // The whole list is taken before the first removal, so the loop does not depend on rows that
    // it is deleting.
    const OwnedNodes owned = owned_nodes_to_forget(*store);
    if (owned.nodes.empty())
        return;
    // The runtime is stopped before its node is forgotten, and only when the current node is an
    // owned one. A failed stop does not keep the nodes from being removed.
    if (owned.current_is_owned)
        if (auto stopped = services.runtime_stop(); !stopped)
            base::log::warn(kTarget, "登出时停止运行时失败（继续清理）：{}", stopped.error().display());
    for (const auto& node : owned.nodes)
        if (!control_plane::servers::forget_gone_owned_node(*store, node, emit))
            base::log::warn(kTarget, "登出清理托管节点失败 node={}", node.node_id);
}

void reconcile_orphan_owned_nodes(services::VpnToolServices* services,
                                  const std::vector<std::string>& listed_ids,
                                  const control_plane::Emit& emit) {
    auto store = store::GLOBAL.get();
    if (!store)
        return;
    std::vector<control_plane::OrphanOwnedNode> orphans;
    {
        // The connection lives only in this block, so it is not held during the control plane
        // requests and the removals below.
        auto conn = store->conn();
        orphans = control_plane::servers::orphan_owned_nodes(*conn, listed_ids);
    }
    for (const auto& orphan : orphans) {
        // Without a server id there is nothing to ask the control plane about, so the node stays.
        if (!orphan.server_id)
            continue;
        auto server = control_plane::servers::get(*orphan.server_id);
        // Being an orphan is not enough for removal: each server is asked for by id, and only the
        // state "destroyed" or the error NOT_FOUND confirms that it is gone. After a timeout, for
        // instance, the node is kept.
        const bool gone = server ? server->state == "destroyed" : server.error().code == "NOT_FOUND";
        if (!gone)
            continue;
        // Must run before the node is forgotten, since is_current_server finds the node through
        // the stored rows. With null services the stop is skipped and the node is still removed.
        if (services && runtime_is_live(*services) && is_current_server(*orphan.server_id))
            if (auto stopped = services->runtime_stop(); !stopped)
                base::log::warn(kCommandsTarget, "服务器已销毁，停止运行时失败：{}",
                                stopped.error().display());
        if (!control_plane::servers::forget_gone_owned_node(*store, orphan, emit))
            base::log::warn(kCommandsTarget, "清理残留节点失败 node={}", orphan.node_id);
    }
}

// The failure is logged here and returned as false, leaving it to the caller whether to go on with
// the destruction.
bool stop_for_destroy(services::VpnToolServices& services) {
    auto stopped = services.runtime_stop();
    if (stopped)
        return true;
    base::log::warn(kCommandsTarget, "停止运行时失败：{}", stopped.error().display());
    return false;
}

}  // namespace tolm::agent::server_watch
