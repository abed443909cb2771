// The access-token flow: reuse, refresh with one retry, registration of the device, and the end of a session
// the control plane no longer takes. Every line here leaves tokens and secrets out.
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/events.hpp"
#include "src/control_plane/exchange.hpp"
#include "src/secrets/store.hpp"

namespace tolm::control_plane::auth {

namespace {

using nlohmann::json;

constexpr std::int64_t kReuseMarginMs = 30'000;
constexpr std::chrono::milliseconds kRetryWait{2'000};
constexpr std::int64_t kRetryStartLimitMs = 50'000;
constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
constexpr std::string_view kDevicePath = "/v1/auth/device";

std::string_view account_label(std::string_view account_id) {
    const std::string_view trimmed = base::utf8::trim(account_id);
    return trimmed.empty() ? std::string_view("-") : trimmed;
}

std::string reason_label(const CpError& error) {
    return error.reason().value_or("-");
}

bool fresh(const TokenSet& tokens) {
    const auto expires = base::parse_rfc3339(tokens.access_expires_at);
    return expires && *expires - kReuseMarginMs > clock::wall_ms();
}

// A reply outside 2xx of a token call: the converted error, after its warning line.
CpError refused(std::string_view path, const CpReply& reply) {
    CpError error = from_response(reply.status, reply.body);
    warn_failure("auth", "POST", path, "status", reply.status, error.retryable, reason_label(error), "-");
    return error;
}

CpResult<TokenSet> token_call(const std::string& base, const base::HttpClient& client, std::string_view path,
                              const json& body, std::string_view unreadable) {
    auto reply = send_json(client, join_url(base, path), path, body);
    if (!reply)
        return base::err(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        return base::err(refused(path, *reply));
    auto tokens = read_token_set(reply->body);
    if (!tokens)
        return base::err(CpError::invalid_response(std::string(unreadable)));
    return std::move(*tokens);
}

CpResult<TokenSet> refresh_with_retry(const std::string& base, const base::HttpClient& client,
                                      const std::string& refresh_token) {
    const std::int64_t started = clock::monotonic_ms();
    auto first = refresh(base, client, refresh_token);
    if (first || !first.error().retryable || session_is_dead(first.error()))
        return first;
    base::log::debug(kTarget, "鉴权：刷新可重试失败，{} 毫秒后重试一次 code={} reason={}", kRetryWait.count(),
                     first.error().code, reason_label(first.error()));
    clock::sleep_for(kRetryWait);
    const std::int64_t waited = clock::monotonic_ms() - started;
    if (waited > kRetryStartLimitMs) {
        base::log::debug(kTarget, "鉴权：刷新重试等待过久（{} 毫秒），放弃重试以免越过宽限", waited);
        return first;
    }
    auto second = refresh(base, client, refresh_token);
    if (!second)
        base::log::debug(kTarget, "鉴权：刷新重试仍失败 code={} reason={} retryable={}", second.error().code,
                         reason_label(second.error()), second.error().retryable);
    return second;
}

// The label of the account-cleared event for a dead e-mail session.
std::string cleared_label(const CpError& error) {
    const auto reason = error.reason();
    for (std::string_view known :
         {"auth_required", "token_invalid", "device_revoked", "account_blocked", "server_rejected"})
        if (reason == known)
            return std::string(known);
    return "auth_required";
}

}  // namespace

CpResult<std::string> ensure_access(const std::string& base, const base::HttpClient& client,
                                    std::optional<std::string_view> rejected) {
    auto guard = REFRESH_LOCK.lock();
    if (auto stored = load_tokens()) {
        const bool is_fresh = fresh(*stored);
        const bool superseded = rejected && *rejected != stored->access_token;
        base::log::debug(kTarget, "鉴权：本地令牌 fresh={} superseded={} account={}", is_fresh, superseded,
                         account_label(stored->account_id));
        if (is_fresh && (!rejected || superseded)) {
            base::log::debug(kTarget, "鉴权：复用本地 access 令牌 account={}",
                             account_label(stored->account_id));
            return std::move(stored->access_token);
        }
    }
    auto device = load_device();
    if (!device)
        return base::err(std::move(device.error()));
    const auto stored = load_tokens();
    if (!stored) {
        base::log::debug(kTarget, "鉴权：没有本地令牌，注册设备 device={}", device->device_id);
        auto registered = register_identity(base, client, *device);
        if (!registered)
            return base::err(std::move(registered.error()));
        return std::move(registered->access_token);
    }
    const bool email = stored->account_kind == "email";
    base::log::debug(kTarget, "鉴权：access 已过期，开始刷新 account={} account_kind={}",
                     account_label(stored->account_id), stored->account_kind);
    auto renewed = refresh_with_retry(base, client, stored->refresh_token);
    if (renewed) {
        base::log::debug(kTarget, "鉴权：刷新成功 account={} account_kind={}",
                         account_label(renewed->account_id), renewed->account_kind);
        return std::move(renewed->access_token);
    }
    CpError error = std::move(renewed.error());
    if (!session_is_dead(error)) {
        base::log::debug(kTarget, "鉴权：刷新失败，保留本地令牌 code={} reason={} retryable={}", error.code,
                         reason_label(error), error.retryable);
        return base::err(std::move(error));
    }
    (void)secrets::delete_secret(kTokensEntry);
    SESSION_EPOCH.fetch_add(1);
    if (email) {
        base::log::debug(kTarget, "鉴权：会话失效 code={} reason={}，邮箱账户需要重新登录 account={}",
                         error.code, reason_label(error), account_label(stored->account_id));
        events::emit_account_cleared(cleared_label(error));
        return base::err(email_refresh_error(std::move(error)));
    }
    if (error.code == "PERMISSION_DENIED")
        return base::err(std::move(error));
    base::log::debug(kTarget, "鉴权：刷新被拒（401），用设备身份重新注册 device={}", device->device_id);
    auto registered = register_identity(base, client, *device);
    if (!registered)
        return base::err(std::move(registered.error()));
    base::log::debug(kTarget, "鉴权：重新注册成功 account={} device={}",
                     account_label(registered->account_id), device->device_id);
    return std::move(registered->access_token);
}

CpResult<TokenSet> refresh(const std::string& base, const base::HttpClient& client,
                           const std::string& refresh_token) {
    auto tokens = token_call(base, client, kRefreshPath, json{{"refresh_token", refresh_token}},
                             "令牌刷新响应格式不正确");
    if (!tokens)
        return tokens;
    if (tokens->account_kind.empty())
        if (const auto stored = load_tokens()) {
            tokens->account_kind = stored->account_kind;
            if (!tokens->email)
                tokens->email = stored->email;
        }
    if (auto stored = store_tokens(*tokens); !stored)
        return base::err(std::move(stored.error()));
    return tokens;
}

CpResult<TokenSet> register_identity(const std::string& base, const base::HttpClient& client,
                                     const StoredDevice& device) {
    auto tokens = token_call(base, client, kDevicePath, registration_body(device), "设备注册响应格式不正确");
    if (!tokens)
        return tokens;
    if (auto stored = store_tokens(*tokens); !stored)
        return base::err(std::move(stored.error()));
    (void)store_device(StoredDevice{device.device_id, device.device_secret, tokens->account_id});
    return tokens;
}

CpResult<CpReply> send_json(const base::HttpClient& client, const std::string& url, std::string_view path,
                            const json& body) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    auto reply = detail::exchange(client, std::move(request), [](int) { record_reachability(kReachable); });
    if (reply)
        return std::move(*reply);
    return base::err(
        detail::failed_exchange(reply.error(), "POST", path, {.op = "auth", .record_no_reply = true}));
}

}  // namespace tolm::control_plane::auth
