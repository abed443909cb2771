/*
 * Links the user's own servers to the nodes of the local store and acts when a server has gone.
 * Lookups go from the active profile to its current node and on to a server id, and answer nothing
 * when a step fails. The quiet check combines that with the runtime state and the control plane's
 * answer before it stops the connection. Sign-out and the orphan clean-up work on whole lists:
 * they stop the runtime if it may depend on a node, then forget the node. Connections taken here
 * are given back before any wait on the network or the runtime.
 */
#include "src/app_commands/server_watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/services/services.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::app_commands::server_watch {

namespace {

constexpr const char* kCommandsTarget = "tolm_lib::agent::commands";

// The active profile's current node id, on a locked connection.
std::optional<std::string> current_node_id(store::Conn& conn) {
    auto active = store::configs::active(conn);
    // The outer test is a failed read, the inner one no active profile; both answer nothing.
    if (!active || !*active)
        return std::nullopt;
    return (*active)->current_node_id;
}

}  // namespace

std::optional<std::string> owned_server_of_node_in(store::Conn& conn, const std::string& node_id) {
    auto node = store::configs::get_node(conn, node_id);
    if (!node || !*node)
        return std::nullopt;
    // Only for source "owned" is the key a server id; a manual node's key must not be taken for
    // one.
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
    const auto node_id = control_plane::servers::linked_node_id(*conn, server_id);
    if (!node_id)
        return false;
    const auto current = current_node_id(*conn);
    return current && *current == *node_id;
}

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

