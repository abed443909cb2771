#include "src/control_plane/error.hpp"

#include <array>

#include "base/json.hpp"
#include "base/ui_event.hpp"

namespace tolm::control_plane {

namespace {

using nlohmann::json;

json reason_only(std::string_view reason) {
    return json{{"reason", reason}};
}

// What an error body says; every member is optional and a body that is not a JSON object says nothing.
struct ErrorBody {
    std::string code;
    std::optional<std::string> message;
    bool retryable = false;
    std::optional<std::string> reason;
    std::string request_id;
    json hints = json::object();
};

std::optional<std::string> text_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool holds_non_space(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

ErrorBody read_body(std::string_view text) {
    ErrorBody body;
    auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object())
        return body;
    const json& object = *parsed;
    body.code = text_at(object, "code").value_or("");
    if (auto message = text_at(object, "message"); message && holds_non_space(*message))
        body.message = std::move(message);
    if (const auto it = object.find("retryable"); it != object.end() && it->is_boolean())
        body.retryable = it->get<bool>();
    body.request_id = text_at(object, "request_id").value_or("");
    const auto details = object.find("details");
    const bool has_details = details != object.end() && details->is_object();
    if (has_details)
        body.reason = text_at(*details, "reason");
    if (!body.reason)
        body.reason = text_at(object, "reason");
    if (has_details) {
        for (const char* key :
             {"retry_after_seconds", "attempts_remaining", "min_days", "min_length", "max_length"})
            if (const auto it = details->find(key); it != details->end() && it->is_number_unsigned())
                body.hints[key] = *it;
        for (const char* key : {"shortfall_cents", "required_cents"})
            if (const auto it = details->find(key); it != details->end() && it->is_number_integer())
                body.hints[key] = *it;
    }
    return body;
}

CpError mapped(const ErrorBody& body, std::uint16_t status) {
    const auto message = [&](const char* fallback) { return body.message.value_or(fallback); };
    const auto reason = [&](const char* fallback) { return body.reason.value_or(fallback); };
    const std::string& code = body.code;
    if (code == "CONFLICT" || code == "PRECONDITION_FAILED")
        return CpError::make("PRECONDITION_FAILED", message("当前状态不允许这个操作"), body.retryable,
                             reason_only(reason("conflict")));
    if (code == "INTERNAL")
        return CpError::make("INTERNAL", message("服务器服务内部错误"), body.retryable,
                             reason_only("internal"));
    if (code == "UPSTREAM_ERROR")
        return CpError::make("UPSTREAM_ERROR", message("服务器服务暂时不可用"), true,
                             reason_only(reason("provider_unavailable")));
    if (code == "TIMEOUT")
        return CpError::make("TIMEOUT", message("服务器服务超时"), true, reason_only("timeout"));
    if (code == "UNAUTHENTICATED") {
        if (body.reason == "auth_required" || body.reason == "token_invalid")
            return CpError::make("UNAUTHENTICATED", message("需要登录后使用"), true,
                                 reason_only(*body.reason));
        return CpError::auth_required(message("需要登录后使用"));
    }
    if (code == "INVALID_ARGUMENT")
        return CpError::make("INVALID_ARGUMENT", message("参数不合法"), false,
                             reason_only(reason("invalid_argument")));
    if (code == "FORBIDDEN")
        return CpError::make("PERMISSION_DENIED", message("这台设备已被停用"), false,
                             reason_only(reason("account_blocked")));
    if (code == "NOT_FOUND")
        return CpError::make("NOT_FOUND", message("找不到这台服务器"), false,
                             reason_only(reason("server_gone")));
    if (code == "RATE_LIMITED")
        return CpError::make("RATE_LIMITED", message("操作太频繁，稍后再试"), true,
                             reason_only(reason("rate_limited")));
    if (!code.empty())
        return CpError::make("UPSTREAM_ERROR", message("服务器服务返回了未知错误"), body.retryable,
                             json{{"reason", "unexpected_code"}, {"upstream_code", code}});
    // No code: the status decides.
    switch (status) {
        case 401:
            return CpError::auth_required(message("需要重新验证设备"));
        case 403:
            return CpError::make("PERMISSION_DENIED", message("这台设备已被停用"), false,
                                 reason_only(reason("account_blocked")));
        case 404:
            return CpError::make("NOT_FOUND", message("找不到这台服务器"), false,
                                 reason_only(reason("server_gone")));
        case 409: {
            const std::string why = reason("conflict");
            return CpError::make(
                "PRECONDITION_FAILED",
                message(why == "settle_insufficient" ? "余额不足，服务器没有开通" : "当前状态不允许这个操作"),
                false, reason_only(why));
        }
        case 429:
            return CpError::make("RATE_LIMITED", message("操作太频繁，稍后再试"), true,
                                 reason_only(reason("rate_limited")));
        default:
            break;
    }
    if (status >= 500 && status <= 599)
        return CpError::make("UPSTREAM_ERROR", message("服务器服务暂时不可用"), true,
                             json{{"reason", reason("provider_unavailable")}, {"status", status}});
    return CpError::make("UPSTREAM_ERROR", message("服务器服务返回了异常响应"), false,
                         json{{"reason", "unexpected_status"}, {"status", status}});
}

}  // namespace

CpError CpError::make(std::string code, std::string message, bool retryable, json details) {
    return CpError{std::move(code), std::move(message), retryable, std::move(details), {}};
}

CpError CpError::internal(std::string message) {
    return make("INTERNAL", std::move(message), false, reason_only("internal"));
}

CpError CpError::invalid_response(std::string message) {
    return make("UPSTREAM_ERROR", std::move(message), false, reason_only("invalid_response"));
}

CpError CpError::auth_required(std::string message) {
    return make("PRECONDITION_FAILED", std::move(message), true, reason_only("auth_required"));
}

CpError CpError::network(bool timed_out) {
    if (timed_out)
        return make("TIMEOUT", "连接服务器服务超时", true, reason_only("timeout"));
    return make("UPSTREAM_ERROR", "暂时连不上服务器服务", true, reason_only("provider_unavailable"));
}

CpError CpError::with_reason(std::string_view reason) && {
    if (!details.is_object())
        details = json::object();
    details["reason"] = reason;
    return std::move(*this);
}

std::optional<std::string> CpError::reason() const {
    if (!details.is_object())
        return std::nullopt;
    return text_at(details, "reason");
}

json CpError::envelope() const {
    return json{{"code", code},
                {"contract_version", base::kUiContractVersion},
                {"details", details},
                {"message", ""},
                {"request_id", request_id},
                {"retryable", retryable}};
}

CpError from_response(std::uint16_t status, std::string_view body) {
    const ErrorBody read = read_body(body);
    CpError error = mapped(read, status);
    for (const auto& [key, value] : read.hints.items())
        error.details[key] = value;
    error.request_id = read.request_id;
    return error;
}

}  // namespace tolm::control_plane
