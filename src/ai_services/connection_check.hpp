// The connection test of an AI service, saved or not: one real request of "ping", sent where and as the chat
// sends its requests (the same URL, headers, output limit and reasoning settings, streamed) and sent again
// when the chat's loop would send it again for a service that refuses for now (rate-limited or overloaded:
// the same decision, wait and number of retries), read up to the first event of its stream or its error,
// and reported as {"error", "failure", "latency_ms", "ok", "status",
// "supported_models"}: the window words a failure by its kind, the backend's own text goes to the log. A
// service passes exactly when the chat's requests would go through. A model the chat's provider refuses to
// send for is refused the same way, with nothing sent. Nothing of the request's fate is an error: no
// connection, a time-out, an error status and a reply of the wrong shape are all results. Also the two text
// operations that make a service's error reply safe to show: the key it echoed, and key-like words, are
// masked.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/ai_services/records.hpp"

namespace tolm::ai_services {

// Why a test failed, as the window words it in its own language: the request timed out; a local or another
// endpoint could not be reached; its name was not found; the service refused the key (401, 403), has no such
// path (404), limits the requests (429) or answered another error status; a 2xx reply was not of the
// protocol's shape; the chat's provider does not take the model with this API type; or the service stayed
// overloaded (529, "overloaded") through the chat's retries.
enum class TestFailure {
    Timeout,
    LocalUnreachable,
    Unreachable,
    NameNotFound,
    KeyRefused,
    EndpointMissing,
    RateLimited,
    HttpError,
    BadFormat,
    ModelUnsupported,
    Busy,
};
// The words of the kinds, in the enum's order.
inline constexpr std::array<std::string_view, 11> kTestFailureWords = {
    "timeout",     "local_unreachable", "unreachable",  "name_not_found",
    "key_refused", "endpoint_missing",  "rate_limited", "http_error",
    "bad_format",  "model_unsupported", "busy"};
std::string_view test_failure_word(TestFailure failure);

// What a test reports. latency_ms runs from just before the request until its response head arrived or
// sending failed.
struct TestResult {
    bool ok = false;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> error;     // the backend's own text (with the HTTP client's); none when ok
    std::optional<TestFailure> failure;   // none when ok
    std::optional<std::uint16_t> status;  // the reply's HTTP status, when one came
    std::vector<std::string> supported_models;  // what to use instead of a model the chat does not take

    // {"error", "failure" (the word, or null), "latency_ms", "ok", "status" (or null), "supported_models"}.
    nlohmann::json to_json() const;
};

// Sends the test request with the input's settings, filled from the saved record and its stored key where
// the input leaves them blank. Errors: the validation codes of `validate`, and "INTERNAL" when no HTTP
// client could be made.
base::Result<TestResult, LlmError> test_connection(
    const AiServices& services, const ProviderInput& input,
    const base::CancellationToken& cancel = base::CancellationToken::none());

// The mask put in place of a key: "sk-***".
inline constexpr std::string_view kKeyMask = "sk-***";
// Every occurrence of the trimmed key replaced by the mask (left to right, not overlapping).
std::string scrub_key_literal(std::string_view text, std::string_view key);
// Every "sk-" followed by more than 7 of [A-Za-z0-9_-] replaced, prefix and run, by the mask.
std::string redact_secrets(std::string_view text);
// "鉴权失败，检查 API Key（HTTP 401）：detail": the label of the status, the status, and the first 200
// characters of the trimmed, redacted text when there is any.
std::string describe_http_error(std::uint16_t status, std::string_view text);

}  // namespace tolm::ai_services
