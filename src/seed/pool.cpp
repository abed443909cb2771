/*
 * Turns lists of free nodes into pool rows, stored passwords and profile links. Syncing and
 * merging both derive a node's id, source key and password reference through identity_of, so equal
 * name, server, port and method lead to the same row. sync_seed_nodes reads the pool and writes it
 * under one hold of the store lock, then deletes stale passwords and sends events once the lock is
 * free. merge_after_refresh starts from the cached document, stores the passwords and then runs
 * merge_into_global under a second hold. In both, a return before the commit gives up the whole
 * transaction.
 */
#include "src/seed/pool.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/log.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/nodes/keys.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/events.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"

namespace tolm::seed {

namespace {

constexpr std::string_view kPoolTarget = "tolm_lib::seed";
namespace cfg = store::configs;

// What a node is recognised by. The password is not part of it: a new password updates the same
// row, while a new name makes a new node and lets the old one count as removed.
struct Identity {
    std::string source_key;
    std::string id;
    std::string password_ref;
};

// Each value is built from the one before, so the moves have to wait for the return: an id "x"
// gives the reference "node:x".
Identity identity_of(const SeedNode& node) {
    std::string key = nodes::source_key(node.name, node.server, node.port, node.method);
    std::string id = nodes::node_id("seed", key);
    std::string ref = "node:" + id;
    return {std::move(key), std::move(id), std::move(ref)};
}

// The row receives the reference to the password, not the password itself. The source "seed" is
// what the pool queries below select free nodes by.
cfg::NodeInput node_input(const SeedNode& node, const Identity& identity) {
    return cfg::NodeInput{identity.id,         node.name,          node.server,
                          node.port,           node.method,        identity.password_ref,
                          std::string("seed"), identity.source_key};
}

std::string secrets_unavailable() {
    return secrets::SecretError::not_installed().message();
}

// Stores every password of `nodes` in one write of the secret store.
base::Result<void, std::string> store_passwords(community_nodes::Secrets* secrets,
                                                const std::vector<std::pair<SeedNode, Identity>>& nodes) {
    // This test comes before the one for a null store on purpose: with nothing to save, a missing
    // secret store is no error, and an installed one is spared a write.
    if (nodes.empty())
        return {};
    if (secrets == nullptr)
        return base::err(secrets_unavailable());
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(nodes.size());
    for (const auto& [node, identity] : nodes)
        entries.emplace_back(identity.password_ref, node.password);
    return secrets->set_many(entries);
}

// The profile ids with the active one first, the others in their order.
std::vector<std::string> active_first(std::vector<std::string> ids,
                                      const std::optional<std::string>& active) {
    // The partition is stable, so ids b, a, c with a active become a, b, c. An active profile that
    // is not in the list changes nothing.
    if (active)
        std::stable_partition(ids.begin(), ids.end(), [&](const std::string& id) { return id == *active; });
    return ids;
}

// The pool as it was before the sync wrote to it. Added and removed nodes are judged against this
// copy, and config_ids are the profiles that will receive the new list.
struct PoolBefore {
    std::vector<cfg::Node> free_nodes;
    std::set<std::string> exclusions;
    std::vector<std::string> config_ids;
};

// One failed read fails the whole snapshot. Going on without the exclusions, for example, would
// bring back nodes that were excluded.
base::Result<PoolBefore, std::string> read_pool(store::Conn& conn) {
    PoolBefore out;
    auto listed = cfg::list_nodes_by_source(conn, "seed");
    if (!listed)
        return base::err(listed.error().display());
    out.free_nodes = std::move(*listed);
    auto excluded = cfg::seed_exclusions(conn);
    if (!excluded)
        return base::err(excluded.error().display());
    out.exclusions = std::move(*excluded);
    auto configs = cfg::config_ids_with_source(conn, "seed");
    if (!configs)
        return base::err(configs.error().display());
    out.config_ids = std::move(*configs);
    return out;
}

// Work that has to wait for the commit: the password references to delete and the profiles to
// announce, in the order they were repaired.
struct SyncWrite {
    SeedSyncOutcome outcome;
    std::vector<std::string> stale_secrets;
    std::vector<std::string> repaired;
};

// Steps 3 to 9 of a sync, under the store lock the caller holds.
base::Result<SyncWrite, std::string> write_sync(store::Conn& conn, community_nodes::Secrets* secrets,
                                                const PoolBefore& before, const std::vector<SeedNode>& list) {
    // Serves twice: an id missing here is a newly added node, and the name of a deleted node can
    // still be reported after its row is gone.
    std::map<std::string, std::string> names;
    for (const auto& n : before.free_nodes)
        names.emplace(n.id, n.name);
    // The current nodes are noted before anything is deleted, since the repair below compares them
    // with the members left afterwards. A profile without a current node gets no entry and is
    // skipped there.
    std::map<std::string, std::string> current;
    for (const auto& id : before.config_ids)
        if (auto c = cfg::get(conn, id); c && *c && (*c)->current_node_id)
            current.emplace(id, *(*c)->current_node_id);
    std::optional<std::string> active;
    if (auto a = cfg::active(conn); a && *a)
        active = (*a)->id;

    // From here to the commit, each error return leaves the transaction uncommitted, so the old
    // rows stay as they were.
    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return base::err(tx.error().display());

    // Excluded nodes drop out before the passwords are written, so they get neither a secret nor a
    // row.
    std::vector<std::pair<SeedNode, Identity>> kept;
    for (const auto& node : list) {
        Identity identity = identity_of(node);
        if (!before.exclusions.contains(identity.source_key))
            kept.emplace_back(node, std::move(identity));
    }
    // Passwords go in before the rows, so that no committed row refers to a password that was not
    // stored.
    if (auto stored = store_passwords(secrets, kept); !stored)
        return base::err(std::move(stored).error());

    SyncWrite out;
    std::set<std::string> retained;
    for (const auto& [node, identity] : kept) {
        if (auto written = cfg::upsert_node(conn, node_input(node, identity)); !written)
            return base::err(written.error().display());
        // Every profile that already held a free node gets the whole new list, which also gives
        // the repair below its candidates.
        for (const auto& config_id : before.config_ids)
            if (auto attached = cfg::attach_node(conn, config_id, identity.id); !attached)
                return base::err(attached.error().display());
        // With A and B in the pool and a list of B and C, C counts as added here and A as removed
        // below, so the changed ids are C, A.
        if (!names.contains(identity.id)) {
            ++out.outcome.added;
            out.outcome.changed_node_ids.push_back(identity.id);
        }
        retained.insert(identity.id);
    }
    for (const auto& existing : before.free_nodes) {
        // An excluded node that is already in the pool stays, even when the new list no longer has
        // it.
        if (before.exclusions.contains(existing.source_key) || retained.contains(existing.id))
            continue;
        if (auto deleted = cfg::delete_node(conn, existing.id); !deleted)
            return base::err(deleted.error().display());
        out.stale_secrets.push_back(existing.password_ref);
        out.outcome.changed_node_ids.push_back(existing.id);
        ++out.outcome.removed;
    }

    // The outcome has room for one lost node and one replacement, so the active profile goes first
    // and its pair is the one reported if it needs a repair.
    for (const auto& config_id : active_first(before.config_ids, active)) {
        const auto was = current.find(config_id);
        if (was == current.end())
            continue;
        std::vector<cfg::Node> members;
        if (auto listed = cfg::list_nodes(conn, config_id))
            members = std::move(*listed);
        // The current node is still a member, either because it was kept or because it is not a
        // free node, so the profile needs no repair.
        if (std::any_of(members.begin(), members.end(),
                        [&](const cfg::Node& n) { return n.id == was->second; }))
            continue;
        const auto name = names.find(was->second);
        // The first member in the profile's own order takes over. It may be a node just attached
        // above, or one from another source.
        const cfg::Node* replacement = members.empty() ? nullptr : &members.front();
        cfg::ConfigPatch patch;
        patch.current_node_id = replacement ? std::optional<std::string>(replacement->id) : std::nullopt;
        if (auto updated = cfg::update(conn, config_id, patch); !updated)
            return base::err(updated.error().display());
        // Later profiles are still repaired and announced, but once a name is set they no longer
        // change it.
        if (!out.outcome.removed_node_name) {
            out.outcome.removed_node_name =
                name == names.end() ? std::nullopt : std::optional<std::string>(name->second);
            out.outcome.replacement_node_name =
                replacement ? std::optional<std::string>(replacement->name) : std::nullopt;
        }
        out.repaired.push_back(config_id);
    }
    if (auto committed = tx->commit(); !committed)
        return base::err(committed.error().display());
    return out;
}

void warn_merge_failed(const MergeError& e) {
    base::log::warn(kPoolTarget, "刷新后把种子节点并入全局配置失败（下次刷新会重试）：{}", e.display());
}

}  // namespace

Env process_env(store::Store& store) {
    return Env{&store, community_nodes::installed_secrets(), {}, {}};
}

// Keying by content lets a new document be stored beside the old one, which stays readable until
// the cache row points to the new hash.
std::string document_key(const std::string& content_sha256) {
    return "seed:" + content_sha256;
}

// The row supplies the hash, the hash the key, and the stored text is parsed like a fresh
// download. A row whose document is lost or damaged therefore counts as no cache at all.
std::optional<std::vector<SeedNode>> load_nodes_with(store::Conn& conn, community_nodes::Secrets* secrets) {
    auto row = store::seed_cache::load(conn);
    if (!row || !*row || secrets == nullptr)
        return std::nullopt;
    auto text = secrets->get(document_key((*row)->content_sha256));
    if (!text || !*text)
        return std::nullopt;
    auto parsed = parse_seed(**text);
    if (!parsed)
        return std::nullopt;
    return std::move(parsed->nodes);
}

base::Result<SeedSyncOutcome, std::string> sync_seed_nodes(const Env& env,
                                                           const std::vector<SeedNode>& nodes) {
    // Declared outside the block so that the results outlive the connection, whose lock must be
    // released before emit_config_updated reads the store again.
    SyncWrite written;
    {
        auto conn = env.store->conn();
        auto before = read_pool(*conn);
        if (!before)
            return base::err(std::move(before).error());
        // An empty pool gets its first free nodes through the merge, which also picks the profile
        // for them, so the sync reports zero changes and writes no password.
        if (before->free_nodes.empty())
            return SeedSyncOutcome{};
        auto done = write_sync(*conn, env.secrets, *before, nodes);
        if (!done)
            return base::err(std::move(done).error());
        written = std::move(*done);
    }
    // A rolled-back sync still finds its nodes' passwords: they go only once the deletion is committed.
    if (!written.stale_secrets.empty() && env.secrets != nullptr)
        (void)env.secrets->remove_many(written.stale_secrets);
    for (const auto& config_id : written.repaired)
        emit_config_updated(*env.store, config_id);
    return std::move(written.outcome);
}

// Exclusions are not applied to the nodes written here; merge_after_refresh has filtered them.
// They are applied to the links, because the pool can hold excluded nodes from earlier.
base::Result<GlobalMerge, MergeError> merge_into_global(store::Conn& conn,
                                                        const std::vector<SeedNode>& nodes) {
    auto tx = store::Transaction::begin(conn);
    if (!tx)
        return base::err(MergeError::store(std::move(tx).error()));
    // Inside the transaction, so a profile created here disappears again if a later step fails.
    auto global = cfg::ensure_global(conn);
    if (!global)
        return base::err(MergeError::store(std::move(global).error()));
    GlobalMerge out{global->config.id, {}};
    for (const auto& node : nodes)
        if (auto written = cfg::upsert_node(conn, node_input(node, identity_of(node))); !written)
            return base::err(MergeError::store(std::move(written).error()));
    auto excluded = cfg::seed_exclusions(conn);
    if (!excluded)
        return base::err(MergeError::store(std::move(excluded).error()));
    auto free_nodes = cfg::list_nodes_by_source(conn, "seed");
    if (!free_nodes)
        return base::err(MergeError::store(std::move(free_nodes).error()));
    std::vector<std::string> ids;
    for (const auto& n : *free_nodes)
        if (!excluded->contains(n.source_key))
            ids.push_back(n.id);
    // Only links that did not exist before are reported back, which is how a repeated merge ends
    // without events.
    auto attached = cfg::attach_nodes(conn, out.config_id, ids);
    if (!attached)
        return base::err(MergeError::store(std::move(attached).error()));
    out.attached = std::move(attached->attached);
    if (auto committed = tx->commit(); !committed)
        return base::err(MergeError::store(std::move(committed).error()));
    return out;
}

void merge_after_refresh(const Env& env) {
    std::vector<std::pair<SeedNode, Identity>> kept;
    {
        auto conn = env.store->conn();
        // A missing cache is treated as an empty list and not as a failure: free nodes already in
        // the pool can still be attached.
        auto cached = load_nodes_with(*conn, env.secrets).value_or(std::vector<SeedNode>{});
        auto excluded = cfg::seed_exclusions(*conn);
        if (!excluded)
            return warn_merge_failed(MergeError::store(std::move(excluded).error()));
        for (auto& node : cached) {
            Identity identity = identity_of(node);
            if (!excluded->contains(identity.source_key))
                kept.emplace_back(std::move(node), std::move(identity));
        }
    }
    // Runs between the two holds of the store lock and ahead of the merge, which expects the
    // passwords to be in place.
    if (auto stored = store_passwords(env.secrets, kept); !stored)
        return warn_merge_failed(MergeError::secret(std::move(stored).error()));
    std::vector<SeedNode> nodes;
    nodes.reserve(kept.size());
    for (auto& [node, identity] : kept)
        nodes.push_back(std::move(node));
    // The lambda limits the connection to the merge itself, so the lock is free again when the
    // events below read the store.
    base::Result<GlobalMerge, MergeError> merged = [&] {
        auto conn = env.store->conn();
        return merge_into_global(*conn, nodes);
    }();
    if (!merged)
        return warn_merge_failed(merged.error());
    if (merged->attached.empty())
        return;
    emit_node_list_changed(*env.store, "bindings_changed", merged->config_id, merged->attached);
    emit_config_updated(*env.store, merged->config_id);
}

}  // namespace tolm::seed
