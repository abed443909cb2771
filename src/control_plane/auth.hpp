// The account side of the control plane: the device identity made once on this computer (only a hash of its
// secret ever leaves it), the account's token set, both kept in the secret store; the account marker in the
// settings table; the access token every authenticated call asks for (reused, refreshed with one retry, or
// the device registered again), the e-mail sign-in, the sign-out and the fresh registration. Process-wide:
// REFRESH_LOCK serialises every refresh and registration and every write of a new session, SESSION_EPOCH
// moves whenever the stored account changes or is cleared, and the reachability record keeps the outcome of
// the last exchange. Tokens, the device secret and its hash, and sign-in codes never reach a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/sync.hpp"
#include "src/control_plane/client.hpp"

namespace tolm::control_plane::auth {

inline constexpr const char* kTarget = "tolm_lib::control_plane::auth";
inline constexpr std::string_view kTokensEntry = "control-plane.tokens";
inline constexpr std::string_view kDeviceEntry = "control-plane.device";
inline constexpr std::string_view kAppVersion = "1.1.5";
inline constexpr std::string_view kPlatform = "linux";

// The account's tokens: the reply of every call that opens or renews a session, stored compact under
// "control-plane.tokens".
struct TokenSet {
    std::string account_id;
    std::string device_id;
    std::string access_token;
    std::string access_expires_at;  // RFC 3339
    std::string refresh_token;
    std::string refresh_expires_at;  // RFC 3339: the end of the session itself
    std::string account_kind;        // "device", "email" or empty
    std::optional<std::string> email;
};
// Members the record does not know are skipped; a member twice, of the wrong type or trailing text makes the
// text unreadable.
std::optional<TokenSet> read_token_set(std::string_view text);
// All eight members in their order, "email" null when absent.
std::string write_token_set(const TokenSet& tokens);

// The device identity under "control-plane.device"; account_id is that of the last session it opened.
struct StoredDevice {
    std::string device_id;
    std::string device_secret;
    std::string account_id;
};
std::optional<StoredDevice> read_device(std::string_view text);
std::string write_device(const StoredDevice& device);

// What the account panel shows; logged_in only for an e-mail session whose refresh expiry lies ahead.
struct AccountState {
    bool logged_in = false;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    std::optional<std::string> device_id;
    std::optional<std::string> account_kind;
    std::optional<std::string> session_expires_at;

    // Every member, null where absent.
    nlohmann::json to_json() const;
};

// Whether a usable identity is stored, and the account it belongs to.
struct LocalIdentity {
    bool has_identity = false;
    std::optional<std::string> account_id;

    // {"account_id", "has_identity"}.
    nlohmann::json to_json() const;
};

// The reply of "/v1/auth/email/start".
struct LoginStartResponse {
    bool sent = true;
    std::uint64_t cooldown_seconds = 60;
};
std::optional<LoginStartResponse> read_login_start(std::string_view text);

// What the page gets after asking for a code; retry_after_seconds is left out when it has no value.
struct LoginTicket {
    bool sent = true;
    std::uint64_t cooldown_seconds = 60;
    std::optional<std::uint64_t> retry_after_seconds;

