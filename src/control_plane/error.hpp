// The one error of every call to the control plane: a stable upper-case code the front end and the assistant
// branch on, a message for the user (which never reaches the envelope), a retryable flag, a details object
// whose "reason" names the cause, and the request id the backend's reply carried. Also the conversion of a
// non-2xx reply into it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::control_plane {

struct CpError {
    std::string code;
    std::string message;
    bool retryable = false;
    nlohmann::json details = nlohmann::json::object();
    std::string request_id;

    // The given values with an empty request id; the details are kept as given.
    static CpError make(std::string code, std::string message, bool retryable, nlohmann::json details);
    // "INTERNAL", {"reason": "internal"}, not retryable.
    static CpError internal(std::string message);
    // "UPSTREAM_ERROR", {"reason": "invalid_response"}, not retryable.
    static CpError invalid_response(std::string message);
    // "PRECONDITION_FAILED", {"reason": "auth_required"}, retryable.
    static CpError auth_required(std::string message);
    // A failed exchange: "TIMEOUT" "连接服务器服务超时" (reason "timeout") for a time-out, else
    // "UPSTREAM_ERROR" "暂时连不上服务器服务" (reason "provider_unavailable"); both retryable, no
    // "transport".
    static CpError network(bool timed_out);

    // Sets details "reason" (details that are not an object become {"reason": reason}).
    CpError with_reason(std::string_view reason) &&;
    // The text under details "reason", if any.
    std::optional<std::string> reason() const;

    // The object handed to the front end and the assistant: "code", "contract_version" "2.32.0", "details",
    // "message" (always empty), "request_id" (the backend's), "retryable".
    nlohmann::json envelope() const;
};

// The error of a reply whose status is not 2xx, from the backend's error body (code, message, reason,
// retryable, request id and a few numeric hints) or, without a code, from the status. Never fails.
CpError from_response(std::uint16_t status, std::string_view body);

}  // namespace tolm::control_plane
