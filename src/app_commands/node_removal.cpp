/*
 * Deletes one node in a fixed order: read and check it, act on the outside world, delete the row,
 * then drop its password and announce the change. The store connection is released between the
 * phases, so the row can change meanwhile, and the later steps go by what the deletion itself
 * reports. Both entry points share the helpers for reading, stopping, password removal and the
 * event. They differ in strictness: forgetting treats an absent node as a normal answer, while
 * removing reports it as an error.
 */
#include "src/app_commands/node_removal.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "src/app_commands/commands.hpp"
#include "src/control_plane/client.hpp"
#include "src/logging/redact.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::app_commands::commands {

using nlohmann::json;

namespace {

// Log lines may carry texts of the store, the secret store and the control plane: secret-looking runs are
// masked.
template <class... Args>
void warn_masked(fmt::format_string<Args...> format, Args&&... args) {
    // The text is formatted first and masked as a whole, so a secret is caught whichever argument
    // carried it. Passing it through "{}" keeps braces in the text from being read as a format.
    base::log::warn(kTarget, "{}",
                    logging::mask_secret_like(fmt::format(format, std::forward<Args>(args)...)));
}
template <class... Args>
void debug_masked(fmt::format_string<Args...> format, Args&&... args) {
    base::log::debug(kTarget, "{}",
                     logging::mask_secret_like(fmt::format(format, std::forward<Args>(args)...)));
}

json store_error(const store::StoreError& e) {
    return errors::store_error_value(e, true);
}

// The node, or nothing when there is none; a store failure is logged and answered.
base::Result<std::optional<store::configs::Node>, json> read_node(store::Conn& conn,
                                                                  const std::string& node_id) {
    auto found = store::configs::get_node(conn, node_id);
    if (!found) {
        warn_masked("读取本地节点失败：{}", found.error().display());
        return base::err(store_error(found.error()));
    }
    return std::move(*found);
}

// Whether `node_id` is the current node of the active profile; a store failure counts as no.
base::Result<bool, store::StoreError> is_current(store::Conn& conn, const std::string& node_id) {
    // A failed read is handed on as an error and each caller decides: forget_owned_node carries on
    // as if the node were not current, remove_custom_node gives up. With no active profile the
    // answer is false.
    auto active = store::configs::active(conn);
    if (!active)
        return base::err(std::move(active).error());
    return *active && (*active)->current_node_id == node_id;
}

// Nothing when no subscription holds the node, else the answer.
std::optional<json> held_by_subscription(store::Store& store, const std::string& node_id) {
    // A failed lookup also yields an answer, so a caller never mistakes "could not tell" for "not
    // held".
    auto owner = errors::subscription_owner(store, node_id);
    if (!owner)
        return std::move(owner).error();
    if (*owner)
        return errors::node_in_subscription_error(**owner);
    return std::nullopt;
}

// Best effort, called once the row is gone: a failure is logged and does not change the command's
// answer. A missing secret store takes the same path as an error, while a node without a password
// reference needs nothing.
void delete_password(const NodeRemovalEffects& effects, const store::configs::Node& node) {
    if (node.password_ref.empty())
        return;
    auto removed =
        effects.secrets
            ? effects.secrets->remove(node.password_ref)
            : base::Result<void, secrets::SecretError>(base::err(secrets::SecretError::not_installed()));
    if (!removed)
        warn_masked("删除节点密码失败 node={}：{}", node.id, removed.error().message());
}

void announce(store::Store& store, const NodeRemovalEffects& effects, const std::string& node_id) {
    control_plane::emit_node_list_changed(store, "node_deleted", std::nullopt, {node_id}, effects.emit);
}

// A failed stop is only logged and the deletion goes on. An unset effect means there is nothing to
// stop.
void stop(const NodeRemovalEffects& effects, std::string_view failure_line) {
    if (!effects.stop)
        return;
    if (auto failed = effects.stop())
        warn_masked("{}{}", failure_line, *failed);
}

}  // namespace

