// The local mirror of the own servers and the queries that feed it: list, one server, one credential.
#include "src/control_plane/servers.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/events.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/events.hpp"
#include "src/store/configs.hpp"
#include "src/store/conn.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane {

using nlohmann::json;

void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids, const Emit& emit) {
    if (emit)
        emit(base::UiEvents::kNodeListChanged,
             seed::node_list_changed_payload(store, reason, config_id, changed_node_ids));
}

namespace servers {

namespace {

std::int64_t mirror_now_ms() {
    return store::now_ms();
}

// A secret that may be missing, or a store that is not installed: both read as nothing.
std::optional<std::string> stored_password(const std::string& ref) {
    if (ref.empty() || secrets::installed() == nullptr)
        return std::nullopt;
    auto secret = secrets::get_secret(ref);
    if (!secret || !*secret)
        return std::nullopt;
    return std::move(**secret);
}

void forget_password(const std::string& ref) {
    if (!ref.empty() && secrets::installed() != nullptr)
        (void)secrets::delete_secret(ref);
}

std::optional<std::string> string_at(const json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

CpError cancelled_flow() {
    return CpError::make("CANCELLED", "操作已取消", false, json{{"reason", "cancelled"}});
}

}  // namespace

CpResult<std::string> server_id_segment(const std::string& server_id) {
    return id_segment(server_id, "服务器编号不合法", "invalid_server_id");
}

// ---- the local mirror

std::optional<std::string> linked_node_id(store::Conn& conn, const std::string& server_id) {
    if (auto owned = store::configs::find_node_by_source_key(conn, "owned", server_id); owned && *owned)
        return (*owned)->id;
    return std::nullopt;
}

namespace {

// The mirror row of `server` linked to `linked`; nothing (and a warn line) when its paid_until is unreadable.
std::optional<store::servers::ServerInput> mirror_input(const MyServer& server,
                                                        const std::optional<std::string>& linked) {
    std::int64_t paid_until = 0;
    if (server.paid_until) {
        const auto parsed = parse_iso_ms(*server.paid_until);
        if (!parsed) {
            base::log::warn(kTarget, "缓存我的服务器失败：paid_until 不是 ISO 8601");
            return std::nullopt;
        }
        paid_until = *parsed;
    }
    store::servers::ServerInput input;
    input.id = server.server_id;
    input.name = server.name;
    input.region = server.region;
    input.plan = server.plan;
    input.state = server.state;
    input.node_id = linked;
    input.hourly_usd = server.hourly_usd;
    input.monthly_usd = server.monthly_usd;
    input.daily_price_cents = server.daily_price_cents;
    input.transfer_gib = server.transfer_gib;
    input.paid_until = paid_until;
    input.billing_state = server.billing_state;
    input.created_at = parse_iso_ms(server.created_at).value_or(mirror_now_ms());
    return input;
}

// Announces a server the mirror had not seen, or had seen in another state, once its row is written.
void announce_if_new_or_moved(const MyServer& server, const std::optional<std::string>& previous_state,
                              const std::optional<std::string>& linked) {
    if (previous_state && *previous_state == server.state)
        return;
    MyServer announced = server;
    announced.node_id = linked;
    events::emit_server_changed(announced);
}

// Writes the server's mirror row; the id of its linked node, which the row records too.
std::optional<std::string> write_mirror_row(store::Conn& conn, const MyServer& server) {
    const auto linked = linked_node_id(conn, server.server_id);
    auto previous = store::servers::get(conn, server.server_id);
    const auto input = mirror_input(server, linked);
    if (!input)
        return linked;
    if (auto written = store::servers::upsert(conn, *input); !written) {
        base::log::warn(kTarget, "缓存我的服务器失败：{}", written.error().display());
        return linked;
    }
    announce_if_new_or_moved(server, previous && *previous ? std::optional((*previous)->state) : std::nullopt,
                             linked);
    return linked;
}

// cache_all's rows when the tables could be read up front: the same rows and announcements as
// write_mirror_row, with no statement compiled per row.
void write_mirror_rows(store::Conn& conn, store::servers::MirrorSnapshot& known,
                       std::vector<MyServer>& servers) {
    store::servers::BatchUpsert upserts(conn);
    for (MyServer& s : servers) {
        std::optional<std::string> linked;
        if (const auto owned = known.owned_nodes.find(s.server_id); owned != known.owned_nodes.end())
            linked = owned->second;
        s.local_node_id = linked;
        const auto input = mirror_input(s, linked);
        if (!input)
            continue;
        if (auto written = upserts.write(*input); !written) {
            base::log::warn(kTarget, "缓存我的服务器失败：{}", written.error().display());
            continue;
        }
        auto [previous, first_write] = known.states.try_emplace(s.server_id, s.state);
        announce_if_new_or_moved(s, first_write ? std::nullopt : std::optional(previous->second), linked);
        previous->second = s.state;
    }
}

}  // namespace

void cache_server(store::Conn& conn, const MyServer& server) {
    (void)write_mirror_row(conn, server);
}

void cache_and_link(store::Conn& conn, MyServer& server) {
    server.local_node_id = write_mirror_row(conn, server);
}

void cache_all(store::Store* store, std::vector<MyServer>& servers, bool prune) {
    if (!store)
        return;
    auto conn = store->conn();
    // One transaction for the whole list: a commit per row would hold the store lock for seconds on a long
    // list. Should it not open, the rows are written one by one.
    auto tx = store::Transaction::begin(*conn);
    std::vector<std::string> ids;
    ids.reserve(servers.size());
    for (const MyServer& s : servers)
        ids.push_back(s.server_id);
    if (auto known = store::servers::mirror_snapshot(*conn)) {
        write_mirror_rows(*conn, *known, servers);
    } else {
        base::log::warn(kTarget, "读取我的服务器镜像失败，逐行写入：{}", known.error().display());
        for (MyServer& s : servers)
            cache_and_link(*conn, s);
    }
    if (prune)
        if (auto kept = store::servers::retain_only(*conn, ids); !kept)
            base::log::warn(kTarget, "收敛我的服务器镜像失败：{}", kept.error().display());
    if (tx)
        if (auto committed = tx->commit(); !committed)
            base::log::warn(kTarget, "缓存我的服务器失败：{}", committed.error().display());
}

std::optional<MyServer> local_server(const std::string& server_id) {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto conn = store->conn();
    auto row = store::servers::get(*conn, server_id);
    if (!row || !*row)
        return std::nullopt;
    const auto& r = **row;
    MyServer s;
    s.server_id = r.id;
    s.name = r.name;
    s.region = r.region;
    s.plan = r.plan;
    s.state = r.state;
    s.billing_state = r.billing_state;
    s.hourly_usd = r.hourly_usd;
    s.monthly_usd = r.monthly_usd;
    s.daily_price_cents = r.daily_price_cents;
    s.transfer_gib = r.transfer_gib;
    s.created_at = store::iso_from_ms(r.created_at);
    if (r.paid_until > 0) {
        s.paid_until = store::iso_from_ms(r.paid_until);
        if (r.billing_state != "active")
            s.grace_ends_at =
                store::iso_from_ms(r.paid_until > std::numeric_limits<std::int64_t>::max() - kGracePeriodMs
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : r.paid_until + kGracePeriodMs);
    }
    s.node_id = linked_node_id(*conn, r.id);
    s.local_node_id = s.node_id;
    return s;
}

std::optional<LocalNodeSnapshot> local_node_snapshot(const std::string& server_id) {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto conn = store->conn();
    auto node = store::configs::find_node_by_source_key(*conn, "owned", server_id);
    if (!node || !*node)
        return std::nullopt;
    return LocalNodeSnapshot{(*node)->id, (*node)->port, stored_password((*node)->password_ref)};
}

std::map<std::string, LocalNodeSnapshot> local_node_snapshots(const std::vector<std::string>& server_ids) {
    std::map<std::string, LocalNodeSnapshot> out;
    auto store = store::GLOBAL.get();
    if (!store || server_ids.empty())
        return out;
    const std::unordered_set<std::string> wanted(server_ids.begin(), server_ids.end());
    std::vector<std::string> refs;
    std::vector<LocalNodeSnapshot*> owners;  // of each ref
    {
        auto conn = store->conn();
        auto owned = store::configs::list_nodes_by_source(*conn, "owned");
        if (!owned)
            return out;
        for (const auto& node : *owned)
            if (wanted.contains(node.source_key)) {
                auto [at, _] = out.insert_or_assign(node.source_key,
                                                    LocalNodeSnapshot{node.id, node.port, std::nullopt});
                if (!node.password_ref.empty()) {
                    refs.push_back(node.password_ref);
                    owners.push_back(&at->second);
                }
            }
    }
    if (refs.empty() || secrets::installed() == nullptr)
        return out;
    if (auto passwords = secrets::installed()->get_many(refs))
        for (std::size_t i = 0; i < refs.size(); ++i)
            owners[i]->password = std::move((*passwords)[i]);
    return out;
}

std::vector<OrphanOwnedNode> orphan_owned_nodes(store::Conn& conn,
                                                const std::vector<std::string>& server_ids) {
    std::vector<OrphanOwnedNode> out;
    auto owned = store::configs::list_nodes_by_source(conn, "owned");
    if (!owned)
        return out;
    for (auto& node : *owned) {
        if (node.source_key.empty() ||
            std::find(server_ids.begin(), server_ids.end(), node.source_key) != server_ids.end())
            continue;
        out.push_back(
            OrphanOwnedNode{std::move(node.id), std::move(node.source_key), std::move(node.password_ref)});
    }
    return out;
}

std::optional<std::string> forget_destroyed_node(store::Conn& conn, MyServer& server) {
    if (auto owned = store::configs::find_node_by_source_key(conn, "owned", server.server_id);
        owned && *owned) {
        forget_password((*owned)->password_ref);
    } else if (server.node_id) {
        // The password a credential left without its row; while a node of that id exists (one the user made,
        // or another server's), the password is that node's.
        if (auto other = store::configs::get_node(conn, *server.node_id); other && !*other)
            forget_password("node:" + *server.node_id);
    }
    if (!server.local_node_id)
        return std::nullopt;
    auto removed = store::configs::remove_node(conn, *server.local_node_id);
    if (!removed) {
        base::log::warn(kTarget, "销毁后删除本地节点失败：{}", removed.error().display());
        return std::nullopt;
    }
    if (!*removed)
        return std::nullopt;
    return std::exchange(server.local_node_id, std::nullopt);
}

bool forget_gone_owned_node(store::Store& store, const OrphanOwnedNode& node, const Emit& emit) {
    // The row goes first: were the password deleted and the row kept, the pool would hold a node that can
    // no longer connect.
    bool deleted = false;
    {
        auto conn = store.conn();
        auto removed = store::configs::remove_node(*conn, node.node_id);
        if (!removed)
            return false;
        deleted = *removed;
    }
    if (!deleted)
        return false;
    forget_password(node.password_ref);
    emit_node_list_changed(store, "node_deleted", std::nullopt, {node.node_id}, emit);
    return true;
}

ChangeFlags change_flags(const std::optional<LocalNodeSnapshot>& before,
                         const std::optional<LocalNodeSnapshot>& after) {
    if (!before || !after)
        return {};
    return ChangeFlags{before->port != after->port, before->password != after->password};
}

void HostSyncEvents::node_list_changed(const std::vector<std::string>& node_ids) {
    auto store = store::GLOBAL.get();
    if (!store)
        return;
    emit_node_list_changed(*store, "node_synced", std::nullopt, node_ids, emit_);
}

void emit_sync_changes(SyncEvents& events, const std::vector<ServerSyncChanged>& changed) {
    if (changed.empty())
        return;
    std::vector<std::string> ids;
    ids.reserve(changed.size());
    for (const auto& c : changed)
        ids.push_back(c.node_id);
    events.node_list_changed(ids);
}

// ---- queries

CpResult<ServerList> list_with_pool(store::Store* store, const base::CancellationToken& cancel) {
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    client->with_cancel(cancel);
    auto reply = client->get("/v1/servers");
    if (cancel.is_cancelled())
        return base::err(cancelled_flow());
    if (!reply)
        return base::err(std::move(reply.error()));
    auto list = parse_server_list(*reply);
    if (!list)
        return list;
    cache_all(store, list->servers, list->complete);
    return list;
}

CpResult<ServerList> list_with_pool() {
    return list_with_pool(store::GLOBAL.get().get(), base::CancellationToken::none());
}

CpResult<std::vector<MyServer>> list(const base::CancellationToken& cancel) {
    auto listed = list_with_pool(store::GLOBAL.get().get(), cancel);
    if (!listed)
        return base::err(std::move(listed.error()));
    return std::move(listed->servers);
}

CpResult<MyServer> get(const std::string& server_id, std::chrono::milliseconds timeout) {
    auto segment = server_id_segment(server_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    auto client = ControlPlane::current(timeout);
    if (!client)
        return base::err(std::move(client.error()));
    return get_with(*client, server_id);
}

CpResult<MyServer> get_with(const ControlPlane& client, const std::string& server_id) {
    auto segment = server_id_segment(server_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    auto reply = client.get("/v1/servers/" + *segment);
    if (!reply)
        return base::err(std::move(reply.error()));
    return mirrored_server(*reply, "服务器详情格式不正确");
}

CpResult<MyServer> mirrored_server(const json& reply, const char* malformed) {
    auto server = read_server(reply);
    if (!server)
        return base::err(CpError::invalid_response(malformed));
    if (auto checked = validate_server(*server); !checked)
        return base::err(std::move(checked.error()));
    remember_server_failure(*server);
    if (auto store = store::GLOBAL.get()) {
        auto conn = store->conn();
        cache_and_link(*conn, *server);
    }
    return std::move(*server);
}

CpResult<CredentialTexts> credential_response(const json& reply) {
    CredentialTexts texts;
    for (auto [key, out] : {std::pair{"payload", &texts.payload}, std::pair{"signature", &texts.signature},
                            std::pair{"key_id", &texts.key_id}}) {
        auto value = string_at(reply, key);
        if (!value || base::utf8::trim(*value).empty())
            return base::err(CpError::invalid_response(std::string("凭据响应缺少 ") + key));
        *out = std::move(*value);
    }
    return texts;
}

namespace {

CpError account_changed() {
    return CpError::make("PRECONDITION_FAILED", "", false, json{{"reason", "account_changed"}});
}

}  // namespace

CpResult<FetchedCredential> fetch_credential(const ControlPlane& client, const std::string& server_id,
                                             const base::CancellationToken& cancel) {
    auto segment = server_id_segment(server_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    auto guard = credentials::CREDENTIAL_FLOW_LOCK.lock_for(base::kForever, cancel);
    if (!guard)
        return base::err(cancelled_flow());
    const std::uint64_t epoch = auth::SESSION_EPOCH.load();
    auto reply = client.post("/v1/servers/" + *segment + "/credentials");
    // A flow given up by its caller stores nothing, whatever came back.
    if (cancel.is_cancelled())
        return base::err(cancelled_flow());
    if (!reply)
        return base::err(std::move(reply.error()));
    auto texts = credential_response(*reply);
    if (!texts)
        return base::err(std::move(texts.error()));
    // A credential that arrived for an account that is no longer signed in is not even looked at.
    if (auth::SESSION_EPOCH.load() != epoch)
        return base::err(account_changed());
    auto checked = credentials::verify(server_id, texts->payload, texts->signature, texts->key_id);
    if (!checked)
        return base::err(std::move(checked.error()));
    return FetchedCredential{std::move(*checked), epoch};
}

std::vector<CpResult<credentials::OwnedNode>> store_fetched(const std::vector<FetchedCredential>& fetched) {
    std::vector<CpResult<credentials::OwnedNode>> answers;
    answers.reserve(fetched.size());
    auto store = store::GLOBAL.get();
    auto guard = credentials::CREDENTIAL_FLOW_LOCK.lock();
    const std::uint64_t epoch = auth::SESSION_EPOCH.load();
    std::vector<credentials::CredentialPayload> current;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        if (!store)
            answers.push_back(base::err(CpError::internal("本地数据库不可用")));
        else if (fetched[i].epoch != epoch)
            answers.push_back(base::err(account_changed()));
        else {
            answers.push_back(base::err(CpError::internal("")));  // replaced below
            current.push_back(fetched[i].credential);
            at.push_back(i);
        }
    }
    if (current.empty())
        return answers;
    auto conn = store->conn();
    auto stored = credentials::store_verified(*conn, current);
    for (std::size_t k = 0; k < at.size(); ++k)
        answers[at[k]] = std::move(stored[k]);
    return answers;
}

void log_credential_outcome(const std::string& server_id, const CpResult<credentials::OwnedNode>& outcome,
                            const std::optional<LocalNodeSnapshot>& before,
                            const std::optional<LocalNodeSnapshot>& after) {
    if (!outcome) {
        const auto& e = outcome.error();
        base::log::warn(kTarget, "[my_server_credentials] server_id={} status=failed code={} reason={}",
                        server_id, e.code, e.reason().value_or("unknown"));
        return;
    }
    const char* port_note = before && after ? (before->port != after->port ? "true" : "false") : "unknown";
    base::log::info(kTarget, "[my_server_credentials] server_id={} status=ok port_changed={}", server_id,
                    port_note);
}

CpResult<json> credentials(const std::string& server_id, const base::CancellationToken& cancel) {
    auto segment = server_id_segment(server_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    const auto linked_before = [&]() -> std::optional<std::string> {
        auto local = local_server(server_id);
        return local ? local->node_id : std::nullopt;
    }();
    const auto before = local_node_snapshot(server_id);

    auto stored = [&]() -> CpResult<credentials::OwnedNode> {
        auto client = ControlPlane::current(kDefaultTimeout);
        if (!client)
            return base::err(std::move(client.error()));
        client->with_cancel(cancel);
        auto fetched = fetch_credential(*client, server_id, cancel);
        if (!fetched)
            return base::err(std::move(fetched.error()));
        return std::move(store_fetched({std::move(*fetched)}).front());
    }();
    if (!stored) {
        log_credential_outcome(server_id, stored, before, std::nullopt);
        return base::err(std::move(stored.error()));
    }
    if (auto local = local_server(server_id); local && local->node_id != linked_before)
        events::emit_server_changed(*local);
    log_credential_outcome(server_id, stored, before, local_node_snapshot(server_id));
    return json(stored->to_json());
}

}  // namespace servers

}  // namespace tolm::control_plane
