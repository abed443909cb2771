// The connection test of an AI service, saved or not: one minimal real request (at most one output token),
// reported as {"error", "latency_ms", "ok"}. Nothing of the request's fate is an error: no connection, a
// time-out, an error status and a reply of the wrong shape are all results. Also the two text operations
// that make a service's error reply safe to show: the key it echoed, and key-like words, are masked.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/ai_services/records.hpp"

namespace tolm::ai_services {

// What a test reports. latency_ms runs from just before the request until its response head arrived or
// sending failed.
struct TestResult {
    bool ok = false;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> error;  // the text for the user; none when ok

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
