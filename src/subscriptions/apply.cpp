// Merging a parsed node list into the pool as one subscription's node set.
#include <set>

#include "base/log.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/nodes/keys.hpp"
#include "src/store/configs.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::subscriptions {

namespace {
constexpr std::string_view TARGET = "tolm_lib::subscriptions";
namespace subs = store::subscriptions;
namespace cfg = store::configs;
using base::err;

ApplyError store_error(store::StoreError e) {
    return ApplyError{ApplyError::Kind::Store, std::move(e), {}};
}
ApplyError secret_error(std::string text) {
    return ApplyError{ApplyError::Kind::Secret, {}, std::move(text)};
}

std::string or_dash(const std::optional<std::string>& v) {
    return v ? *v : "-";
}
}  // namespace

std::string ApplyError::display() const {
    return kind == Kind::Store ? store.display() : secret;
}

void ApplyError::log(const std::string& subscription_id) const {
    if (kind == Kind::Store)
        base::log::warn(TARGET, "[subscriptions] 写库失败 id={} error={}", subscription_id, store.display());
    else
        base::log::warn(TARGET, "[subscriptions] 写凭据失败 id={} error={}", subscription_id, secret);
}

store::StoreResult<std::map<std::string, std::string>> previous_current(store::Conn& conn,
                                                                        const std::string& config_id) {
    return community_nodes::previous_current(conn, {config_id});
}

