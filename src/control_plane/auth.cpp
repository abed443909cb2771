// The stored records of the account: the token set, the device identity, the account marker, and what the
// page is shown of them.
#include "src/control_plane/auth.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/events.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::control_plane::auth {

namespace {

using nlohmann::json;

// Text made only of whitespace counts as blank, so such an id is never taken for an account.
bool blank(std::string_view text) {
    return base::utf8::trim(text).empty();
}

// Null counts as missing for a member that defaults to the empty text.
base::JsonFieldReader text_or_empty(std::string& out) {
    return [&out](const base::JsonNode& node) { return base::json_read(node, out); };
}

// An absent value becomes JSON null, so its key stays in the object.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json();
}

// Under the store's connection lock; nothing without an open database or on an error.
std::optional<std::string> read_marker() {
    // `conn` is declared after `store`, so the connection is released before the store it came
    // from.
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto conn = store->conn();
    auto value = store::settings::get(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID);
    if (!value)
        return std::nullopt;
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the setting exists. Both kinds of "no" leave this function as nullopt.
    return *value;
}

// A failing secret store and an absent entry look the same to callers. load_device has to tell
// them apart and so calls get_secret itself.
std::optional<std::string> read_secret(std::string_view name) {
    auto value = secrets::get_secret(name);
    if (!value)
        return std::nullopt;
    return *value;
}

}  // namespace

// Leaving out any of the first six members makes the whole text unreadable, so a partial reply
// never becomes a session. A missing kind reads as empty and a missing e-mail as absent.
base::JsonStatus json_read(const base::JsonNode& node, TokenSet& t) {
    return base::JsonRecord("TokenSet")
        .no_array_form()
        .required("account_id", t.account_id)
        .required("device_id", t.device_id)
        .required("access_token", t.access_token)
        .required("access_expires_at", t.access_expires_at)
        .required("refresh_token", t.refresh_token)
        .required("refresh_expires_at", t.refresh_expires_at)
        .optional("account_kind", text_or_empty(t.account_kind))
        .optional("email", t.email)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, StoredDevice& d) {
    return base::JsonRecord("StoredDevice")
        .no_array_form()
        .required("device_id", d.device_id)
        .required("device_secret", d.device_secret)
        .optional("account_id", text_or_empty(d.account_id))
        .read(node);
}

// Both members are optional, so a reply of "{}" reads as sent with a cooldown of 60 seconds, the
// defaults of the struct.
base::JsonStatus json_read(const base::JsonNode& node, LoginStartResponse& r) {
    return base::JsonRecord("LoginStartResponse")
        .no_array_form()
        .optional("sent", [&r](const base::JsonNode& n) { return base::json_read(n, r.sent); })
        .optional("cooldown_seconds",
                  [&r](const base::JsonNode& n) { return base::json_read(n, r.cooldown_seconds); })
        .read(node);
}

