#include "src/community_nodes/community_nodes.hpp"

#include <algorithm>
#include <set>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/nodes/keys.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::community_nodes {

namespace {

constexpr std::string_view kCommunityNodesLog = "tolm_lib::community_nodes";
namespace cfg = store::configs;
namespace settings = store::settings;
using base::err;

std::string password_ref_for(const std::string& node_id) {
    return "node:" + node_id;
}

std::optional<std::string> json_opt_string(const nlohmann::json& v) {
    if (v.is_null())
        return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

// ---- Consent, record, identity, status ----

bool consent(store::Conn& conn) {
    auto value = settings::get(conn, settings::COMMUNITY_NODES_CONSENT);
    if (!value || !value->has_value())
        return false;
    return base::utf8::trim(**value) == "1";
}

std::string meta_text(const CacheMeta& meta) {
    nlohmann::ordered_json j;
    j["etag"] = meta.etag ? nlohmann::ordered_json(*meta.etag) : nlohmann::ordered_json(nullptr);
    j["checked_at"] = meta.checked_at;
    j["node_count"] = meta.node_count;
    j["content_sha256"] =
        meta.content_sha256 ? nlohmann::ordered_json(*meta.content_sha256) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

std::optional<CacheMeta> parse_meta(std::string_view text) {
    try {
        const auto j = nlohmann::json::parse(text);
        if (!j.is_object())
            return std::nullopt;
        CacheMeta meta;
        if (auto it = j.find("etag"); it != j.end())
            meta.etag = json_opt_string(*it);
        if (auto it = j.find("checked_at"); it != j.end() && !it->is_null()) {
            if (!it->is_number_integer())
                return std::nullopt;
            meta.checked_at = it->get<std::int64_t>();
        }
        if (auto it = j.find("node_count"); it != j.end() && !it->is_null()) {
            if (!it->is_number_integer())
                return std::nullopt;
            meta.node_count = it->get<std::int64_t>();
        }
        if (auto it = j.find("content_sha256"); it != j.end())
            meta.content_sha256 = json_opt_string(*it);
        return meta;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<CacheMeta> load_meta(store::Conn& conn) {
    auto value = settings::get(conn, settings::COMMUNITY_NODES_CACHE);
    if (!value || !value->has_value())
        return std::nullopt;
    return parse_meta(**value);
}

store::StoreResult<void> save_meta(store::Conn& conn, const CacheMeta& meta) {
    std::string text;
    try {
        text = meta_text(meta);
    } catch (const nlohmann::json::exception& e) {
        return err(store::StoreError::invalid(std::string("缓存元数据不是合法 JSON：") + e.what()));
    }
    return settings::set(conn, settings::COMMUNITY_NODES_CACHE, text);
}

std::string source_key(std::string_view server, std::uint16_t port, std::string_view method,
                       std::string_view password) {
    std::string text;
    text.append(server).push_back('\x1f');
    text.append(std::to_string(port)).push_back('\x1f');
    text.append(method).push_back('\x1f');
    text.append(password);
    return base::sha256_hex(text);
}

nlohmann::json status(store::Store& store) {
    auto guard = store.conn();
    nlohmann::json out = nlohmann::json::object();
    out["consented"] = consent(*guard);
    auto listed = cfg::list_nodes_by_source(*guard, "community");
    out["node_count"] = listed ? static_cast<std::int64_t>(listed->size()) : 0;
    auto meta = load_meta(*guard);
    out["checked_at"] = (meta && meta->checked_at > 0) ? nlohmann::json(store::iso_from_ms(meta->checked_at))
                                                       : nlohmann::json(nullptr);
    out["source"] = COMMUNITY_LIST_URL;
    return out;
}

// ---- Current node repair, secrets ----

store::StoreResult<CurrentMap> previous_current(store::Conn& conn,
                                                const std::vector<std::string>& config_ids) {
    CurrentMap out;
    for (const auto& id : config_ids) {
        auto profile = cfg::get(conn, id);
        if (!profile)
            return err(std::move(profile).error());
        if (profile->has_value() && (*profile)->current_node_id)
            out[id] = *(*profile)->current_node_id;
    }
    return out;
}

store::StoreResult<Reconciled> reconcile_current(store::Conn& conn, std::vector<std::string> config_ids,
                                                 const CurrentMap& previous,
                                                 const std::map<std::string, std::string>& names,
                                                 const std::optional<std::string>& active_id) {
    if (active_id) {
        std::stable_partition(config_ids.begin(), config_ids.end(),
                              [&](const std::string& id) { return id == *active_id; });
    }
    Reconciled out;
    if (previous.empty()) {
        for (const auto& id : config_ids) {
            auto listed = cfg::list_nodes(conn, id);
            if (!listed)
                return err(std::move(listed).error());
        }
        return out;
    }
    bool name_found = false;
    for (const auto& id : config_ids) {
        auto listed = cfg::list_nodes(conn, id);
        if (!listed)
            return err(std::move(listed).error());
        auto prev = previous.find(id);
        if (prev == previous.end())
            continue;
        const bool still_there = std::any_of(listed->begin(), listed->end(),
                                             [&](const cfg::Node& n) { return n.id == prev->second; });
        if (still_there)
            continue;
        std::optional<std::string> replacement_id;
        std::optional<std::string> replacement_name;
        if (!listed->empty()) {
            replacement_id = listed->front().id;
            replacement_name = listed->front().name;
        }
        cfg::ConfigPatch patch;
        patch.current_node_id = replacement_id;
        auto updated = cfg::update(conn, id, patch);
        if (!updated)
            return err(std::move(updated).error());
        if (!name_found) {
            if (auto it = names.find(prev->second); it != names.end()) {
                out.removed_node_name = it->second;
                name_found = true;
            }
            out.replacement_node_name = replacement_name;
        }
        out.changed_config_ids.push_back(id);
    }
    return out;
}

void delete_secrets(Secrets* secrets, const std::vector<std::string>& names) {
    if (names.empty())
        return;
    if (secrets == nullptr) {
        for (const auto& name : names)
            base::log::warn(kCommunityNodesLog, "删除节点凭据失败 ref={}：本地凭据存储不可用：{}", name,
                            SECRETS_NOT_INSTALLED);
        return;
    }
    // One file write for the whole list; only when that fails is each entry tried on its own, so that one
    // bad entry does not keep the others.
    if (secrets->remove_many(names))
        return;
    for (const auto& name : names) {
        auto removed = secrets->remove(name);
        if (!removed)
            base::log::warn(kCommunityNodesLog, "删除节点凭据失败 ref={}：{}", name, removed.error());
    }
}

// ---- The write ----

namespace {

struct Keyed {
    const nodes::ParsedNode* node;
    std::string key;
    std::string id;
};

// The list without repeated source keys, first occurrence kept.
std::vector<Keyed> unique_keyed(const std::vector<nodes::ParsedNode>& list) {
    std::vector<Keyed> out;
    std::set<std::string> seen;
    for (const auto& n : list) {
        auto key = source_key(n.server, n.port, n.method, n.password);
        if (!seen.insert(key).second)
            continue;
        auto id = nodes::node_id("community", key);
        out.push_back(Keyed{&n, std::move(key), std::move(id)});
    }
    return out;
}

}  // namespace

base::Result<Applied, std::string> sync_nodes(const Env& env, const std::vector<nodes::ParsedNode>& list,
                                              bool force) {
    std::optional<store::ConnGuard> guard(env.store->conn());
    store::Conn& conn = **guard;

    auto existing = cfg::list_nodes_by_source(conn, "community");
    if (!existing)
        return err(existing.error().display());
    auto global = cfg::ensure_global(conn);
    if (!global)
        return err(global.error().display());
    const std::string global_id = global->config.id;
    std::map<std::string, std::string> names;
    std::map<std::string, cfg::Node> by_id;
    for (const auto& n : *existing) {
        names[n.id] = n.name;
        by_id[n.id] = n;
    }
    auto previous = previous_current(conn, {global_id});
    if (!previous)
        return err(previous.error().display());
    std::optional<std::string> active_id;
    if (auto active = cfg::active(conn); active && active->has_value())
        active_id = (*active)->id;

    const auto keyed = unique_keyed(list);

    // Password pass, outside the transaction: the secret store has no transaction of its own.
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> new_refs;
    for (const auto& k : keyed) {
        const bool exists = by_id.count(k.id) != 0;
        if (exists && !force)
            continue;
        if (base::utf8::trim(k.node->password).empty())
            return err(std::string("保存公开节点凭据失败：") + SECRET_EMPTY);
        writes.emplace_back(password_ref_for(k.id), k.node->password);
        if (!exists)
            new_refs.push_back(password_ref_for(k.id));
    }
    if (!writes.empty()) {
        if (env.secrets == nullptr)
            return err(std::string("保存公开节点凭据失败：本地凭据存储不可用：") + SECRETS_NOT_INSTALLED);
        auto written = env.secrets->set_many(writes);
        if (!written)
            return err("保存公开节点凭据失败：" + written.error());
    }

    auto fail = [&](std::string text) -> base::Result<Applied, std::string> {
        delete_secrets(env.secrets, new_refs);
        return err(std::move(text));
    };

    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return fail(tx.error().display());

    Applied applied;
    std::set<std::string> listed_keys;
    for (const auto& k : keyed) {
        listed_keys.insert(k.key);
        cfg::NodeInput input{k.id,           k.node->name,           k.node->server, k.node->port,
                             k.node->method, password_ref_for(k.id), "community",    k.key};
        if (auto up = cfg::upsert_node(conn, input); !up) {
            tx->rollback();
            return fail(up.error().display());
        }
        if (auto at = cfg::attach_node(conn, global_id, k.id); !at) {
            tx->rollback();
            return fail(at.error().display());
        }
        if (by_id.count(k.id) == 0) {
            applied.inserted_ids.push_back(k.id);
            applied.changed_node_ids.push_back(k.id);
            ++applied.inserted;
        }
    }

    std::vector<std::string> stale_refs;
    for (const auto& n : *existing) {
        if (listed_keys.count(n.source_key) != 0)
            continue;
        if (auto del = cfg::delete_node(conn, n.id); !del) {
            tx->rollback();
            return fail(del.error().display());
        }
        stale_refs.push_back(n.password_ref);
        applied.changed_node_ids.push_back(n.id);
        ++applied.removed;
    }

    auto rec = reconcile_current(conn, {global_id}, *previous, names, active_id);
    if (!rec) {
        tx->rollback();
        return fail(rec.error().display());
    }
    applied.removed_node_name = rec->removed_node_name;
    applied.replacement_node_name = rec->replacement_node_name;
    applied.changed_config_ids = rec->changed_config_ids;

    if (!consent(conn)) {
        tx->rollback();
        return fail(CONSENT_REVOKED);
    }
    if (auto committed = tx->commit(); !committed) {
        base::log::warn(kCommunityNodesLog, "公开节点写入提交失败，整批回滚：{}",
                        committed.error().display());
        tx->rollback();
        return fail(committed.error().display());
    }
    guard.reset();
    delete_secrets(env.secrets, stale_refs);
    return applied;
}

}  // namespace tolm::community_nodes
