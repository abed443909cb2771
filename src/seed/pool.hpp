// The free nodes in the node pool: pool nodes of source "seed" (id and source key derived from name, server,
// port and method; the password in the secret store under "node:" and the id). Reading the cached list back,
// bringing the pool's free nodes up to date with a new list in one transaction (with a replacement for every
// profile whose current node went), and putting the cached free nodes into the current profile. None of the
// operations may be called with the store lock held: they take it themselves and send their events after
// giving it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/community_nodes/seams.hpp"
#include "src/seed/document.hpp"
#include "src/store/conn.hpp"

namespace tolm::seed {

// What the free-node operations run against; everything must outlive the call.
struct Env {
    store::Store* store = nullptr;
    // Null: the secret store is not installed (every secret read fails, nothing is cached).
    community_nodes::Secrets* secrets = nullptr;
    // The fetch step of a refresh (public_http::get with the 1 MiB cap); empty: the public fetcher.
    community_nodes::Fetch fetch;
    // The refresh time, milliseconds since the Unix epoch; empty: the system clock.
    std::function<std::int64_t()> now_ms;
};

// Over the process's secret store, the public fetcher and the system clock.
Env process_env(store::Store& store);

// The secret-store key of the cached document with this SHA-256 (hex): "seed:" and the hash.
std::string document_key(const std::string& content_sha256);

// The cached free nodes (row, document in the secret store, check), read on the caller's locked
// connection; nothing on any failure.
std::optional<std::vector<SeedNode>> load_nodes_with(store::Conn& conn, community_nodes::Secrets* secrets);

struct SeedSyncOutcome {
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::vector<std::string> changed_node_ids;  // added in list order, then removed in pool order
    std::optional<std::string> removed_node_name;
    std::optional<std::string> replacement_node_name;
};

// Makes the pool's free nodes match `nodes` (excluded ones left alone) and repairs the profiles whose
// current node went, all or nothing; then deletes the removed nodes' passwords and sends "config-changed"
// for each repaired profile. A pool without free nodes is left untouched. The error is a display text.
base::Result<SeedSyncOutcome, std::string> sync_seed_nodes(const Env& env,
                                                           const std::vector<SeedNode>& nodes);

struct GlobalMerge {
    std::string config_id;
    std::vector<std::string> attached;  // newly attached node ids
};

// The transaction of the merge on a locked connection: the current profile (created when there is none),
// `nodes` written to the pool, and every free node that is not excluded attached to that profile. The
// passwords must be stored already.
base::Result<GlobalMerge, MergeError> merge_into_global(store::Conn& conn,
                                                        const std::vector<SeedNode>& nodes);

// Puts the cached free nodes (less the excluded ones) into the current profile and announces the new links;
// a failure is logged ("刷新后把种子节点并入全局配置失败（下次刷新会重试）：…") and the next refresh tries
// again.
void merge_after_refresh(const Env& env);

}  // namespace tolm::seed