namespace {

// Shared by the three readers below. The parse error is dropped, so callers learn only that the
// text was unreadable.
template <class Record>
std::optional<Record> read_account_record(std::string_view text) {
    auto read = base::json_from_text<Record>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}  // namespace

std::optional<TokenSet> read_token_set(std::string_view text) {
    return read_account_record<TokenSet>(text);
}

// ordered_json keeps the members in the order written here. dump() throws on text that is not
// valid UTF-8, which is why store_tokens catches json exceptions.
std::string write_token_set(const TokenSet& t) {
    return nlohmann::ordered_json{
        {"account_id", t.account_id},       {"device_id", t.device_id},
        {"access_token", t.access_token},   {"access_expires_at", t.access_expires_at},
        {"refresh_token", t.refresh_token}, {"refresh_expires_at", t.refresh_expires_at},
        {"account_kind", t.account_kind},   {"email", t.email ? nlohmann::ordered_json(*t.email) : nullptr}}
        .dump();
}

std::optional<StoredDevice> read_device(std::string_view text) {
    return read_account_record<StoredDevice>(text);
}

std::string write_device(const StoredDevice& d) {
    return nlohmann::ordered_json{
        {"device_id", d.device_id}, {"device_secret", d.device_secret}, {"account_id", d.account_id}}
        .dump();
}

std::optional<LoginStartResponse> read_login_start(std::string_view text) {
    return read_account_record<LoginStartResponse>(text);
}

json AccountState::to_json() const {
    return json{{"logged_in", logged_in},
                {"email", optional_text(email)},
                {"account_id", optional_text(account_id)},
                {"device_id", optional_text(device_id)},
                {"account_kind", optional_text(account_kind)},
                {"session_expires_at", optional_text(session_expires_at)}};
}

json LocalIdentity::to_json() const {
    return json{{"has_identity", has_identity}, {"account_id", optional_text(account_id)}};
}

json LoginTicket::to_json() const {
    json out{{"sent", sent}, {"cooldown_seconds", cooldown_seconds}};
    if (retry_after_seconds)
        out["retry_after_seconds"] = *retry_after_seconds;
    return out;
}

// account() reports a recorded failure only while it is at most 60,000 ms old, so the time has to
// be renewed together with the state.
void record_reachability(std::uint8_t state) {
    CONTROL_PLANE_STATE.store(state, std::memory_order_relaxed);
    CONTROL_PLANE_STATE_AT.store(clock::wall_ms(), std::memory_order_relaxed);
}

// Without padding, 16 bytes give 22 characters and 32 bytes give 43.
std::string random_b64u(std::size_t n) {
    const auto bytes = base::random_bytes(n);
    return base::base64::encode(std::span<const std::uint8_t>(bytes), base::base64::Alphabet::UrlSafe, false);
}

// The id comes to 26 characters, 4 of prefix and 22 of base64. The account id stays empty until a
// session has been opened for this identity.
StoredDevice new_device() {
    return StoredDevice{"dev_" + random_b64u(16), random_b64u(32), ""};
}

// The hash covers the characters of the encoded secret, not the 32 bytes behind them. Decoding the
// secret first would give another value, and the device would no longer match what was registered.
std::string secret_hash(std::string_view device_secret) {
    const auto digest = base::sha256(device_secret);
    return base::base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()),
                                base::base64::Alphabet::UrlSafe, false);
}

// verify_code sends the same pair of device id and hash, so a registration and a sign-in name the
// device identically.
json registration_body(const StoredDevice& device) {
    return json{{"device_id", device.device_id},
                {"secret_hash", secret_hash(device.device_secret)},
                {"platform", kPlatform},
                {"app_version", kAppVersion}};
}

// The secret store is read on every call and only the parsing is saved, so a replaced or deleted
// entry shows at once.
std::optional<TokenSet> load_tokens() {
    auto text = read_secret(kTokensEntry);
    if (!text)
        return std::nullopt;
    // Every authenticated call reads the set; the last text read is kept with its reading, so that an
    // unchanged entry is not parsed again.
    static std::mutex mu;
    static std::string last_text;
    static std::optional<TokenSet> last_read;
    // Guards the text and its reading as a pair. The returned copy is made before the lock is
    // released.
    std::lock_guard lock(mu);
    if (*text != last_text) {
        // Parsing comes before the move, which empties *text. An unreadable text is remembered
        // too, as an empty reading, and is not parsed again until it changes.
        last_read = read_token_set(*text);
        last_text = std::move(*text);
    }
    return last_read;
}

