// The community refresh and the revoke.
#include <algorithm>
#include <map>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::community_nodes {

namespace {

constexpr std::string_view kRefreshLog = "tolm_lib::community_nodes";
namespace cfg = store::configs;
namespace settings = store::settings;
using base::err;

// An absent value becomes an explicit null, so the key is present in the JSON either way.
nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Joins several lambdas into one visitor. std::visit needs a call that fits each alternative, so
// an Outcome type that no lambda accepts stops the build.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Renews the record's check time after an unchanged answer; a failed write only logs.
void touch_meta(const Env& env, CacheMeta meta) {
    // `meta` is the caller's copy: its tag and hash are written back as they came, and only the
    // time is new.
    meta.checked_at = store::now_ms();
    auto guard = env.store->conn();
    if (auto saved = save_meta(*guard, meta); !saved)
        base::log::warn(kRefreshLog, "公开节点缓存时间写入失败：{}", saved.error().display());
}

}  // namespace

// One mutex for the whole process, made on first use. Both refresh and refresh_try go through it,
// so two refreshes never overlap.
std::mutex& refresh_lock() {
    static std::mutex lock;
    return lock;
}

// "state" names the alternative and is always present; the other keys depend on it.
nlohmann::json outcome_json(const Outcome& outcome) {
    return std::visit(
        Overload{
            [](const Updated& u) {
                return nlohmann::json{{"added", u.added},
                                      {"node_count", u.node_count},
                                      {"removed", u.removed},
                                      {"removed_node_name", opt_json(u.removed_node_name)},
                                      {"replacement_node_name", opt_json(u.replacement_node_name)},
                                      {"state", "updated"}};
            },
            [](const Unchanged& u) {
                return nlohmann::json{{"node_count", u.node_count}, {"state", "unchanged"}};
            },
            [](const Offline& o) {
                return nlohmann::json{
                    {"cached", o.cached}, {"message", o.message}, {"reason", o.reason}, {"state", "offline"}};
            },
            [](const NotConsented&) {
                return nlohmann::json{{"state", "not_consented"}};
            },
            [](const Busy&) {
                return nlohmann::json{{"state", "busy"}};
            },
        },
        outcome);
}

// True only if there is at least one community row and each row's password can be found. A failed
// read of rows or passwords counts as no cache, which leads to a full download and not to an
// error.
bool cached_available(const Env& env) {
    std::vector<cfg::Node> listed;
    {
        auto guard = env.store->conn();
        auto nodes = cfg::list_nodes_by_source(*guard, "community");
        if (!nodes) {
            base::log::warn(kRefreshLog, "读取公开节点失败，按没有缓存处理：{}", nodes.error().display());
            return false;
        }
        listed = std::move(*nodes);
    }
    // The empty case has to be caught here, since all_of is true for an empty range.
    if (listed.empty() || env.secrets == nullptr)
        return false;
    std::vector<std::string> refs;
    refs.reserve(listed.size());
    for (const auto& n : listed)
        refs.push_back(n.password_ref);
    // One batch read for all the passwords, made after the connection has been let go.
    auto values = env.secrets->get_many(refs);
    if (!values)
        return false;
    return std::all_of(values->begin(), values->end(), [](const auto& v) { return v.has_value(); });
}

