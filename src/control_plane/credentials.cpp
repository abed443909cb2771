#include "src/control_plane/credentials.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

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

std::mutex g_keys_mu;
std::vector<SigningKey>& test_keys() {
    static std::vector<SigningKey> keys;
    return keys;
}

bool blank(std::string_view text) {
    return base::utf8::trim(text).empty();
}

CpError upstream(std::string message, json details) {
    return CpError::make("UPSTREAM_ERROR", std::move(message), false, std::move(details));
}

// The checks of a read payload against the server asked about, at `now`.
CpResult<void> check_content(const CredentialPayload& c, std::string_view server_id, std::int64_t now) {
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
    if (*expires <= now)
        return base::err(CpError::make("PRECONDITION_FAILED", "凭据已过期，请重新获取", true,
                                       json{{"reason", "credential_expired"}}));
    return {};
}

OwnedNode owned_from(std::string server_id, const store::configs::Node& node) {
    return OwnedNode{std::move(server_id), node.id, node.name, node.server, node.port, node.method};
}

// Whether the stored node already says what the credential says, its password included.
bool unchanged(const store::configs::Node& node, const CredentialPayload& c) {
    if (node.server != c.host || node.port != c.port || node.method != c.method)
        return false;
    auto secret = secrets::get_secret(node.password_ref);
    return secret && *secret && **secret == c.password;
}

// Puts the node row back as it was before a failed password write (a new row goes).
void roll_back(store::Conn& conn, const std::optional<store::configs::Node>& before,
               const std::string& node_id, std::string_view server_id) {
    if (!before) {
        (void)store::configs::delete_node(conn, node_id);
        return;
    }
    const auto& b = *before;
    auto restored = store::configs::upsert_node(
        conn, {b.id, b.name, b.server, b.port, b.method, b.password_ref, b.source, b.source_key});
    if (!restored)
        base::log::warn(kTarget, "节点配置回滚失败：server={} error={}", server_id,
                        restored.error().display());
}

}  // namespace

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

nlohmann::ordered_json OwnedNode::to_json() const {
    return nlohmann::ordered_json{{"server_id", server_id}, {"node_id", node_id}, {"name", name},
                                  {"host", host},           {"port", port},       {"method", method}};
}

std::vector<SigningKey> signing_keys() {
    {
        std::lock_guard lock(g_keys_mu);
        if (!test_keys().empty())
            return test_keys();
    }
    return {{TOLM_CREDENTIAL_KEY_ID_1, TOLM_CREDENTIAL_KEY_1},
            {TOLM_CREDENTIAL_KEY_ID_2, TOLM_CREDENTIAL_KEY_2}};
}

void install_keys_for_testing(std::vector<SigningKey> keys) {
    std::lock_guard lock(g_keys_mu);
    test_keys() = std::move(keys);
}

std::optional<std::int64_t> parse_time(std::string_view text) {
    return base::parse_rfc3339(text);
}

CpResult<CredentialPayload> verify_with(std::span<const std::uint8_t, 32> public_key, std::string_view key_id,
                                        std::string_view server_id, std::string_view payload,
                                        std::string_view signature, std::string_view reply_key_id) {
    if (reply_key_id != key_id)
        return base::err(upstream("控制面用了未知的凭据签名密钥",
                                  json{{"reason", "credential_key_unknown"}, {"key_id", reply_key_id}}));
    const auto decoded = base::base64::decode_any_trimmed(signature);
    if (!decoded)
        return base::err(CpError::invalid_response("凭据签名不是合法的 base64"));
    if (!base::ed25519_verify(public_key, *decoded, payload))
        return base::err(upstream("凭据验签失败", json{{"reason", "credential_signature_invalid"}}));
    auto credential = base::json_from_text<CredentialPayload>(payload);
    if (!credential)
        return base::err(CpError::invalid_response("凭据载荷格式不正确"));
    if (auto checked = check_content(*credential, server_id, clock::wall_ms()); !checked)
        return base::err(std::move(checked.error()));
    return std::move(*credential);
}

CpResult<OwnedNode> verify_and_store(std::string_view server_id, std::string_view payload,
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
    if (!key || key->size() != 32)
        return base::err(CpError::make("INTERNAL", "内置的凭据公钥不是 32 字节", false,
                                       json{{"reason", "credential_key_invalid"}}));
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(CpError::internal("本地数据库不可用"));

    auto conn = store->conn();
    const std::string server(server_id);
    std::optional<std::string> server_name;
    if (auto row = store::servers::get(*conn, server); row && *row && !blank((*row)->name))
        server_name = (*row)->name;
    const std::span<const std::uint8_t, 32> public_key(reinterpret_cast<const std::uint8_t*>(key->data()),
                                                       32);
    auto credential = verify_with(public_key, entry->key_id, server_id, payload, signature, key_id);
    if (!credential)
        return base::err(std::move(credential.error()));
    const CredentialPayload& c = *credential;

    auto existing = store::configs::find_node_by_source_key(*conn, "owned", c.server_id);
    if (!existing)
        return base::err(CpError::internal("读取本地节点失败：" + existing.error().display()));
    if (*existing && unchanged(**existing, c))
        return owned_from(c.server_id, **existing);

    const std::string node_id = *existing ? (*existing)->id : c.node_id;
    const std::string password_ref = *existing ? (*existing)->password_ref : "node:" + c.node_id;
    auto stored = store::configs::upsert_node(*conn, {node_id, server_name.value_or(c.server_id), c.host,
                                                      c.port, c.method, password_ref, "owned", c.server_id});
    if (!stored)
        return base::err(CpError::internal("保存节点失败：" + stored.error().display()));
    if (!secrets::set_secret(password_ref, c.password)) {
        roll_back(*conn, *existing, node_id, c.server_id);
        return base::err(CpError::internal("保存节点密码失败"));
    }
    if (auto linked = store::servers::set_node(*conn, c.server_id, stored->id); !linked)
        return base::err(CpError::internal("回填服务器节点失败：" + linked.error().display()));
    return owned_from(c.server_id, *stored);
}

}  // namespace tolm::control_plane::credentials