std::optional<std::string> runtime_state_of(services::VpnToolServices& services) {
    auto status = services.runtime_status();
    if (!status || !status->is_object())
        return std::nullopt;
    const auto it = status->find("state");
    if (it == status->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool is_live(const std::optional<std::string>& state) {
    return state &&
           (*state == "running" || *state == "starting" || *state == "degraded" || *state == "restarting");
}

bool runtime_is_live(services::VpnToolServices& services) {
    return is_live(runtime_state_of(services));
}

bool should_stop(const std::optional<std::string>& runtime_state, bool server_is_current,
                 std::string_view server_state) {
    return server_is_current && server_state == "destroyed" && is_live(runtime_state);
}

bool decide_stop(const std::string& server_id, services::VpnToolServices& services) {
    std::string server_state;
    auto fetched = control_plane::servers::get(server_id);
    if (fetched) {
        server_state = fetched->state;
    } else if (fetched.error().code == "NOT_FOUND") {
        // A server the control plane no longer knows is treated as destroyed; any other failure
        // says nothing about it and must not cut a working connection.
        server_state = "destroyed";
    } else {
        base::log::debug(kTarget, "顺手检查服务器状态失败 server={}：{}", server_id, fetched.error().message);
        return false;
    }
    // Read only now, after the network wait: the user may have switched node or disconnected
    // meanwhile, and a stop would then hit the wrong connection.
    const auto runtime_state = runtime_state_of(services);
    const auto current = current_owned_server();
    return should_stop(runtime_state, current && *current == server_id, server_state);
}

void ensure_current_server_alive(const std::shared_ptr<services::VpnToolServices>& services,
                                 const std::string& server_id, std::chrono::milliseconds limit) {
    if (!services)
        return;
    // Both local checks come before the request, so a server that is not in use or a runtime that
    // is down costs no call to the control plane.
    const auto current = current_owned_server();
    if (!current || *current != server_id)
        return;
    if (!runtime_is_live(*services))
        return;
    // The check runs on its own, so that a slow control plane holds the caller no longer than `limit`.
    auto check = base::spawn_blocking([services, server_id] { return decide_stop(server_id, *services); });
    // An empty result is a timeout. The task owns its copies of the service pointer and the id, so
    // it can finish after this function has returned, and its answer is then dropped.
    auto decided = check.join(limit);
    if (!decided) {
        base::log::debug(kTarget, "顺手检查服务器状态超时 server={}", server_id);
        return;
    }
    if (!*decided)
        return;
    // The stop runs detached, so the caller may return before the runtime is down.
    base::log::info(kTarget, "服务器已停机销毁，正在停止运行时 server={}", server_id);
    (void)base::spawn_blocking([services, server_id] {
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
    const OwnedNodes owned = owned_nodes_to_forget(*store);
    if (owned.nodes.empty())
        return;
    // The stop comes first, while the node it runs over still exists. It happens once, however
    // many owned nodes there are.
    if (owned.current_is_owned)
        if (auto stopped = services.runtime_stop(); !stopped)
            base::log::warn(kTarget, "登出时停止运行时失败（继续清理）：{}", stopped.error().display());
    for (const auto& node : owned.nodes)
        if (!control_plane::servers::forget_gone_owned_node(*store, node, emit))
            base::log::warn(kTarget, "登出清理托管节点失败 node={}", node.node_id);
}

namespace {

// `unchecked` is the starting value, so a worker that never reaches an orphan leaves the node in
// place.
enum class OrphanVerdict : std::uint8_t { unchecked, gone, kept };

// What the control plane says of each orphan's server: up to kOrphanChecksAtOnce reads at once, each given
// the time left before `limit`. A read still out at the deadline is left running, its verdict unchecked.
std::vector<OrphanVerdict> check_orphan_servers(const std::vector<control_plane::OrphanOwnedNode>& orphans,
                                                std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // Held by shared_ptr because a worker stuck in a read may write its verdict after
    // check_orphan_servers has returned.
    struct Shared {
        std::mutex mu;
        std::vector<OrphanVerdict> verdicts;
        std::size_t next = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->verdicts.assign(orphans.size(), OrphanVerdict::unchecked);
    std::vector<std::string> server_ids;
    for (const auto& orphan : orphans)
        server_ids.push_back(orphan.server_id.value_or(""));
    const auto deadline = Clock::now() + limit;
    const auto work = [shared, server_ids, deadline] {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(shared->mu);
                // Claiming an index under the lock gives each orphan to one worker. `next` may run
                // past the end, so the bound is tested below before any use.
                i = shared->next++;
            }
            // Rounding up keeps a remainder such as 0.4 ms at 1 ms; rounding down would give 0 and
            // end the work early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (i >= server_ids.size() || left.count() <= 0)
                return;
            // An orphan without a server id cannot be asked about and stays unchecked, which keeps
            // its node.
            if (server_ids[i].empty())
                continue;
            auto server = control_plane::servers::get(server_ids[i], left);
            OrphanVerdict verdict = OrphanVerdict::kept;
            if (server ? server->state == "destroyed" : server.error().code == "NOT_FOUND")
                verdict = OrphanVerdict::gone;
            // A read that ran out of time says nothing of the server, whichever clock saw the deadline first.
            else if (!server && (server.error().code == "TIMEOUT" || Clock::now() >= deadline))
                verdict = OrphanVerdict::unchecked;
            // The lock is taken again only for the write; holding it during the read would make
            // the checks run one at a time.
            std::lock_guard lock(shared->mu);
            shared->verdicts[i] = verdict;
        }
    };
    std::vector<base::Task<void>> workers;
    // Three orphans start three workers, twenty start eight.
    for (std::size_t w = 0; w < std::min(kOrphanChecksAtOnce, orphans.size()); ++w)
        workers.push_back(base::spawn_blocking(work));
    // Each read ends by the deadline on its own; the second is room for the transport to notice.
    for (auto& worker : workers) {
        // All joins share one deadline. Once it has passed, `left` is clamped to 0 and a worker
        // still gets the extra second.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        (void)worker.join(std::max(left, std::chrono::milliseconds(0)) + std::chrono::seconds(1));
    }
    std::lock_guard lock(shared->mu);
    return shared->verdicts;
}

}  // namespace

void reconcile_orphan_owned_nodes(services::VpnToolServices* services,
                                  const std::vector<std::string>& listed_ids, const control_plane::Emit& emit,
                                  std::chrono::milliseconds limit) {
    auto store = store::GLOBAL.get();
    if (!store)
        return;
    std::vector<control_plane::OrphanOwnedNode> orphans;
    {
        auto conn = store->conn();
        orphans = control_plane::servers::orphan_owned_nodes(*conn, listed_ids);
    }
    if (orphans.empty())
        return;
    const auto verdicts = check_orphan_servers(orphans, limit);
    std::vector<std::string> unchecked;
    for (std::size_t i = 0; i < orphans.size(); ++i) {
        const auto& orphan = orphans[i];
        // Orphans without a server id are left out of the warning, as a later list could not check
        // them either.
        if (verdicts[i] == OrphanVerdict::unchecked && orphan.server_id)
            unchecked.push_back(orphan.node_id);
        if (verdicts[i] != OrphanVerdict::gone)
            continue;
        // `gone` is set only for a non-empty server id, so the dereference has a value. Without a
        // services object the stop is skipped and the node is still forgotten.
        if (services && runtime_is_live(*services) && is_current_server(*orphan.server_id))
            if (auto stopped = services->runtime_stop(); !stopped)
                base::log::warn(kCommandsTarget, "服务器已销毁，停止运行时失败：{}",
                                stopped.error().display());
        if (!control_plane::servers::forget_gone_owned_node(*store, orphan, emit))
            base::log::warn(kCommandsTarget, "清理残留节点失败 node={}", orphan.node_id);
    }
    if (!unchecked.empty())
        base::log::warn(kCommandsTarget, "残留节点 {} 个没来得及向控制面确认，留到下次列表再查 node={}",
                        unchecked.size(), fmt::format("{}", fmt::join(unchecked, ",")));
}

// Asks for the stop whatever state the runtime is in.
bool stop_for_destroy(services::VpnToolServices& services) {
    auto stopped = services.runtime_stop();
    if (stopped)
        return true;
    base::log::warn(kCommandsTarget, "停止运行时失败：{}", stopped.error().display());
    return false;
}

}  // namespace tolm::app_commands::server_watch
