// Merging a parsed node list into the pool as one subscription's node set.
#include <set>

#include "base/log.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/nodes/keys.hpp"
#include "src/store/configs.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::subscriptions {

namespace {
constexpr std::string_view kApplyLog = "tolm_lib::subscriptions";
namespace subs = store::subscriptions;
namespace cfg = store::configs;
using base::err;

// Fills the one detail that kind points to and leaves the other empty; display and log read only
// the matching one.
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
        base::log::warn(kApplyLog, "[subscriptions] 写库失败 id={} error={}", subscription_id,
                        store.display());
    else
        base::log::warn(kApplyLog, "[subscriptions] 写凭据失败 id={} error={}", subscription_id, secret);
}

store::StoreResult<std::map<std::string, std::string>> previous_current(store::Conn& conn,
                                                                        const std::string& config_id) {
    return community_nodes::previous_current(conn, {config_id});
}

namespace {

// What the pool looked like before the apply: the subscription's links by source key, the global
// configuration's current nodes and the names of the linked nodes (to tell what a fall-back replaced).
struct Before {
    std::string global_id;
    // Also a work list: Merge::entry erases each link the new list still names, so what is left
    // afterwards are the dropped ones.
    std::map<std::string, subs::Link> old_by_key;
    std::map<std::string, std::string> previous;
    std::map<std::string, std::string> old_names;
    std::optional<std::string> active_id;
};

// Must run before the merge writes anything, since links, names and current nodes all change
// during the apply. ensure_global comes first because its id is needed for the current nodes here
// and for attaching nodes later.
base::Result<Before, ApplyError> read_before(store::Conn& conn, const std::string& id) {
    Before before;
    auto global = cfg::ensure_global(conn);
    if (!global)
        return err(store_error(global.error()));
    before.global_id = global->config.id;
    auto old_links = subs::links(conn, id);
    if (!old_links)
        return err(store_error(old_links.error()));
    for (const auto& link : *old_links)
        before.old_by_key.emplace(link.remote_key, link);
    auto previous = previous_current(conn, before.global_id);
    if (!previous)
        return err(store_error(previous.error()));
    before.previous = std::move(*previous);
    for (const auto& link : *old_links) {
        auto node = cfg::get_node(conn, link.node_id);
        if (!node)
            return err(store_error(node.error()));
        // A link may point to a node that is no longer in the pool; it then has no old name to
        // report.
        if (node->has_value())
            before.old_names[link.node_id] = (*node)->name;
    }
    // Unlike the reads above, a failure here does not end the apply; active_id just stays empty.
    if (auto active = cfg::active(conn); active && active->has_value())
        before.active_id = (*active)->id;
    return before;
}

// One apply's merge of the parsed list into the pool, entry by entry. Secret writes are gathered and stored
// as one batch at the end of the apply (still before the commit): one file rewrite per apply instead of one
// per node.
class Merge {
  public:
    // Keeps references only, so all four arguments must outlive the object. before is changed as
    // entries are merged, and applied collects the counts and ids.
    Merge(store::Conn& conn, const std::string& id, Before& before, Applied& applied)
        : conn_(conn), id_(id), before_(before), applied_(applied) {}

    base::Result<void, ApplyError> entry(std::size_t index, const nodes::ParsedNode& entry) {
        const std::string key = nodes::url_source_key(entry.server, entry.port, entry.method);
        // Has to come before the old link is taken out below: a repeated key would find none left
        // and be counted as added.
        if (!seen_.insert(key).second) {
            base::log::warn(kApplyLog, "[subscriptions] 订阅内重复节点，只保留首个 id={} key={}", id_, key);
            return {};
        }
        std::optional<subs::Link> old_link;
        if (auto it = before_.old_by_key.find(key); it != before_.old_by_key.end()) {
            old_link = it->second;
            // Marks the link as still wanted; one left in the map is treated as dropped, and its
            // node may be deleted.
            before_.old_by_key.erase(it);
        }
        // A known link leads to its node by id. Otherwise the pool is searched by source key,
        // since another subscription may have brought the same node already.
        auto found = old_link ? cfg::get_node(conn_, old_link->node_id)
                              : cfg::find_node_by_source_key(conn_, "url", key);
        if (!found)
            return err(store_error(found.error()));
        auto node_id = *found ? update_node(**found, entry, key, old_link) : add_node(entry, key);
        if (!node_id)
            return err(std::move(node_id).error());
        // Counts links new to this subscription, not nodes new to the pool: a list naming one node
        // already in the pool and one unknown node adds 2, though the pool grows by 1.
        if (!old_link)
            ++applied_.added;
        // Stores the name as the list gives it, even if the pool shows another; the next apply
        // compares against it to recognise a rename by the user. The index is the place in the
        // parsed list, so a skipped duplicate leaves a gap, as in 0, 2.
        links_.push_back(subs::Link{*node_id, key, entry.name, static_cast<std::int64_t>(index)});
        return {};
    }

