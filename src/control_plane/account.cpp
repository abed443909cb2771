// The operations of the account commands: the e-mail code, the sign-in with it, the sign-out, the account
// state and the fresh registration of this device. The address and the code go to the control plane as the
// page gave them; neither the code nor any token is logged.
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/clock.hpp"
#include "src/secrets/store.hpp"

namespace tolm::control_plane::auth {

namespace {

using nlohmann::json;

constexpr const char* kCommandsTarget = "tolm_lib::agent::commands";
constexpr std::string_view kStartPath = "/v1/auth/email/start";
constexpr std::string_view kVerifyPath = "/v1/auth/email/verify";
constexpr std::string_view kLogoutPath = "/v1/auth/logout";

// The unsigned hint under `key` in the error's details, as logged ("-" when none).
std::string hint(const CpError& error, const char* key) {
    if (!error.details.is_object())
        return "-";
    const auto it = error.details.find(key);
    return it != error.details.end() && it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                                                 : std::string("-");
}

std::string text_or_dash(const std::optional<std::string>& text) {
    return text ? *text : std::string("-");
}

// One POST of a sign-in call to the base URL in force with a new 10-second client; the body of a 2xx reply,
// or the converted refusal after its warning line.
CpResult<std::string> post_sign_in(std::string_view path, const json& body) {
    auto client = http_client(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply = send_json(*client, join_url(base_url(), path), path, body);
    if (!reply)
        return base::err(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) {
        CpError error = from_response(reply->status, reply->body);
        log_status_failure(path, reply->status, error);
        return base::err(std::move(error));
    }
    return std::move(reply->body);
}

CpResult<LoginTicket> request_code(const std::string& email) {
    auto body = post_sign_in(kStartPath, json{{"email", email}});
    if (!body)
        return base::err(std::move(body.error()));
    const auto started = read_login_start(*body);
    if (!started)
        return base::err(CpError::invalid_response("发码响应格式不正确"));
    return LoginTicket{started->sent, started->cooldown_seconds, std::nullopt};
}

CpResult<AccountState> verify_code(const std::string& email, const std::string& code) {
    auto device = device_for_login();
    if (!device)
        return base::err(std::move(device.error()));
    auto body = post_sign_in(kVerifyPath, json{{"email", email},
                                               {"code", code},
                                               {"device_id", device->device_id},
                                               {"secret_hash", secret_hash(device->device_secret)}});
    if (!body)
        return base::err(std::move(body.error()));
    const auto tokens = read_token_set(*body);
    if (!tokens)
        return base::err(CpError::invalid_response("登录响应格式不正确"));
    {
        // A refresh that started before the sign-in must not write the older session over this one.
        auto guard = REFRESH_LOCK.lock();
        if (auto stored = store_tokens(*tokens); !stored)
            return base::err(std::move(stored.error()));
        (void)store_device(StoredDevice{device->device_id, device->device_secret, tokens->account_id});
    }
    return account_state();
}

}  // namespace

CpResult<LoginTicket> login_start(const std::string& email) {
    auto ticket = request_code(email);
    if (ticket) {
        base::log::info(kCommandsTarget,
                        "登录：验证码请求结果 sent={} cooldown_seconds={} retry_after_seconds=-",
                        ticket->sent, ticket->cooldown_seconds);
        return ticket;
    }
    const CpError& e = ticket.error();
    base::log::warn(kCommandsTarget,
                    "登录：验证码请求失败 code={} reason={} retryable={} cooldown_seconds={}", e.code,
                    e.reason().value_or("-"), e.retryable, hint(e, "retry_after_seconds"));
    return ticket;
}

CpResult<AccountState> login_verify(const std::string& email, const std::string& code) {
    auto state = verify_code(email, code);
    if (state) {
        base::log::info(kCommandsTarget, "登录：验证码校验成功 logged_in={} account_kind={} account={}",
                        state->logged_in, text_or_dash(state->account_kind), text_or_dash(state->account_id));
        return state;
    }
    const CpError& e = state.error();
    base::log::warn(kCommandsTarget,
                    "登录：验证码校验失败 code={} reason={} retryable={} attempts_remaining={}", e.code,
                    e.reason().value_or("-"), e.retryable, hint(e, "attempts_remaining"));
    return state;
}

CpResult<AccountState> logout() {
    auto control_plane = ControlPlane::current(kDefaultTimeout);
    if (!control_plane)
        return base::err(std::move(control_plane.error()));
    // The request takes REFRESH_LOCK inside ensure_access; what it answers is stored under the lock
    // afterwards.
    auto reply = control_plane->post(std::string(kLogoutPath));
    auto guard = REFRESH_LOCK.lock();
    if (!reply)
        return logout_failure(std::move(reply.error()));
    const auto tokens = reply->is_object() ? read_token_set(reply->dump()) : std::nullopt;
    if (!tokens)
        return base::err(CpError::invalid_response("登出响应格式不正确"));
    if (auto stored = store_tokens(*tokens); !stored)
        return base::err(std::move(stored.error()));
    if (auto device = existing_device())
        (void)store_device(StoredDevice{device->device_id, device->device_secret, tokens->account_id});
    return account_state();
}

CpResult<AccountState> account() {
    const std::uint8_t state = CONTROL_PLANE_STATE.load(std::memory_order_relaxed);
    const std::int64_t at = CONTROL_PLANE_STATE_AT.load(std::memory_order_relaxed);
    if (state != kReachable && clock::wall_ms() - at <= 60'000)
        return base::err(CpError::network(state == kTimedOut));
    return account_state();
}

CpResult<json> register_device() {
    auto client = http_client(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto guard = REFRESH_LOCK.lock();
    (void)secrets::delete_secret(kDeviceEntry);
    (void)secrets::delete_secret(kTokensEntry);
    const StoredDevice device = new_device();
    if (auto stored = store_device(device); !stored)
        return base::err(std::move(stored.error()));
    auto tokens = register_identity(base_url(), *client, device);
    if (!tokens)
        return base::err(std::move(tokens.error()));
    return json{{"account_id", tokens->account_id}, {"device_id", tokens->device_id}};
}

}  // namespace tolm::control_plane::auth