// Writes in a fixed order: tokens, marker, epoch. verify_code and logout hold REFRESH_LOCK around
// the call, so no refresh can store another session between the comparison and the write.
CpResult<void> store_tokens(const TokenSet& tokens) {
    // Must be read before the write below; afterwards the new set would be compared with itself.
    const auto before = load_tokens();
    // Having no earlier set counts as a new account, even when the same one returns. Clearing a
    // session and registering again therefore moves the epoch by two.
    const bool new_account = !before || before->account_id != tokens.account_id;
    std::string text;
    try {
        text = write_token_set(tokens);
    } catch (const nlohmann::json::exception&) {
        return base::err(CpError::internal("序列化令牌失败"));
    }
    // Returning here leaves the marker and the epoch untouched, so both still describe the earlier
    // session.
    if (!secrets::set_secret(kTokensEntry, text))
        return base::err(CpError::internal("保存令牌失败"));
    // A blank account id leaves the earlier marker in place. The outcome of writing the marker is
    // ignored, because the session itself is already stored by now.
    if (!blank(tokens.account_id))
        if (auto store = store::GLOBAL.get()) {
            auto conn = store->conn();
            (void)store::settings::set(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID, tokens.account_id);
        }
    // Comes last, so whoever sees the new epoch also finds the new tokens.
    if (new_account)
        SESSION_EPOCH.fetch_add(1);
    return {};
}

// Absent, unreadable and unavailable all come back as nullopt; load_device is the one to call when
// the difference matters.
std::optional<StoredDevice> existing_device() {
    auto text = read_secret(kDeviceEntry);
    if (!text)
        return std::nullopt;
    return read_device(*text);
}

CpResult<void> store_device(const StoredDevice& device) {
    std::string text;
    try {
        text = write_device(device);
    } catch (const nlohmann::json::exception&) {
        return base::err(CpError::internal("序列化设备身份失败"));
    }
    if (!secrets::set_secret(kDeviceEntry, text))
        return base::err(CpError::internal("保存设备身份失败"));
    return {};
}

// Makes a new identity only when the store answered, the entry is absent and no marker exists.
// Each other case is an error, because replacing an identity would cut this computer off from the
// account tied to it.
CpResult<StoredDevice> load_device() {
    auto stored = secrets::get_secret(kDeviceEntry);
    // A store that cannot be read says nothing about whether an identity exists, so this must not
    // fall through to making one.
    if (!stored)
        return base::err(CpError::internal("本地凭据存储不可用"));
    // The inner optional: the entry exists. If its text cannot be read it is reported and left
    // alone; register_device is what replaces it.
    if (*stored) {
        if (auto device = read_device(**stored))
            return std::move(*device);
        return base::err(CpError::internal("本地设备身份已损坏，请重新注册设备"));
    }
    // The marker outlives the device entry, so a marker without an identity means an account was
    // in use here.
    if (stored_account_marker())
        return base::err(CpError::make("PRECONDITION_FAILED",
                                       "这台设备的身份已丢失。已买的服务器仍在计费，这里无法管理。", false,
                                       json{{"reason", "device_identity_lost"}}));
    // Stored before it is returned, so no caller can register an identity that this computer
    // failed to keep.
    StoredDevice device = new_device();
    if (auto stored_new = store_device(device); !stored_new)
        return base::err(std::move(stored_new.error()));
    return device;
}

CpResult<StoredDevice> device_for_login() {
    auto device = load_device();
    // Only the lost identity goes on to the replacement below. A damaged entry or an unavailable
    // store is returned as it is, and so is an error without a reason, since an empty optional
    // differs from the text.
    if (device || device.error().reason() != "device_identity_lost")
        return device;
    // The device entry is absent at this point, so nothing is overwritten. The old marker stays
    // until the sign-in stores its own account.
    StoredDevice fresh = new_device();
    if (auto stored = store_device(fresh); !stored)
        return base::err(std::move(stored.error()));
    return fresh;
}

std::optional<std::string> stored_account_marker() {
    return read_marker();
}

// Fills the state step by step; each early return hands back what is known so far, with logged_in
// still false.
AccountState account_state() {
    AccountState state;
    const auto device = existing_device();
    if (!device)
        return state;
    state.device_id = device->device_id;
    const auto tokens = load_tokens();
    if (!tokens)
        return state;
    // A device session shows its kind and device id but no account id, and does not count as
    // logged in.
    if (tokens->account_kind == "device") {
        state.account_kind = "device";
        return state;
    }
    // An empty or unknown kind leaves only the device id in the state.
    if (tokens->account_kind != "email")
        return state;
    state.account_kind = "email";
    const auto expires = base::parse_rfc3339(tokens->refresh_expires_at);
    if (!expires)
        return state;
    // Set before the comparison, so a session that has ended still shows when it ended, without
    // its e-mail or account id.
    state.session_expires_at = tokens->refresh_expires_at;
    // The comparison is strict: a session that expires at this very millisecond is already over.
    if (*expires > clock::wall_ms()) {
        state.logged_in = true;
        state.email = tokens->email;
        state.account_id = tokens->account_id;
    }
    return state;
}