    const std::vector<subs::Link>& links() const { return links_; }

    // Last, so that a failed database step leaves every stored password as it was; only the caller's commit
    // can still fail after this, and it deletes the created ones again.
    base::Result<void, ApplyError> write_secrets(Secrets* secrets,
                                                 std::vector<std::string>& new_secret_keys) {
        // With nothing to write a missing secret store is no error, so this test comes before the
        // null check.
        if (secret_writes_.empty())
            return {};
        if (secrets == nullptr)
            return err(
                secret_error(std::string("本地凭据存储不可用：") + community_nodes::SECRETS_NOT_INSTALLED));
        if (auto written = secrets->set_many(secret_writes_); !written)
            return err(secret_error(written.error()));
        // Reported only once the batch is stored, and only for nodes made by add_node. Passwords
        // of nodes that were already in the pool are left out, as undoing this apply must not
        // delete those.
        new_secret_keys.insert(new_secret_keys.end(), created_refs_.begin(), created_refs_.end());
        return {};
    }

  private:
    // The node id is derived from the key and the secret's name from the id, so the same source
    // gets the same names each time. The node row holds only the reference; the password itself
    // waits in secret_writes_.
    base::Result<std::string, ApplyError> add_node(const nodes::ParsedNode& entry, const std::string& key) {
        std::string node_id = nodes::node_id("url", key);
        const std::string ref = "node:" + node_id;
        secret_writes_.emplace_back(ref, entry.password);
        created_refs_.push_back(ref);
        cfg::NodeInput input{node_id, entry.name, entry.server, entry.port, entry.method, ref, "url", key};
        if (auto up = cfg::upsert_node(conn_, input); !up)
            return err(store_error(up.error()));
        if (auto at = cfg::attach_node(conn_, before_.global_id, node_id); !at)
            return err(store_error(at.error()));
        applied_.changed_node_ids.push_back(node_id);
        return node_id;
    }

    // A node already in the pool: its password follows this subscription unless another one brought it
    // first; its name follows the list while the user has not renamed it.
    base::Result<std::string, ApplyError> update_node(const cfg::Node& existing,
                                                      const nodes::ParsedNode& entry, const std::string& key,
                                                      const std::optional<subs::Link>& old_link) {
        const std::string node_id = existing.id;
        auto subscribers = subs::subscribers_of_node(conn_, node_id);
        if (!subscribers)
            return err(store_error(subscribers.error()));
        // True when some subscription other than this one holds the node. This one may be in the
        // list too, because its old links are not replaced until the merge is done.
        bool other = false;
        for (const auto& s : *subscribers)
            other = other || s != id_;
        // A node that is new to this subscription but held by another keeps its stored password:
        // no write is queued, and only a warning tells that the list's password was passed over.
        if (other && !old_link)
            base::log::warn(kApplyLog, "[subscriptions] 节点已被其他订阅引用，沿用先到凭据 id={} key={}", id_,
                            key);
        else
            secret_writes_.emplace_back(existing.password_ref, entry.password);
        auto configs = cfg::config_ids_for_node(conn_, node_id);
        if (!configs)
            return err(store_error(configs.error()));
        // A node in no configuration is put into the global one; a node that is already in some
        // configuration is left where it is.
        if (configs->empty()) {
            if (auto at = cfg::attach_node(conn_, before_.global_id, node_id); !at)
                return err(store_error(at.error()));
        }
        // Renames only if the list changed the name and the pool still shows the old list name.
        // With old list name A and new name A2, a node called A becomes A2, while one the user
        // called "my own name" keeps it. A link without a remembered name never renames.
        if (old_link && old_link->remote_name && entry.name != *old_link->remote_name &&
            existing.name == *old_link->remote_name) {
            if (auto renamed = cfg::rename_node(conn_, node_id, entry.name); !renamed)
                return err(store_error(renamed.error()));
            applied_.changed_node_ids.push_back(node_id);
            ++applied_.renamed;
        }
        return node_id;
    }

