/*
 * Checks the signed credentials of own servers and keeps them as "owned" nodes, with the row in
 * the database and the password in the secret store. verify picks the key by its id and hands over
 * to verify_with, which checks the signature, parses the payload and judges its content.
 * store_verified checks no signatures, so it must be given payloads that have passed verify. It
 * first plans a whole batch, skipping unchanged credentials, and then writes the plan in one
 * transaction; answers are matched to credentials by index. verify_and_store does both steps for a
 * single credential.
 */
#include "src/control_plane/credentials.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/clock.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane::credentials {

namespace {

using nlohmann::json;

constexpr std::string_view kMethod = "aes-256-gcm";

// Guards the list behind test_keys(), which must be touched with this lock held. An empty list
// means that no test keys are installed.
std::mutex g_keys_mu;
std::vector<SigningKey>& test_keys() {
    static std::vector<SigningKey> keys;
    return keys;
}

bool blank(std::string_view text) {
    return base::utf8::trim(text).empty();
}

// Marked as not retryable: these are answers that asking again would not be expected to change.
CpError upstream(std::string message, json details) {
    return CpError::make("UPSTREAM_ERROR", std::move(message), false, std::move(details));
}

// The checks of a read payload against the server asked about, at `now`.
CpResult<void> check_content(const CredentialPayload& c, std::string_view server_id, std::int64_t now) {
    // The signature proves who issued the payload, not which server was asked about. Without this
    // comparison a genuine credential of another server would be stored under the requested one.
    if (c.server_id != server_id)
        return base::err(
            upstream("凭据与请求的服务器不一致", json{{"reason", "credential_server_mismatch"}}));
    if (blank(c.node_id))
        return base::err(CpError::invalid_response("凭据缺少 node_id"));
    if (blank(c.host) || c.port == 0)
        return base::err(CpError::invalid_response("凭据里的服务器地址不合法"));
    if (c.method != kMethod)
        return base::err(CpError::make("UNSUPPORTED", "不支持的加密方式：" + c.method, false,
                                       json{{"reason", "unsupported_method"}}));
    if (c.password.empty())
        return base::err(CpError::invalid_response("凭据缺少密码"));
    const auto expires = parse_time(c.expires_at);
    if (!expires)
        return base::err(CpError::invalid_response("凭据 expires_at 不是 ISO 8601"));
    // The moment of expiry itself is already too late: with now at 1000, an expiry of 1000 is
    // refused and 1001 passes. Retryable, since a newly fetched credential can succeed.
    if (*expires <= now)
        return base::err(CpError::make("PRECONDITION_FAILED", "凭据已过期，请重新获取", true,
                                       json{{"reason", "credential_expired"}}));
    return {};
}

OwnedNode owned_from(std::string server_id, const store::configs::Node& node) {
    return OwnedNode{std::move(server_id), node.id, node.name, node.server, node.port, node.method};
}

// The passwords stored under `refs`: none where absent, and all none when the secret store is not set up or
// cannot be read (then every credential counts as changed).
std::unordered_map<std::string, std::optional<std::string>> stored_passwords(
    const std::vector<std::string>& refs) {
    std::unordered_map<std::string, std::optional<std::string>> out;
    if (refs.empty() || secrets::installed() == nullptr)
        return out;
    auto values = secrets::installed()->get_many(refs);
    if (!values)
        return out;
    // The values come back in the order of the references, so the index joins the two. A reference
    // listed twice just sets the same entry again.
    for (std::size_t i = 0; i < refs.size(); ++i)
        out[refs[i]] = std::move((*values)[i]);
    return out;
}

// A credential of the batch that writes its node: where its answer goes and the row it writes.
struct Planned {
    // Position in the batch, and thereby in the answers; skipped credentials leave gaps, so it
    // differs from the position in the plan.
    std::size_t index = 0;
    store::configs::NodeInput row;
    std::string password;
    // True when the credential found no node for its server. If the commit fails, this decides
    // whether the password just stored is removed again.
    bool is_new = false;
};

CpError password_not_kept() {
    return CpError::internal("保存节点密码失败");
}

// Writes the planned rows, their links and then their passwords in one transaction; answers each written
// credential's node (or its error) at its index.
void write_planned(store::Conn& conn, std::vector<Planned> planned,
                   std::vector<std::optional<CpResult<OwnedNode>>>& answers) {
    // The transaction covers the database but not the secret store, so the order matters: rows
    // first, passwords next, commit last. A failure to store the passwords can then still roll
    // back the rows.
    auto tx = store::Transaction::begin(conn);
    if (!tx) {
        for (const auto& p : planned)
            answers[p.index] = base::err(CpError::internal("保存节点失败：" + tx.error().display()));
        return;
    }
    // Two lists kept in step: written[i] is the plan and rows[i] the row it became. A row that
    // fails to write enters neither, so the indexes stay aligned.
    std::vector<Planned> written;
    std::vector<store::configs::Node> rows;
    for (auto& p : planned) {
        auto stored = store::configs::upsert_node(conn, p.row);
        if (!stored) {
            answers[p.index] = base::err(CpError::internal("保存节点失败：" + stored.error().display()));
            continue;
        }
        // A failed link puts an error in the answer but does not drop the row, which goes on to be
        // written with its password.
        if (auto linked = store::servers::set_node(conn, p.row.source_key, stored->id); !linked)
            answers[p.index] =
                base::err(CpError::internal("回填服务器节点失败：" + linked.error().display()));
        rows.push_back(std::move(*stored));
        written.push_back(std::move(p));
    }
    if (written.empty())
        return;
    std::vector<std::pair<std::string, std::string>> passwords;
    passwords.reserve(written.size());
    for (const auto& p : written)
        passwords.emplace_back(p.row.password_ref, p.password);
    // A secret store is certain to be installed here, because store_verified plans nothing without
    // one.
    if (auto kept = secrets::installed()->set_many(passwords); !kept) {
        // Every row goes back as it was before this call, and a row made here goes away.
        tx->rollback();
        for (const auto& p : written)
            answers[p.index] = base::err(password_not_kept());
        return;
    }
    if (auto committed = tx->commit(); !committed) {
        base::log::warn(kTarget, "保存节点配置失败：{}", committed.error().display());
        std::vector<std::string> orphaned;  // the passwords of rows that were never kept
        for (const auto& p : written) {
            answers[p.index] = base::err(CpError::internal("保存节点失败：" + committed.error().display()));
            if (p.is_new)
                orphaned.push_back(p.row.password_ref);
        }
        (void)secrets::installed()->remove_many(orphaned);
        return;
    }
    // Fills just the answers that are still empty, so the error of a failed link above is not
    // overwritten by a success.
    for (std::size_t i = 0; i < written.size(); ++i)
        if (!answers[written[i].index])
            answers[written[i].index] = owned_from(written[i].row.source_key, rows[i]);
}

}  // namespace

