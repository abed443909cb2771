// What the application does with the user's own servers at the control plane: the local mirror (table
// my_servers) and the link from each server to its pool node of source "owned"; the list, one server and its
// signed credential; the full sync of every ready server's credential (one at a time in the process); rename,
// events, rebuild and destroy; the wallet and the top-up. Ids from the page go into paths as one segment.
// Operations block their caller; the store lock is taken for single write sequences, never across a request.
// Node-list events go out through the Emit the caller hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/ui_event.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/control_plane/server_list.hpp"

namespace tolm::store {
class Conn;
class Store;
}  // namespace tolm::store

namespace tolm::control_plane {

// Sends one UI event: the application's emitter, or a recorder in tests.
using Emit = std::function<void(base::UiEvent event, nlohmann::json payload)>;

// A local node of source "owned" about to be forgotten.
struct OrphanOwnedNode {
    std::string node_id;
    std::optional<std::string> server_id;  // the node's source key
    std::string password_ref;
};

// Sends "node-list-changed" (seed::node_list_changed_payload) through `emit`. The caller must not hold the
// store lock.
void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids, const Emit& emit);

namespace servers {

// ---- ids

// A server id as one path segment; "", "." and ".." are "INVALID_ARGUMENT" "invalid_server_id".
CpResult<std::string> server_id_segment(const std::string& server_id);

// ---- the local mirror

// The owned node of a server (id, port, password from the secret store when it has one).
struct LocalNodeSnapshot {
    std::string node_id;
    std::uint16_t port = 0;
    std::optional<std::string> password;
};

// The server's node: the owned node whose source key is the server id, whatever node id the server's record
// names (two records may name one node, and neither may rename or delete the other's). The caller holds the
// store lock.
std::optional<std::string> linked_node_id(store::Conn& conn, const std::string& server_id);
// Writes the server's row (paid_until that is not a time: nothing, one warning) and announces
// "my-server-changed" when the row is new or its state changed. The caller holds the store lock.
void cache_server(store::Conn& conn, const MyServer& server);
// cache_server, then the server's local_node_id set to its linked node.
void cache_and_link(store::Conn& conn, MyServer& server);
// Mirrors every server and links each to its node under one hold of the store lock; with `prune`, rows of
// servers not listed go (all rows for an empty list). Nothing without a store.
void cache_all(store::Store* store, std::vector<MyServer>& servers, bool prune);
// The server rebuilt from its row in the process's store.
std::optional<MyServer> local_server(const std::string& server_id);
std::optional<LocalNodeSnapshot> local_node_snapshot(const std::string& server_id);
// The snapshots of several servers (those with an owned node) from one store read and one secret read.
std::map<std::string, LocalNodeSnapshot> local_node_snapshots(const std::vector<std::string>& server_ids);
// Owned nodes whose source key is not empty and names none of the servers. The caller holds the store lock.
std::vector<OrphanOwnedNode> orphan_owned_nodes(store::Conn& conn,
                                                const std::vector<std::string>& server_ids);
// After a destroy: the node's password goes, then its row; the removed node's id (local_node_id cleared).
std::optional<std::string> forget_destroyed_node(store::Conn& conn, MyServer& server);
// Deletes the node's row under the store lock, then, when a row went, its password, and sends
// "node-list-changed" with reason "node_deleted". Whether a row went.
bool forget_gone_owned_node(store::Store& store, const OrphanOwnedNode& node, const Emit& emit);

struct ChangeFlags {
    bool port_changed = false;
    bool password_changed = false;
};
// Both false unless both snapshots exist; a password on one side only counts as changed.
ChangeFlags change_flags(const std::optional<LocalNodeSnapshot>& before,
                         const std::optional<LocalNodeSnapshot>& after);

// How a full sync reports the pool nodes it changed.
class SyncEvents {
  public:
    virtual ~SyncEvents() = default;
    virtual void node_list_changed(const std::vector<std::string>& node_ids) = 0;
};
// Reports nothing: the refresh run sends one event of its own when its run ends.
class QuietSyncEvents final : public SyncEvents {
  public:
    void node_list_changed(const std::vector<std::string>&) override {}
};
// "node-list-changed" with reason "node_synced" through `emit`, when the process's store is open.
class HostSyncEvents final : public SyncEvents {
  public:
    explicit HostSyncEvents(Emit emit) : emit_(std::move(emit)) {}
    void node_list_changed(const std::vector<std::string>& node_ids) override;