base::Result<Applied, ApplyError> apply_tx(store::Conn& conn, Secrets* secrets, const std::string& id,
                                           const std::vector<nodes::ParsedNode>& list,
                                           const std::optional<std::string>& etag,
                                           const std::string& content_hash, std::int64_t now_ms,
                                           bool record_success, std::vector<std::string>& new_secret_keys) {
    auto global = cfg::ensure_global(conn);
    if (!global)
        return err(store_error(global.error()));
    const std::string global_id = global->config.id;
    auto old_links = subs::links(conn, id);
    if (!old_links)
        return err(store_error(old_links.error()));
    std::map<std::string, subs::Link> old_by_key;
    for (const auto& link : *old_links)
        old_by_key.emplace(link.remote_key, link);
    auto previous = previous_current(conn, global_id);
    if (!previous)
        return err(store_error(previous.error()));
    std::map<std::string, std::string> old_names;
    for (const auto& link : *old_links) {
        auto node = cfg::get_node(conn, link.node_id);
        if (!node)
            return err(store_error(node.error()));
        if (node->has_value())
            old_names[link.node_id] = (*node)->name;
    }
    std::optional<std::string> active_id;
    if (auto active = cfg::active(conn); active && active->has_value())
        active_id = (*active)->id;

    Applied applied;
    std::vector<subs::Link> new_links;
    std::set<std::string> seen;
    // Secret writes are gathered and stored as one batch at the end of the apply (still before the commit):
    // one file rewrite per apply instead of one per node.
    std::vector<std::pair<std::string, std::string>> secret_writes;
    std::vector<std::string> created_refs;

    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto& entry = list[index];
        const std::string key = nodes::url_source_key(entry.server, entry.port, entry.method);
        if (!seen.insert(key).second) {
            base::log::warn(TARGET, "[subscriptions] 订阅内重复节点，只保留首个 id={} key={}", id, key);
            continue;
        }
        std::optional<subs::Link> old_link;
        if (auto it = old_by_key.find(key); it != old_by_key.end()) {
            old_link = it->second;
            old_by_key.erase(it);
        }
        std::optional<cfg::Node> existing;
        {
            auto found = old_link ? cfg::get_node(conn, old_link->node_id)
                                  : cfg::find_node_by_source_key(conn, "url", key);
            if (!found)
                return err(store_error(found.error()));
            existing = std::move(*found);
        }
        std::string node_id;
        if (!existing) {
            node_id = nodes::node_id("url", key);
            const std::string ref = "node:" + node_id;
            secret_writes.emplace_back(ref, entry.password);
            created_refs.push_back(ref);
            cfg::NodeInput input{node_id,      entry.name, entry.server, entry.port,
                                 entry.method, ref,        "url",        key};
            if (auto up = cfg::upsert_node(conn, input); !up)
                return err(store_error(up.error()));
            if (auto at = cfg::attach_node(conn, global_id, node_id); !at)
                return err(store_error(at.error()));
            applied.changed_node_ids.push_back(node_id);
        } else {
            node_id = existing->id;
            auto subscribers = subs::subscribers_of_node(conn, node_id);
            if (!subscribers)
                return err(store_error(subscribers.error()));
            bool other = false;
            for (const auto& s : *subscribers)
                other = other || s != id;
            if (other && !old_link)
                base::log::warn(TARGET, "[subscriptions] 节点已被其他订阅引用，沿用先到凭据 id={} key={}", id,
                                key);
            else
                secret_writes.emplace_back(existing->password_ref, entry.password);
            auto configs = cfg::config_ids_for_node(conn, node_id);
            if (!configs)
                return err(store_error(configs.error()));
            if (configs->empty()) {
                if (auto at = cfg::attach_node(conn, global_id, node_id); !at)
                    return err(store_error(at.error()));
            }
            if (old_link && old_link->remote_name && entry.name != *old_link->remote_name &&
                existing->name == *old_link->remote_name) {
                if (auto renamed = cfg::rename_node(conn, node_id, entry.name); !renamed)
                    return err(store_error(renamed.error()));
                applied.changed_node_ids.push_back(node_id);
                ++applied.renamed;
            }
        }
        if (!old_link)
            ++applied.added;
        new_links.push_back(subs::Link{node_id, key, entry.name, static_cast<std::int64_t>(index)});
    }

    applied.removed = static_cast<std::int64_t>(old_by_key.size());
    if (auto replaced = subs::replace_links(conn, id, new_links); !replaced)
        return err(store_error(replaced.error()));
    for (const auto& [key, link] : old_by_key) {
        auto subscribers = subs::subscribers_of_node(conn, link.node_id);
        if (!subscribers)
            return err(store_error(subscribers.error()));
        if (!subscribers->empty())
            continue;
        auto node = cfg::get_node(conn, link.node_id);
        if (!node)
            return err(store_error(node.error()));
        if (!node->has_value())
            continue;
        if (auto gone = cfg::remove_node(conn, link.node_id); !gone)
            return err(store_error(gone.error()));
        applied.stale_secret_keys.push_back((*node)->password_ref);
        applied.changed_node_ids.push_back(link.node_id);
    }

    auto rec = community_nodes::reconcile_current(conn, {global_id}, *previous, old_names, active_id);
    if (!rec)
        return err(store_error(rec.error()));
    applied.changed_config_ids = rec->changed_config_ids;
    applied.replacement_node_name = rec->replacement_node_name;
    applied.current_node_changed = !rec->changed_config_ids.empty();
    if (record_success) {
        if (auto recorded = subs::record_success(conn, id, etag, now_ms, "updated", content_hash); !recorded)
            return err(store_error(recorded.error()));
    }
    // Last, so that a failed database step leaves every stored password as it was; only the caller's commit
    // can still fail after this, and it deletes the created ones again.
    if (!secret_writes.empty()) {
        if (secrets == nullptr)
            return err(
                secret_error(std::string("本地凭据存储不可用：") + community_nodes::SECRETS_NOT_INSTALLED));
        if (auto written = secrets->set_many(secret_writes); !written)
            return err(secret_error(written.error()));
        new_secret_keys.insert(new_secret_keys.end(), created_refs.begin(), created_refs.end());
    }
    if (applied.current_node_changed) {
        base::log::info(TARGET, "当前节点回落 id={} from={} to={}", id, or_dash(rec->removed_node_name),
                        or_dash(rec->replacement_node_name));
    }
    applied.node_count = static_cast<std::int64_t>(new_links.size());
    return applied;
}

}  // namespace tolm::subscriptions