// Dismissal comes before any local change, so when it fails the node is still there and the user
// can try again.
errors::CommandResult forget_owned_node(store::Store& store, const std::string& node_id,
                                        const NodeRemovalEffects& effects) {
    store::configs::Node node;
    std::vector<std::string> servers;
    {
        // This scope ends before the dismiss and stop effects, so no connection is held during a
        // network request.
        auto conn = store.conn();
        auto found = read_node(*conn, node_id);
        if (!found)
            return base::err(std::move(found).error());
        if (!*found)
            return json{{"removed", false}};
        // The whole node is kept because its password reference is needed after the row has been
        // deleted.
        node = std::move(**found);
        if (node.source != "owned")
            return base::err(errors::value("PRECONDITION_FAILED", errors::reason("not_owned")));
        if (auto destroyed = store::servers::destroyed_with_node(*conn, node_id))
            for (auto& row : *destroyed)
                servers.push_back(std::move(row.id));
        // Adds the node's own server unless it is already listed, so no server is dismissed twice.
        // With servers {a, b}, a source key of b changes nothing and c gives {a, b, c}.
        if (!node.source_key.empty() &&
            std::find(servers.begin(), servers.end(), node.source_key) == servers.end())
            servers.push_back(node.source_key);
    }

    for (const std::string& server_id : servers) {
        // With no dismiss effect set, the default result counts as success.
        auto dismissed =
            effects.dismiss ? effects.dismiss(server_id) : base::Result<void, control_plane::CpError>();
        if (dismissed)
            continue;
        // The control plane no longer knows this server, so there is nothing left to dismiss and
        // the loop moves on.
        if (dismissed.error().code == "NOT_FOUND") {
            debug_masked("控制面已没有这台服务器 server={}", server_id);
            continue;
        }
        warn_masked("让控制面忽略墓碑失败 server={}：{}", server_id, dismissed.error().message);
        // Leaves before the stop and the deletion. Servers earlier in the list stay dismissed, and
        // a retry walks the whole list again.
        return base::err(
            errors::value("UPSTREAM_ERROR", {{"reason", "dismiss_failed"}, {"server_id", server_id}}, true));
    }

    const bool current = [&] {
        auto conn = store.conn();
        auto yes = is_current(*conn, node_id);
        return yes && *yes;
    }();
    if (current)
        stop(effects, "删除节点前停止运行时失败：");

    bool removed = false;
    {
        auto conn = store.conn();
        auto deleted = store::configs::delete_node(*conn, node_id);
        if (!deleted) {
            warn_masked("删除本地节点失败 node={}：{}", node_id, deleted.error().display());
            return base::err(store_error(deleted.error()));
        }
        // False when the row vanished after the first read. Then no password is deleted and no
        // event is sent, but the cached server rows are still tidied up.
        removed = *deleted;
        for (const std::string& server_id : servers) {
            auto row = store::servers::get(*conn, server_id);
            if (!row) {
                warn_masked("读取已销毁服务器缓存行失败：{}", row.error().display());
                continue;
            }
            // Only rows marked destroyed are dropped. The source key may name a server in another
            // state, whose cached row must stay.
            if (!*row || (*row)->state != "destroyed")
                continue;
            if (auto gone = store::servers::remove(*conn, server_id); !gone)
                warn_masked("删除已销毁服务器缓存行失败：{}", gone.error().display());
        }
    }
    if (removed) {
        delete_password(effects, node);
        announce(store, effects, node_id);
    }
    return json{{"removed", removed}};
}

// All refusals come before the stop, so a node that may not be removed does not cost the user the
// connection. The password goes only after the row, so a failed deletion leaves a node that still
// has its password.
errors::CommandResult remove_custom_node(store::Store& store, const std::string& node_id,
                                         const NodeRemovalEffects& effects) {
    store::configs::Node node;
    bool was_current = false;
    {
        auto conn = store.conn();
        auto found = read_node(*conn, node_id);
        if (!found)
            return base::err(std::move(found).error());
        if (!*found)
            return base::err(errors::value("NOT_FOUND", errors::reason("node_not_found")));
        node = std::move(**found);
        // The answer reports was_current, so an unreadable active profile is an error here and
        // nothing is deleted.
        auto current = is_current(*conn, node_id);
        if (!current) {
            warn_masked("读取当前配置失败：{}", current.error().display());
            return base::err(store_error(current.error()));
        }
        was_current = *current;
    }
    // Asked before the source check, so a node held by a subscription is answered with that
    // subscription and not with a general refusal.
    if (auto held = held_by_subscription(store, node_id))
        return base::err(std::move(*held));
    if (node.source != "url" && node.source != "manual")
        return base::err(errors::value("PRECONDITION_FAILED",
                                       {{"reason", "node_not_removable"}, {"source", node.source}}));
    if (was_current)
        stop(effects, "移除节点前停止运行时失败：");
    // The node may have joined a subscription while the connection stopped.
    if (auto held = held_by_subscription(store, node_id))
        return base::err(std::move(*held));
    {
        auto conn = store.conn();
        auto removed = store::configs::remove_node(*conn, node_id);
        if (!removed) {
            warn_masked("删除本地节点失败 node={}：{}", node_id, removed.error().display());
            return base::err(store_error(removed.error()));
        }
        // The row disappeared after the checks; password and event are skipped.
        if (!*removed)
            return base::err(errors::value("NOT_FOUND", errors::reason("node_not_found")));
    }
    delete_password(effects, node);
    announce(store, effects, node_id);
    return json{{"removed", true}, {"was_current", was_current}};
}

base::Result<void, control_plane::CpError> dismiss_server(const std::string& server_id) {
    // Encoding keeps the id within one path segment; a raw slash in it would address another
    // route.
    const auto segment = base::encode_path_segment(server_id);
    if (!segment) {
        warn_masked("服务器 id 不能放进请求路径，跳过 server={}", server_id);
        // Counts as success, so forget_owned_node can still delete a node whose server id is
        // unusable.
        return {};
    }
    auto client = control_plane::ControlPlane::current(std::chrono::seconds(10));
    if (!client)
        return base::err(std::move(client).error());
    auto posted = client->post("/v1/servers/" + *segment + "/dismiss");
    if (!posted)
        return base::err(std::move(posted).error());
    return {};
}

}  // namespace tolm::app_commands::commands