  private:
    Emit emit_;
};
// One call with the node ids of `changed`, in order; nothing for an empty list.
void emit_sync_changes(SyncEvents& events, const std::vector<ServerSyncChanged>& changed);

// ---- queries

// GET "/v1/servers" read as a list and mirrored into `store` (null: none), pruned only when complete.
CpResult<ServerList> list_with_pool(store::Store* store, const base::CancellationToken& cancel);
// The same into the process's store.
CpResult<ServerList> list_with_pool();
// The servers of list_with_pool; a cancelled list mirrors nothing.
CpResult<std::vector<MyServer>> list(const base::CancellationToken& cancel = base::CancellationToken::none());
// GET "/v1/servers/{id}": the checked server, its failure remembered, mirrored when the store is open.
CpResult<MyServer> get(const std::string& server_id, std::chrono::milliseconds timeout = kDefaultTimeout);
CpResult<MyServer> get_with(const ControlPlane& client, const std::string& server_id);
// A reply that is one server: read (`malformed` as the error when it is not one), checked, its failure
// remembered, mirrored and linked to its node when the store is open.
CpResult<MyServer> mirrored_server(const nlohmann::json& reply, const char* malformed);

struct CredentialTexts {
    std::string payload;
    std::string signature;
    std::string key_id;
};
// "payload", "signature" and "key_id", each a string not blank after trimming (kept untrimmed).
CpResult<CredentialTexts> credential_response(const nlohmann::json& reply);

// A credential fetched and checked, not stored yet, with the session epoch it was asked under.
struct FetchedCredential {
    credentials::CredentialPayload credential;
    std::uint64_t epoch = 0;
};
// The request half of a credential flow, under CREDENTIAL_FLOW_LOCK: the session epoch, POST
// ".../credentials" through `client`, the reply read and verified. Nothing is stored.
CpResult<FetchedCredential> fetch_credential(const ControlPlane& client, const std::string& server_id,
                                             const base::CancellationToken& cancel);
// The storing half, under CREDENTIAL_FLOW_LOCK and one hold of the store lock (store_verified): a credential
// asked under another session than the current one answers "PRECONDITION_FAILED" "account_changed" and is
// not stored. One answer per credential, in their order.
std::vector<CpResult<credentials::OwnedNode>> store_fetched(const std::vector<FetchedCredential>& fetched);
// The line a credential flow leaves in the log: "status=failed" with the code and reason, or "status=ok" with
// whether the port changed ("unknown" unless both snapshots exist).
void log_credential_outcome(const std::string& server_id, const CpResult<credentials::OwnedNode>& outcome,
                            const std::optional<LocalNodeSnapshot>& before,
                            const std::optional<LocalNodeSnapshot>& after);
// One credential flow: fetch_credential, then store_fetched; the written OwnedNode. A cancelled flow stores
// nothing.
CpResult<nlohmann::json> credentials(const std::string& server_id,
                                     const base::CancellationToken& cancel = base::CancellationToken::none());

// ---- the full sync

inline constexpr std::size_t kSyncBatch = 256;
inline constexpr std::chrono::milliseconds kSyncBatchAge{2'000};

// True while a full sync runs; one at a time in the process (the command and the refresh run alike).
inline std::atomic<bool> SYNC_IN_FLIGHT{false};

// Holds SYNC_IN_FLIGHT for one sync: taken with one exchange, released once, when the guard goes or when
// the sync's token fires, so that an abandoned sync never blocks the next.
class SyncFlagGuard {
  public:
    // Nothing when a sync is running already (the flag is then left alone).
    static std::unique_ptr<SyncFlagGuard> acquire(const base::CancellationToken& cancel);
    ~SyncFlagGuard();
    SyncFlagGuard(const SyncFlagGuard&) = delete;
    SyncFlagGuard& operator=(const SyncFlagGuard&) = delete;

  private:
    SyncFlagGuard() = default;
    void release();
    std::atomic<bool> released_{false};
    base::CancelRegistration on_cancel_;
};

using FetchStep = std::function<CpResult<std::vector<MyServer>>()>;
using CredentialStep = std::function<CpResult<FetchedCredential>(std::string server_id)>;

// The generic sync: the list, then the credential of every "healthy" or "active" server with a node id, one
// request after another, stored in batches (store_fetched) of up to kSyncBatch credentials or every
// kSyncBatchAge, so that thousands of servers cost a few passes over the secret store and a sync cut short
// keeps what it stored; changed nodes reported once through `events`. "BUSY" "sync_in_flight" while another
// runs; a failed credential is one `failed` entry; once `cancel` fires nothing more is asked or stored and
// "CANCELLED" is answered.
CpResult<ServerSyncData> sync_all_with(
    const FetchStep& fetch, const CredentialStep& credential, SyncEvents& events,
    const base::CancellationToken& cancel = base::CancellationToken::none());
// sync_all_with over list and credentials.
CpResult<ServerSyncData> sync_with(SyncEvents& events,
                                   const base::CancellationToken& cancel = base::CancellationToken::none());
// The refresh run's sync: sync_with reporting nothing (the run sends the node-list event itself).
CpResult<ServerSyncData> sync_all_deferred_events(
    const base::CancellationToken& cancel = base::CancellationToken::none());

// ---- changes

// PATCH "/v1/servers/{id}" {"name"}; the reply checked, mirrored and its linked node renamed.
CpResult<MyServer> rename(const std::string& server_id, const std::string& name);
// GET "/v1/servers/{id}/events".
CpResult<MyServerEvents> events(const std::string& server_id);

struct RebuildOutcome {
    std::string new_server_id;
    std::string state;

    nlohmann::json to_json() const;  // {"newServerId", "state"}
};
// POST ".../rebuild" {"confirm": true} with a new key; the new server mirrored from the old record.
CpResult<RebuildOutcome> rebuild(const std::string& server_id, bool confirm);
// POST ".../destroy" {"confirm": true} with a new key and 30 s; the record in state "destroying", mirrored,
// and its pool node removed (announced through `emit`).
CpResult<MyServer> destroy(const std::string& server_id, bool confirm, const Emit& emit);

// ---- money

// GET "/v1/wallet", checked.
CpResult<MyServerWallet> wallet();
// POST "/v1/topups" {"denomination_cents", "referral_code" (trimmed, when not blank)} with a new key.
CpResult<MyServerTopup> topup(std::int64_t denomination_cents,
                              const std::optional<std::string>& referral_code);

}  // namespace servers

}  // namespace tolm::control_plane
