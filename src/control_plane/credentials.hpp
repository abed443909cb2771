// Signed node credentials of the user's own servers: the control plane signs each server's Shadowsocks
// credential with Ed25519 under one of the keys built into the program (a build setting); it is checked
// here byte for byte as received, and then kept as the server's one node of source "owned", its password
// only in the secret store. Credential flows run one at a time under CREDENTIAL_FLOW_LOCK.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "src/control_plane/client.hpp"

namespace tolm::store {
class Conn;
}  // namespace tolm::store

namespace tolm::control_plane::credentials {

inline constexpr const char* kTarget = "tolm_lib::control_plane::credentials";

// The credential inside "payload".
struct CredentialPayload {
    std::string server_id;
    std::string node_id;
    std::string host;
    std::uint16_t port = 0;
    std::string method;
    std::string password;
    std::optional<std::string> issued_at;
    std::string expires_at;
};

// The server's node as the pool now holds it, without its password.
struct OwnedNode {
    std::string server_id;
    std::string node_id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string method;

    // The six fields in this order.
    nlohmann::ordered_json to_json() const;
};

// One entry of the key table: the id the control plane names in "key_id" and the public key as base64 (any
// form decode_any_trimmed takes; empty: not configured yet).
struct SigningKey {
    std::string key_id;
    std::string public_key;
};

// The key table in force: the build's, unless a test has installed its own.
std::vector<SigningKey> signing_keys();
// Test-only: replaces the key table for the rest of the process (an empty list puts the build's back).
void install_keys_for_testing(std::vector<SigningKey> keys);

// An RFC 3339 time with its offset as UTC milliseconds (the sub-millisecond part dropped); not trimmed.
std::optional<std::int64_t> parse_time(std::string_view text);

// Checks one credential under the one key given: key id, signature over the payload's exact bytes, then its
// content (server, node id, address, cipher "aes-256-gcm", password, expiry after now).
CpResult<CredentialPayload> verify_with(std::span<const std::uint8_t, 32> public_key, std::string_view key_id,
                                        std::string_view server_id, std::string_view payload,
                                        std::string_view signature, std::string_view reply_key_id);

// Picks the key named by the reply from the table and verifies the credential under it (verify_with).
CpResult<CredentialPayload> verify(std::string_view server_id, std::string_view payload,
                                   std::string_view signature, std::string_view key_id);

// Stores checked credentials as their servers' owned nodes, one answer per credential in their order, under
// the one store lock the caller holds: one read of the stored passwords, one transaction for the rows and
// one write of the passwords that changed. An unchanged credential writes nothing at all. A server's node
// keeps its id; a new one takes the credential's node id only when no row has that id yet (else
// "invalid_response"). When the passwords cannot be written, every row goes back to what it was (a row made
// here goes away) and each written credential answers "保存节点密码失败".
std::vector<CpResult<OwnedNode>> store_verified(store::Conn& conn,
                                                const std::vector<CredentialPayload>& checked);

// verify, then store_verified of the one credential under the process's store.
CpResult<OwnedNode> verify_and_store(std::string_view server_id, std::string_view payload,
                                     std::string_view signature, std::string_view key_id);

// Held for the whole of each credential flow (request, reply, verify_and_store).
inline base::FifoMutex CREDENTIAL_FLOW_LOCK;

template <class Flow>
auto with_credential_lock(Flow&& flow) {
    auto guard = CREDENTIAL_FLOW_LOCK.lock();
    return std::forward<Flow>(flow)();
}

}  // namespace tolm::control_plane::credentials