    store::Conn& conn_;
    const std::string& id_;
    Before& before_;
    Applied& applied_;
    std::vector<subs::Link> links_;
    std::set<std::string> seen_;
    std::vector<std::pair<std::string, std::string>> secret_writes_;
    std::vector<std::string> created_refs_;
};

// The nodes the list no longer names and no other subscription holds leave the pool.
base::Result<void, ApplyError> remove_unlinked(store::Conn& conn,
                                               const std::map<std::string, subs::Link>& gone,
                                               Applied& applied) {
    for (const auto& [key, link] : gone) {
        // Relies on replace_links having run: this subscription's own old link would otherwise
        // still count and keep the node in the pool.
        auto subscribers = subs::subscribers_of_node(conn, link.node_id);
        if (!subscribers)
            return err(store_error(subscribers.error()));
        if (!subscribers->empty())
            continue;
        // Read before the removal, because password_ref is needed afterwards and goes away with
        // the row.
        auto node = cfg::get_node(conn, link.node_id);
        if (!node)
            return err(store_error(node.error()));
        if (!node->has_value())
            continue;
        if (auto removed = cfg::remove_node(conn, link.node_id); !removed)
            return err(store_error(removed.error()));
        // Only handed to the caller, not deleted here: if the transaction is rolled back, the node
        // is back and still needs its password.
        applied.stale_secret_keys.push_back((*node)->password_ref);
        applied.changed_node_ids.push_back(link.node_id);
    }
    return {};
}

}  // namespace

// Makes the pool match the list, within a transaction that the caller begins and ends. The order
// is fixed: snapshot, merge, replace the links, remove orphaned nodes, settle the current node,
// record the success, and write secrets last. An error returns at once and leaves earlier database
// changes for the caller to roll back.
base::Result<Applied, ApplyError> apply_tx(store::Conn& conn, Secrets* secrets, const std::string& id,
                                           const std::vector<nodes::ParsedNode>& list,
                                           const std::optional<std::string>& etag,
                                           const std::string& content_hash, std::int64_t now_ms,
                                           bool record_success, std::vector<std::string>& new_secret_keys) {
    auto before = read_before(conn, id);
    if (!before)
        return err(std::move(before).error());
    Applied applied;
    Merge merge(conn, id, *before, applied);
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (auto merged = merge.entry(index, list[index]); !merged)
            return err(std::move(merged).error());
    }

    // What is left of the old links is what the list dropped.
    applied.removed = static_cast<std::int64_t>(before->old_by_key.size());
    // An empty list is no special case: every old link is then left over, counted as removed and
    // replaced by nothing. The count covers links, so it includes nodes that another subscription
    // keeps in the pool.
    if (auto replaced = subs::replace_links(conn, id, merge.links()); !replaced)
        return err(store_error(replaced.error()));
    if (auto removed = remove_unlinked(conn, before->old_by_key, applied); !removed)
        return err(std::move(removed).error());

    // Runs after the removals and compares with the snapshot, since a current node that has just
    // been deleted can no longer be looked up for its name.
    auto rec = community_nodes::reconcile_current(conn, {before->global_id}, before->previous,
                                                  before->old_names, before->active_id);
    if (!rec)
        return err(store_error(rec.error()));
    applied.changed_config_ids = rec->changed_config_ids;
    applied.replacement_node_name = rec->replacement_node_name;
    applied.current_node_changed = !rec->changed_config_ids.empty();
    // When this is false, etag, content_hash and now_ms go unused.
    if (record_success) {
        if (auto recorded = subs::record_success(conn, id, etag, now_ms, "updated", content_hash); !recorded)
            return err(store_error(recorded.error()));
    }
    if (auto written = merge.write_secrets(secrets, new_secret_keys); !written)
        return err(std::move(written).error());
    if (applied.current_node_changed) {
        base::log::info(kApplyLog, "当前节点回落 id={} from={} to={}", id, or_dash(rec->removed_node_name),
                        or_dash(rec->replacement_node_name));
    }
    // Counts merged links, so duplicates are left out: 3 entries of which 2 share a key give 2.
    applied.node_count = static_cast<std::int64_t>(merge.links().size());
    return applied;
}

}  // namespace tolm::subscriptions