// issued_at alone may be absent. Lacking another field makes the read fail, which verify_with
// reports as a malformed payload before any content is judged.
base::JsonStatus json_read(const base::JsonNode& node, CredentialPayload& c) {
    return base::JsonRecord("CredentialPayload")
        .no_array_form()
        .required("server_id", c.server_id)
        .required("node_id", c.node_id)
        .required("host", c.host)
        .required("port", c.port)
        .required("method", c.method)
        .required("password", c.password)
        .optional("issued_at", c.issued_at)
        .required("expires_at", c.expires_at)
        .read(node);
}

// Leaves the password out, as OwnedNode does not carry it; the ordered type keeps the keys in the
// order written here.
nlohmann::ordered_json OwnedNode::to_json() const {
    return nlohmann::ordered_json{{"server_id", server_id}, {"node_id", node_id}, {"name", name},
                                  {"host", host},           {"port", port},       {"method", method}};
}

// Installed test keys replace the built-in pair entirely and are not added to it. The list is
// returned as a copy made under the lock, so callers can use it without holding the lock.
std::vector<SigningKey> signing_keys() {
    {
        std::lock_guard lock(g_keys_mu);
        if (!test_keys().empty())
            return test_keys();
    }
    return {{TOLM_CREDENTIAL_KEY_ID_1, TOLM_CREDENTIAL_KEY_1},
            {TOLM_CREDENTIAL_KEY_ID_2, TOLM_CREDENTIAL_KEY_2}};
}

// An empty list brings the built-in keys back.
void install_keys_for_testing(std::vector<SigningKey> keys) {
    std::lock_guard lock(g_keys_mu);
    test_keys() = std::move(keys);
}

