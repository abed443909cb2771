// Listing aside (views.cpp): enable, rename, delete and the two queries of the refresh scheduler.
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::subscriptions {

namespace {
constexpr std::string_view kManageLog = "tolm_lib::subscriptions";
namespace subs = store::subscriptions;
namespace cfg = store::configs;
using base::err;

SubError not_found() {
    return SubError::make("NOT_FOUND", "subscription_not_found", false);
}

std::string or_dash_text(const std::optional<std::string>& v) {
    return v ? *v : "-";
}

// Reads the row back after a one-statement change and builds its summary and count, under the lock.
SubResult<std::pair<nlohmann::json, std::int64_t>> read_back(store::Conn& conn, Secrets* secrets,
                                                             const std::string& id) {
    auto row = subs::get(conn, id);
    if (!row)
        return err(db_error(row.error()));
    if (!row->has_value())
        return err(not_found());
    auto summary = summary_json(conn, secrets, **row);
    if (!summary)
        return err(db_error(summary.error()));
    auto count = subs::node_count(conn, id);
    if (!count)
        return err(db_error(count.error()));
    return std::make_pair(std::move(*summary), *count);
}
}  // namespace

SubResult<bool> is_enabled(const Env& env, const std::string& id) {
    auto guard = env.store->conn();
    auto row = subs::get(*guard, id);
    if (!row)
        return err(db_error(row.error()));
    return row->has_value() && (*row)->enabled;
}

std::int64_t node_count(const Env& env, const std::string& id) {
    auto guard = env.store->conn();
    return subs::node_count(*guard, id).value_or(0);
}

SubResult<nlohmann::json> set_enabled(const Env& env, const std::string& id, bool enabled) {
    std::pair<nlohmann::json, std::int64_t> result;
    {
        auto guard = env.store->conn();
        auto matched = subs::set_enabled(*guard, id, enabled);
        if (!matched)
            return err(db_error(matched.error()));
        if (!*matched)
            return err(not_found());
        auto back = read_back(*guard, env.secrets, id);
        if (!back)
            return err(std::move(back).error());
        result = std::move(*back);
    }
    emit_changed(env, id, "enabled", result.second);
    base::log::info(kManageLog, "订阅启停 id={} enabled={}", id, enabled);
    return std::move(result.first);
}

SubResult<nlohmann::json> rename(const Env& env, const std::string& id, std::string_view name) {
    const std::string trimmed(base::utf8::trim(name));
    if (trimmed.empty())
        return err(SubError::make("INVALID_ARGUMENT", "invalid_name", false));
    std::pair<nlohmann::json, std::int64_t> result;
    {
        auto guard = env.store->conn();
        auto row = subs::get(*guard, id);
        if (!row)
            return err(db_error(row.error()));
        if (!row->has_value())
            return err(not_found());
        auto matched = subs::rename(*guard, id, trimmed);
        if (!matched)
            return err(db_error(matched.error()));
        if (!*matched)
            return err(not_found());
        auto back = read_back(*guard, env.secrets, id);
        if (!back)
            return err(std::move(back).error());
        result = std::move(*back);
    }
    emit_changed(env, id, "updated", result.second);
    base::log::info(kManageLog, "订阅已改名 id={} name={}", id, trimmed);
    return std::move(result.first);
}

void delete_secrets(Secrets* secrets, const std::vector<std::string>& keys) {
    if (secrets == nullptr || keys.empty())
        return;
    if (secrets->remove_many(keys))
        return;
    for (const auto& key : keys)
        (void)secrets->remove(key);
}

SubResult<nlohmann::json> remove(const Env& env, const std::string& id) {
    std::string url_ref;
    std::vector<std::string> removed_ids;
    std::vector<std::string> stale_refs;
    std::int64_t kept = 0;
    community_nodes::Reconciled rec;
    {
        auto guard = env.store->conn();
        store::Conn& conn = *guard;
        auto row = subs::get(conn, id);
        if (!row)
            return err(db_error(row.error()));
        if (!row->has_value())
            return err(not_found());
        url_ref = (*row)->url_ref;
        auto links = subs::links(conn, id);
        if (!links)
            return err(db_error(links.error()));
        auto global = cfg::ensure_global(conn);
        if (!global)
            return err(db_error(global.error()));
        const std::string global_id = global->config.id;
        auto previous = previous_current(conn, global_id);
        if (!previous)
            return err(db_error(previous.error()));
        std::map<std::string, std::string> names;
        for (const auto& link : *links) {
            if (auto node = cfg::get_node(conn, link.node_id); node && node->has_value())
                names[link.node_id] = (*node)->name;
        }
        std::optional<std::string> active_id;
        if (auto active = cfg::active(conn); active && active->has_value())
            active_id = (*active)->id;

        auto tx = store::Transaction::begin(conn);
        if (!tx)
            return err(db_error(tx.error()));
        if (auto cleared = subs::replace_links(conn, id, {}); !cleared)
            return err(db_error(cleared.error()));
        for (const auto& link : *links) {
            auto subscribers = subs::subscribers_of_node(conn, link.node_id);
            if (!subscribers)
                return err(db_error(subscribers.error()));
            if (!subscribers->empty()) {
                ++kept;
                continue;
            }
            auto node = cfg::get_node(conn, link.node_id);
            if (!node)
                return err(db_error(node.error()));
            if (!node->has_value())
                continue;
            if (auto gone = cfg::remove_node(conn, link.node_id); !gone)
                return err(db_error(gone.error()));
            removed_ids.push_back(link.node_id);
            stale_refs.push_back((*node)->password_ref);
        }
        if (auto gone = subs::delete_row(conn, id); !gone)
            return err(db_error(gone.error()));
        auto reconciled = community_nodes::reconcile_current(conn, {global_id}, *previous, names, active_id);
        if (!reconciled)
            return err(db_error(reconciled.error()));
        rec = std::move(*reconciled);
        if (auto committed = tx->commit(); !committed)
            return err(db_error(committed.error()));
    }
    // The node passwords and the address go in one batch; failures are ignored.
    stale_refs.push_back(url_ref);
    subscriptions::delete_secrets(env.secrets, stale_refs);
    if (env.events != nullptr) {
        for (const auto& config_id : rec.changed_config_ids)
            env.events->config_updated(config_id);
    }
    emit_nodes_changed(env, "subscription_deleted", removed_ids);
    emit_changed(env, id, "deleted", 0);
    const bool changed = !rec.changed_config_ids.empty();
    if (changed) {
        base::log::info(kManageLog, "当前节点回落 id={} from={} to={}", id,
                        or_dash_text(rec.removed_node_name), or_dash_text(rec.replacement_node_name));
    }
    base::log::info(kManageLog,
                    "订阅已删除 id={} removed_nodes={} kept_nodes={} current_node_changed={} replacement={}",
                    id, removed_ids.size(), kept, changed, or_dash_text(rec.replacement_node_name));
    return nlohmann::json{
        {"current_node_changed", changed},
        {"kept_nodes", kept},
        {"removed_nodes", static_cast<std::int64_t>(removed_ids.size())},
        {"replacement_node_name",
         rec.replacement_node_name ? nlohmann::json(*rec.replacement_node_name) : nlohmann::json(nullptr)}};
}

}  // namespace tolm::subscriptions