    nlohmann::json to_json() const;
};

// ---- process-wide records ----

// Held across a whole refresh or registration, its retry wait included, and around every write of a session
// by the sign-in and the sign-out. Not re-entrant: nothing that holds it calls ensure_access.
inline base::FifoMutex REFRESH_LOCK;
// Moves when the stored account changes or its session is cleared; long operations for the signed-in
// account compare it before and after.
inline std::atomic<std::uint64_t> SESSION_EPOCH{0};

inline constexpr std::uint8_t kReachable = 0;
inline constexpr std::uint8_t kUnreachable = 1;
inline constexpr std::uint8_t kTimedOut = 2;
// The outcome of the last exchange with the control plane and when it was recorded (wall-clock ms).
inline std::atomic<std::uint8_t> CONTROL_PLANE_STATE{kReachable};
inline std::atomic<std::int64_t> CONTROL_PLANE_STATE_AT{0};
// Records `state` now.
void record_reachability(std::uint8_t state);

// ---- local records ----

// `n` random bytes in URL-safe base64 without padding.
std::string random_b64u(std::size_t n);
// "dev_" and 16 random bytes, a secret of 32 random bytes, no account. Stores nothing.
StoredDevice new_device();
// SHA-256 of the secret's text in URL-safe base64 without padding (43 characters).
std::string secret_hash(std::string_view device_secret);
// {"app_version", "device_id", "platform", "secret_hash"}.
nlohmann::json registration_body(const StoredDevice& device);

// The stored token set; nothing when the store is missing or unreadable or the entry absent or unreadable.
std::optional<TokenSet> load_tokens();
// Writes the set; then the account marker (a non-blank account id, the database open) and, when the account
// is new, one step of SESSION_EPOCH. "序列化令牌失败" / "保存令牌失败".
CpResult<void> store_tokens(const TokenSet& tokens);
// The stored identity, never made here.
std::optional<StoredDevice> existing_device();
// The stored identity, or a new one stored when none is and no account marker is set; "本地凭据存储不可用",
// "本地设备身份已损坏，请重新注册设备", or "device_identity_lost" when a marker says an account existed.
CpResult<StoredDevice> load_device();
// "序列化设备身份失败" / "保存设备身份失败".
CpResult<void> store_device(const StoredDevice& device);
// load_device, except that a lost identity is replaced by a new one.
CpResult<StoredDevice> device_for_login();
// The settings value "control_plane_account_id"; nothing without a database or on an error.
std::optional<std::string> stored_account_marker();
AccountState account_state();
LocalIdentity local_identity();

// Whether the control plane no longer takes the session.
bool session_is_dead(const CpError& error);
// A dead e-mail session as the user sees it: "PERMISSION_DENIED" unchanged, else "UNAUTHENTICATED"
// "登录已过期，请重新登录" (token_invalid), retryable.
CpError email_refresh_error(CpError error);
// A refused sign-out: a rejected session is cleared here (tokens, marker, one epoch step, the account-cleared
// event) and the new state answered; any other error comes back unchanged.
base::Result<AccountState, CpError> logout_failure(CpError error);
// The warning of a refused sign-in call (op "auth", method "POST", kind "status").
void log_status_failure(std::string_view path, int status, const CpError& error);

// ---- the access-token flow ----

// The access token to send. Reuses the stored one while it has more than 30 s left (never the `rejected`
// one), else refreshes it (one retry after 2 s for a passing failure, none once 50 s are gone), registers the
// device when no tokens are stored, and when the control plane declares the session dead clears it: a device
// session registers again, an e-mail session ends with the account-cleared event. Holds REFRESH_LOCK
// throughout.
CpResult<std::string> ensure_access(const std::string& base, const base::HttpClient& client,
                                    std::optional<std::string_view> rejected);
// POST "/v1/auth/refresh"; the new set, stored (an empty kind keeps the stored kind and e-mail).
CpResult<TokenSet> refresh(const std::string& base, const base::HttpClient& client,
                           const std::string& refresh_token);
// POST "/v1/auth/device" for `device`; the new set stored, then the identity with the new account id. The
// caller holds REFRESH_LOCK.
CpResult<TokenSet> register_identity(const std::string& base, const base::HttpClient& client,
                                     const StoredDevice& device);
// One POST of a JSON body without a bearer token; any status is an answer. Writes the reachability record.
CpResult<CpReply> send_json(const base::HttpClient& client, const std::string& url, std::string_view path,
                            const nlohmann::json& body);

// ---- the account commands' operations ----

// POST "/v1/auth/email/start" with the address as given.
CpResult<LoginTicket> login_start(const std::string& email);
// POST "/v1/auth/email/verify" with the address, the code and this device; the e-mail session stored.
CpResult<AccountState> login_verify(const std::string& email, const std::string& code);
// POST "/v1/auth/logout" under the access token; stores the device session the control plane returns, or
// clears a session it rejected (logout_failure). The caller runs the own-node clean-up on success.
CpResult<AccountState> logout();
// The stored state, unless an exchange failed in transport within the last 60 s: then that network error.
CpResult<AccountState> account();
// Replaces the identity by a new one (stored before anything is sent) and registers it; {"account_id",
// "device_id"} of the new session.
CpResult<nlohmann::json> register_device();

}  // namespace tolm::control_plane::auth