// The result is in Unix milliseconds, the unit of clock::wall_ms(), with which the expiry is
// compared.
std::optional<std::int64_t> parse_time(std::string_view text) {
    return base::parse_rfc3339(text);
}

// The signature covers the payload's exact text, so the caller must pass it as received: JSON that
// was parsed and written out again could differ in spacing or key order and fail.
CpResult<CredentialPayload> verify_with(std::span<const std::uint8_t, 32> public_key, std::string_view key_id,
                                        std::string_view server_id, std::string_view payload,
                                        std::string_view signature, std::string_view reply_key_id) {
    if (reply_key_id != key_id)
        return base::err(upstream("控制面用了未知的凭据签名密钥",
                                  json{{"reason", "credential_key_unknown"}, {"key_id", reply_key_id}}));
    const auto decoded = base::base64::decode_any_trimmed(signature);
    if (!decoded)
        return base::err(CpError::invalid_response("凭据签名不是合法的 base64"));
    // Comes before the parsing, so that no field of an unsigned payload is read or acted on.
    if (!base::ed25519_verify(public_key, *decoded, payload))
        return base::err(upstream("凭据验签失败", json{{"reason", "credential_signature_invalid"}}));
    auto credential = base::json_from_text<CredentialPayload>(payload);
    if (!credential)
        return base::err(CpError::invalid_response("凭据载荷格式不正确"));
    if (auto checked = check_content(*credential, server_id, clock::wall_ms()); !checked)
        return base::err(std::move(checked.error()));
    return std::move(*credential);
}

// Tells apart an id that is not listed, a listed id without a key, and a key that does not decode
// to 32 bytes, each with its own reason in the details.
CpResult<CredentialPayload> verify(std::string_view server_id, std::string_view payload,
                                   std::string_view signature, std::string_view key_id) {
    const auto keys = signing_keys();
    const auto entry =
        std::find_if(keys.begin(), keys.end(), [&](const SigningKey& k) { return k.key_id == key_id; });
    if (entry == keys.end())
        return base::err(
            upstream("控制面用了未知的凭据签名密钥", json{{"reason", "credential_key_unknown"}}));
    if (entry->public_key.empty())
        return base::err(upstream("控制面凭据公钥尚未配置", json{{"reason", "credential_key_missing"}}));
    const auto key = base::base64::decode_any_trimmed(entry->public_key);
    // The span below has a fixed extent of 32, and building it over a buffer of another size would
    // be undefined behaviour.
    if (!key || key->size() != 32)
        return base::err(CpError::make("INTERNAL", "内置的凭据公钥不是 32 字节", false,
                                       json{{"reason", "credential_key_invalid"}}));
    // A view into the decoded key, not a copy; `key` has to stay alive until verify_with returns.
    const std::span<const std::uint8_t, 32> public_key(reinterpret_cast<const std::uint8_t*>(key->data()),
                                                       32);
    // The entry was found by this very id, so the id check inside verify_with passes here; it
    // matters to those who call verify_with directly.
    return verify_with(public_key, entry->key_id, server_id, payload, signature, key_id);
}

