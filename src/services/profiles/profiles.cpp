// The profile views (list, detail, the summary and detail objects and the "config-changed" event) and the
// profile operations that need no field checks: delete (always refused) and activate (the global profile
// only).
#include "base/json_optional.hpp"
#include "src/seed/events.hpp"
#include "src/services/wired.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/layout.hpp"
#include "src/store/servers.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

// "server_destroyed" for a node of one of the user's own servers that was destroyed; null otherwise, also
// when the server record cannot be read.
json unavailable_reason(store::Conn& conn, const store::configs::Node& node) {
    // An owned node keeps its server's id in source_key, so an owned node with key "n2" is checked
    // against server "n2". Other sources and an empty key answer null without a read.
    if (node.source != "owned" || node.source_key.empty())
        return nullptr;
    auto server = store::servers::get(conn, node.source_key);
    // Three steps, in this order: the read worked, a record exists, its state matches. A failed
    // read ends in null, so a node view still loads when the server record does not.
    if (server && *server && (*server)->state == "destroyed")
        return "server_destroyed";
    return nullptr;
}

}  // namespace

// Leaves password_ref out, so the reference to the node's secret never reaches a view. The
// unavailable reason is not here either, because it needs a store read; config_detail_json adds
// it.
json node_json(const store::configs::Node& node) {
    return json{{"created_at", node.created_at},
                {"method", node.method},
                {"name", node.name},
                {"node_id", node.id},
                {"port", node.port},
                {"protocol", "shadowsocks"},
                {"server", node.server},
                {"source", node.source}};
}

ServiceResult<store::configs::Config> WiredServices::resolve_config(
    const std::optional<std::string>& profile_id) {
    // A given id never falls back to the active profile: an unknown one fails in require_config.
    if (profile_id)
        return require_config(*profile_id);
    const auto active = active_config_id();
    if (!active)
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "还没有配置，先新建一套",
                                                {{"reason", "no_config"}}));
    return require_config(*active);
}

namespace {

base::Result<json, store::StoreError> summary_in(store::Store& store, const store::configs::Config& c) {
    // The lambda limits the connection handle to the count; it is released before the summary is
    // built.
    auto count = [&] {
        auto conn = store.conn();
        return store::configs::node_count(*conn, c.id);
    }();
    if (!count)
        return base::err(std::move(count.error()));
    return seed::config_summary_json(c, *count);
}

}  // namespace

JsonResult WiredServices::config_summary_json(const store::configs::Config& c) {
    auto summary = summary_in(*deps_.store, c);
    if (!summary)
        return base::err(from_store(summary.error()));
    return std::move(*summary);
}

JsonResult WiredServices::config_detail_json(const store::configs::Config& c) {
    json nodes = json::array();
    // Declared outside the block because it is used after the connection handle is gone. It stays
    // empty when no layout was saved, and then layout and layout_revision are both null while
    // their keys remain.
    std::optional<store::layout::StoredLayout> layout;
    {
        // The block ends before config_summary_json runs, since that takes a connection of its
        // own; without it this method would hold one handle while asking for a second.
        auto conn = deps_.store->conn();
        auto listed = store::configs::list_nodes(*conn, c.id);
        if (!listed)
            return base::err(from_store(listed.error()));
        for (const auto& node : *listed) {
            json item = node_json(node);
            item["unavailable_reason"] = unavailable_reason(*conn, node);
            nodes.push_back(std::move(item));
        }
        auto saved = store::layout::get(*conn, c.id);
        if (!saved)
            return base::err(from_store(saved.error()));
        layout = std::move(*saved);
    }
    auto detail = config_summary_json(c);
    if (!detail)
        return detail;
    (*detail)["nodes"] = std::move(nodes);
    (*detail)["dns"] = c.dns;
    (*detail)["tun_excludes"] = c.tun_excludes;
    (*detail)["layout"] = layout ? layout->layout : json();
    (*detail)["layout_revision"] = layout ? json(layout->revision) : json();
    return detail;
}

void WiredServices::emit_config_changed(const std::string& change, const store::configs::Config& config) {
    // Without a UI sink nothing is sent, and the payload is not built either.
    if (deps_.ui)
        deps_.ui->emit(base::UiEvents::kConfigChanged,
                       seed::config_changed_payload(*deps_.store, change, config));
}

void WiredServices::emit_node_list_changed(const std::string& reason,
                                           const std::optional<std::string>& config_id,
                                           const std::vector<std::string>& changed_node_ids) {
    if (deps_.ui)
        deps_.ui->emit(base::UiEvents::kNodeListChanged,
                       seed::node_list_changed_payload(*deps_.store, reason, config_id, changed_node_ids));
}

JsonResult WiredServices::config_list() {
    // The rows are copied out and the handle released before the loop, where each summary takes
    // its own connection.
    auto listed = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list(*conn);
    }();
    if (!listed)
        return base::err(from_store(listed.error()));
    // A default json is null, which is the answer when no profile is marked active. If several
    // were marked, the first in list order would win.
    json active;
    json configs = json::array();
    for (const auto& c : *listed) {
        if (c.is_active && active.is_null())
            active = c.id;
        auto summary = config_summary_json(c);
        // One failed summary fails the whole list, so a caller never gets a partial one.
        if (!summary)
            return summary;
        configs.push_back(std::move(*summary));
    }
    return json{{"active_config_id", std::move(active)}, {"configs", std::move(configs)}};
}

JsonResult WiredServices::config_detail(std::optional<std::string> profile_id) {
    auto profile = resolve_config(profile_id);
    if (!profile)
        return base::err(std::move(profile.error()));
    return config_detail_json(*profile);
}

// Refuses without touching the store, so the answer is the same when no profile exists.
JsonResult WiredServices::config_delete() {
    return base::err(svc_error_with_details(
        "PRECONDITION_FAILED", "全局配置不能删除；不需要的节点从节点池里移除", {{"reason", "only_config"}}));
}

JsonResult WiredServices::config_activate(std::string profile_id) {
    {
        auto conn = deps_.store->conn();
        auto global = store::configs::global(*conn);
        if (!global)
            return base::err(from_store(global.error()));
        // The empty check must come first, as the id is read through the optional. No global
        // profile and a different id give the same refusal.
        if (!*global || (*global)->id != profile_id)
            return base::err(svc_error_with_details("CONFLICT", "现在只有一套全局配置，没有可切换的配置",
                                                    {{"reason", "single_config"}}));
        // Written only when the flag is missing, so repeating the call changes nothing in the
        // store.
        if (!(*global)->is_active)
            if (auto activated = store::configs::activate(*conn, profile_id); !activated)
                return base::err(from_store(activated.error()));
    }
    // Runs after the block so that the connection handle is already released.
    auto runtime = runtime_status();
    if (!runtime)
        return runtime;
    // "changed" is false even when the flag was set just above: with one global profile there is
    // no switch from one to another.
    return json{{"active_config_id", profile_id}, {"changed", false}, {"runtime", std::move(*runtime)}};
}

}  // namespace tolm::services