LocalIdentity local_identity() {
    // An entry with a blank id or secret counts as no identity, and then no account is named
    // either, even if a marker exists.
    const auto device = existing_device();
    if (!device || blank(device->device_id) || blank(device->device_secret))
        return {};
    LocalIdentity identity{true, std::nullopt};
    // The device's own record comes first. The marker steps in when that record has no account id,
    // for example when the tokens were stored but the identity could not be written again
    // afterwards.
    if (!blank(device->account_id))
        identity.account_id = device->account_id;
    else if (auto marker = stored_account_marker(); marker && !blank(*marker))
        identity.account_id = std::move(*marker);
    return identity;
}

// Decides between clearing the session and keeping it for a later call. A network failure carries
// none of these codes or reasons, so it leaves the session alone.
bool session_is_dead(const CpError& error) {
    const auto reason = error.reason();
    // This branch returns in every case, so a refusal for any other reason, even auth_required,
    // does not end the session.
    if (error.code == "PERMISSION_DENIED")
        return reason == "account_blocked" || reason == "device_revoked";
    // Here the code alone is enough, whatever the reason.
    if (error.code == "UNAUTHENTICATED")
        return true;
    return reason == "auth_required";
}

CpError email_refresh_error(CpError error) {
    if (error.code == "PERMISSION_DENIED")
        return error;
    // The original message and reason are replaced, so the page sees one wording for every session
    // that ended this way.
    return CpError::make("UNAUTHENTICATED", "登录已过期，请重新登录", true,
                         json{{"reason", "token_invalid"}});
}

// logout calls this with REFRESH_LOCK held, so no refresh can store a session while this one is
// being cleared.
base::Result<AccountState, CpError> logout_failure(CpError error) {
    const auto reason = error.reason();
    // Narrower than session_is_dead for UNAUTHENTICATED: without one of these reasons the code
    // does not clear anything here.
    const bool listed = reason == "token_invalid" || reason == "auth_required" ||
                        reason == "account_blocked" || reason == "device_revoked";
    // PERMISSION_DENIED clears the session whatever its reason. A timeout, for instance, returns
    // here with tokens and marker intact, so the sign-out can be tried again.
    if (!listed && error.code != "PERMISSION_DENIED")
        return base::err(std::move(error));
    // `listed` is true only when a reason is present, so the dereference has a value. An unlisted
    // refusal is announced under a fixed label instead of the server's own text.
    const std::string label = listed ? *reason : "server_rejected";
    (void)secrets::delete_secret(kTokensEntry);
    // Moved after the tokens are deleted, so long operations that compare the epoch notice that
    // their account is gone.
    SESSION_EPOCH.fetch_add(1);
    if (auto store = store::GLOBAL.get()) {
        // The connection is released at the end of this block, before the event is emitted.
        auto conn = store->conn();
        (void)store::settings::remove(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID);
    }
    base::log::warn(kTarget, "登出：服务端拒绝（code={} reason={}），已清本地令牌与账户标记", error.code,
                    label);
    events::emit_account_cleared(label);
    // The device entry is not touched, so the answered state can still carry the device id but no
    // session.
    return account_state();
}

void log_status_failure(std::string_view path, int status, const CpError& error) {
    // Takes the status and the converted error, not the reply body, so nothing from the body is
    // passed on beyond the error's reason.
    warn_failure("auth", "POST", path, "status", status, error.retryable, error.reason().value_or("-"), "-");
}

}  // namespace tolm::control_plane::auth