// The caller must hold refresh_lock(). Each use of the store takes the connection in a short scope
// of its own, so it is not held by this function during the download.
Outcome refresh_with_public(const Env& env, const Fetch& fetch) {
    {
        auto guard = env.store->conn();
        if (!consent(*guard))
            return NotConsented{};
    }
    std::optional<CacheMeta> meta;
    {
        auto guard = env.store->conn();
        meta = load_meta(*guard);
    }
    // Worked out once, and used below to choose the tag, the retry, the hash shortcut and the
    // forced write.
    const bool cached = cached_available(env);
    std::optional<std::string> etag;
    // The tag is sent only when the local set is whole. Otherwise a 304 would leave the gaps
    // unfilled.
    if (meta && meta->etag && cached)
        etag = meta->etag;

    auto answer = fetch(COMMUNITY_LIST_URL, etag);
    if (!answer) {
        base::log::warn(kRefreshLog, "公开节点拉取失败，保留现有集合：{}", answer.error());
        return Offline{answer.error(), cached, "offline"};
    }
    // A server can answer 304 even though no tag was sent. It is asked once more, and a second 304
    // is then taken as it is, so this cannot loop.
    if (answer->status == 304 && !cached) {
        base::log::warn(kRefreshLog, "公开节点元数据在但本地集合不可用，强制重拉一次");
        answer = fetch(COMMUNITY_LIST_URL, std::nullopt);
        if (!answer)
            return Offline{answer.error(), false, "offline"};
    }
    // There is no body to count, so the node count comes from the old record.
    if (answer->status == 304) {
        CacheMeta kept = meta.value_or(CacheMeta{});
        touch_meta(env, kept);
        base::log::debug(kRefreshLog, "公开节点刷新：state=unchanged source=304 node_count={}",
                         kept.node_count);
        return Unchanged{kept.node_count};
    }

    // The hash covers the bytes as received, before the lossy UTF-8 step that can change them.
    const std::string hash = base::sha256_hex(answer->body);
    auto parsed = nodes::parse_subscription(base::utf8::lossy(answer->body));
    if (!parsed) {
        base::log::warn(kRefreshLog, "公开节点内容不可用，保留现有集合：{}", parsed.error().display());
        return Offline{parsed.error().display(), cached, "invalid_content"};
    }
    // Counts the skipped entries by reason. The map sorts the codes, so the log line has a steady
    // order: two skips for reason x and one for y give "x=2 y=1".
    std::map<std::string, std::int64_t> skipped;
    for (const auto& s : parsed->skipped)
        ++skipped[std::string(nodes::skip_reason_code(s.reason))];
    std::string summary;
    for (const auto& [code, count] : skipped) {
        if (!summary.empty())
            summary += ' ';
        summary += code + "=" + std::to_string(count);
    }
    const auto accepted = static_cast<std::int64_t>(parsed->nodes.size());
    base::log::info(kRefreshLog, "公开节点解析完成：nodes={} skipped={} {}", accepted, parsed->skipped.size(),
                    summary);

    // Without `cached`, the same bytes would be reported as unchanged while a password is missing.
    // The count is taken from this parse, while the stored tag stays, even if the server sent
    // another.
    if (meta && meta->content_sha256 == hash && cached) {
        CacheMeta kept = *meta;
        kept.node_count = accepted;
        touch_meta(env, kept);
        base::log::debug(kRefreshLog, "公开节点刷新：state=unchanged source=hash node_count={}", accepted);
        return Unchanged{accepted};
    }

    // An incomplete local set forces the passwords of rows that already exist to be written again.
    auto written = sync_nodes(env, parsed->nodes, !cached);
    if (!written) {
        // The user can revoke while the download runs. That is an answer to the user's own choice
        // and not a failed write, so it gets its own outcome.
        if (written.error() == CONSENT_REVOKED) {
            base::log::info(kRefreshLog, "刷新期间用户撤销了同意，本次内容不落库");
            return NotConsented{};
        }
        base::log::warn(kRefreshLog, "公开节点写入失败，整批回滚：{}", written.error());
        return Offline{"保存公开节点失败：" + written.error(), cached, "local_write"};
    }
    {
        // The record is written after the nodes, so it never describes a list that was refused.
        // The nodes are already stored by now, so a failure here is only logged.
        auto guard = env.store->conn();
        CacheMeta fresh{answer->etag, store::now_ms(), accepted, hash};
        if (auto saved = save_meta(*guard, fresh); !saved)
            base::log::warn(kRefreshLog, "公开节点缓存元数据写入失败：{}", saved.error().display());
    }
    if (env.events != nullptr) {
        for (const auto& id : written->changed_config_ids)
            env.events->config_updated(id);
        // Sent after the profile events, and also when no node id changed, because a forced write
        // may have restored passwords.
        env.events->node_list_changed("community_refreshed", written->changed_node_ids);
    }
    base::log::info(kRefreshLog, "公开免费节点已更新：{} 个", accepted);
    return Updated{written->inserted_ids,
                   written->removed_node_name,
                   written->replacement_node_name,
                   accepted,
                   written->inserted,
                   written->removed};
}