// Returns one answer per credential, in the order given. A bad credential fails alone, while a
// failure to list the nodes, begin the transaction, store the passwords or commit it hits all
// planned ones together.
std::vector<CpResult<OwnedNode>> store_verified(store::Conn& conn,
                                                const std::vector<CredentialPayload>& checked) {
    // Slots are filled by the loop for unchanged or refused credentials and by write_planned for
    // the rest. None may stay empty, because the end of the function unwraps them without a check.
    std::vector<std::optional<CpResult<OwnedNode>>> answers(checked.size());
    // The owned nodes by server, as this call goes on to leave them.
    std::unordered_map<std::string, store::configs::Node> owned;
    if (auto listed = store::configs::list_nodes_by_source(conn, "owned"); listed) {
        for (auto& node : *listed)
            owned.emplace(node.source_key, std::move(node));
    } else {
        std::vector<CpResult<OwnedNode>> failed;
        for (std::size_t i = 0; i < checked.size(); ++i)
            failed.push_back(base::err(CpError::internal("读取本地节点失败：" + listed.error().display())));
        return failed;
    }
    // Gathers the references first so that the secret store is read once for the batch and not per
    // credential.
    std::vector<std::string> refs;
    for (const auto& c : checked)
        if (const auto it = owned.find(c.server_id); it != owned.end())
            refs.push_back(it->second.password_ref);
    auto passwords = stored_passwords(refs);

    std::vector<Planned> planned;
    std::unordered_set<std::string> claimed;  // node ids this call creates
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const CredentialPayload& c = checked[i];
        const auto existing = owned.find(c.server_id);
        if (existing != owned.end()) {
            const store::configs::Node& node = existing->second;
            const auto stored = passwords.find(node.password_ref);
            // Host, port, method and password must all match for the write to be skipped. The name
            // is not compared, so a renamed server alone does not bring its node up to date here.
            if (node.server == c.host && node.port == c.port && node.method == c.method &&
                stored != passwords.end() && stored->second == c.password) {
                answers[i] = owned_from(c.server_id, node);
                continue;
            }
        } else {
            // The id names the server's node only when no other node has it: a node the user made, or the
            // node of another server, is never taken over.
            auto taken = store::configs::get_node(conn, c.node_id);
            if (!taken) {
                answers[i] = base::err(CpError::internal("读取本地节点失败：" + taken.error().display()));
                continue;
            }
            // Nothing is written until the loop is over, so the database can't show ids taken
            // earlier in the batch. If srv_a and srv_b are both new and both name n1, srv_a gets
            // it and srv_b is refused through `claimed`.
            if (*taken || claimed.contains(c.node_id)) {
                answers[i] = base::err(CpError::invalid_response("凭据的 node_id 已被别的节点使用"));
                continue;
            }
        }
        // check_content turns down an empty password but lets one of spaces through; it is stopped
        // here.
        if (blank(c.password) || secrets::installed() == nullptr) {
            answers[i] = base::err(password_not_kept());
            continue;
        }
        // The node takes the server's locally cached name; the id stands in when there is no row,
        // the read fails or the name is blank.
        std::string name = c.server_id;
        if (auto row = store::servers::get(conn, c.server_id); row && *row && !blank((*row)->name))
            name = (*row)->name;
        const bool is_new = existing == owned.end();
        // A server that already has a node keeps that node's id and password reference, even when
        // the credential carries another node_id. What refers to the node by id therefore stays
        // valid when its address or password changes.
        const std::string node_id = is_new ? c.node_id : existing->second.id;
        const std::string password_ref = is_new ? "node:" + c.node_id : existing->second.password_ref;
        if (is_new)
            claimed.insert(node_id);
        Planned p{i,
                  {node_id, name, c.host, c.port, c.method, password_ref, "owned", c.server_id},
                  c.password,
                  is_new};
        // A later credential of the same server in this call compares with what this one writes.
        store::configs::Node& after = owned[c.server_id];
        // `existing` must not be used from here on: inserting a new server into `owned` may rehash
        // the map and invalidate the iterator. The fields are copied before p is moved into the
        // plan.
        after.id = p.row.id;
        after.name = p.row.name;
        after.server = p.row.server;
        after.port = p.row.port;
        after.method = p.row.method;
        after.password_ref = p.row.password_ref;
        after.source = p.row.source;
        after.source_key = p.row.source_key;
        passwords[password_ref] = c.password;
        planned.push_back(std::move(p));
    }
    if (!planned.empty())
        write_planned(conn, std::move(planned), answers);

    std::vector<CpResult<OwnedNode>> out;
    out.reserve(answers.size());
    for (auto& a : answers)
        out.push_back(std::move(*a));
    return out;
}

// The database is looked up first, so a missing one is reported without any verification. The
// connection is taken after verification and is not held during it.
CpResult<OwnedNode> verify_and_store(std::string_view server_id, std::string_view payload,
                                     std::string_view signature, std::string_view key_id) {
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(CpError::internal("本地数据库不可用"));
    auto credential = verify(server_id, payload, signature, key_id);
    if (!credential)
        return base::err(std::move(credential.error()));
    auto conn = store->conn();
    // One credential in gives one answer out, so front() exists.
    return std::move(store_verified(*conn, {std::move(*credential)}).front());
}

}  // namespace tolm::control_plane::credentials