Outcome refresh(const Env& env, const Fetch& fetch) {
    // Waits for a running refresh to end, then starts from the record that one left.
    std::lock_guard lock(refresh_lock());
    return refresh_with_public(env, fetch);
}

Outcome refresh_try(const Env& env, const Fetch& fetch) {
    // Never waits: if the lock is taken, it returns Busy before consent is read or anything is
    // downloaded.
    std::unique_lock lock(refresh_lock(), std::try_to_lock);
    if (!lock.owns_lock())
        return Busy{};
    return refresh_with_public(env, fetch);
}

Outcome refresh(const Env& env) {
    return refresh(env, public_fetch());
}

Outcome refresh_try(const Env& env) {
    return refresh_try(env, public_fetch());
}

// Deletes the rows, repairs the global profile's current node, turns consent off and drops the
// record in one transaction. Passwords and events follow only after the commit.
store::StoreResult<nlohmann::json> revoke(const Env& env) {
    // Held in an optional so that the connection can be let go before the function ends. `conn`
    // refers into it and must not be used after the reset.
    std::optional<store::ConnGuard> guard(env.store->conn());
    store::Conn& conn = **guard;
    auto listed = cfg::list_nodes_by_source(conn, "community");
    if (!listed)
        return err(std::move(listed).error());
    // With no rows there is no current node to repair and no event to send; consent is still
    // written as "0". A second revoke ends up here.
    if (listed->empty()) {
        if (auto set = settings::set(conn, settings::COMMUNITY_NODES_CONSENT, "0"); !set)
            return err(std::move(set).error());
        (void)settings::remove(conn, settings::COMMUNITY_NODES_CACHE);
        return nlohmann::json{
            {"removed", 0}, {"removed_node_name", nullptr}, {"replacement_node_name", nullptr}};
    }
    auto global = cfg::ensure_global(conn);
    if (!global)
        return err(std::move(global).error());
    const std::string global_id = global->config.id;
    // The names are collected before the rows go, because the answer still has to name the node
    // that was removed.
    std::map<std::string, std::string> names;
    for (const auto& n : *listed)
        names[n.id] = n.name;
    // Has to be read before the deletes: afterwards the profile may no longer say which node was
    // current.
    auto previous = previous_current(conn, {global_id});
    if (!previous)
        return err(std::move(previous).error());
    std::optional<std::string> active_id;
    // A failed read is treated the same as having no active profile, and does not stop the revoke.
    if (auto active = cfg::active(conn); active && active->has_value())
        active_id = (*active)->id;

    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return err(std::move(tx).error());
    std::vector<std::string> refs;
    std::vector<std::string> ids;
    for (const auto& n : *listed) {
        if (auto del = cfg::delete_node(conn, n.id); !del)
            return err(std::move(del).error());
        // The references are kept because the rows that hold them are gone by the time the
        // passwords are deleted.
        refs.push_back(n.password_ref);
        ids.push_back(n.id);
    }
    // Runs after the deletes, so a community node can no longer be picked as the replacement.
    auto rec = reconcile_current(conn, {global_id}, *previous, names, active_id);
    if (!rec)
        return err(std::move(rec).error());
    if (auto set = settings::set(conn, settings::COMMUNITY_NODES_CONSENT, "0"); !set)
        return err(std::move(set).error());
    if (auto removed = settings::remove(conn, settings::COMMUNITY_NODES_CACHE); !removed)
        return err(std::move(removed).error());
    if (auto committed = tx->commit(); !committed)
        return err(std::move(committed).error());
    // Lets the connection go before the secret store and the event listeners are called, so
    // neither runs while it is held here.
    guard.reset();

    // Left until after the commit: if the transaction fails, the rows that stay still have their
    // passwords.
    delete_secrets(env.secrets, refs);
    if (env.events != nullptr) {
        for (const auto& id : rec->changed_config_ids)
            env.events->config_updated(id);
        env.events->node_list_changed("community_revoked", ids);
    }
    base::log::info(kRefreshLog, "公开免费节点已关闭：删除 {} 个", ids.size());
    return nlohmann::json{{"removed", static_cast<std::int64_t>(ids.size())},
                          {"removed_node_name", opt_json(rec->removed_node_name)},
                          {"replacement_node_name", opt_json(rec->replacement_node_name)}};
}

}  // namespace tolm::community_nodes
