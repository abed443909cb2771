// The engine's one policy for failed model requests: whether a failure is worth another attempt and how
// long to wait first. Pure functions over constant phrase tables; only backoff() and parse_retry_after()
// read the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http.hpp"
#include "base/utf8.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

struct RetryConfig {
    std::uint32_t max_retries = 5;
    Duration base_delay = std::chrono::seconds(1);
    Duration max_delay = std::chrono::seconds(60);  // values above 60 s count as 60 s
    double backoff_multiplier = 2.0;

    // The wait after failed attempt number `attempt` (from 1): exponential, shortened by up to 25 % jitter,
    // capped.
    Duration backoff(std::uint32_t attempt) const;
    // The server's delay (capped, no jitter) when it gave one, else backoff(attempt).
    Duration delay_for(std::uint32_t attempt, std::optional<Duration> server_delay) const;
};

struct RetryDecision {
    enum class Kind : std::uint8_t { DoNotRetry, Retry, RetryAfter };
    Kind kind = Kind::DoNotRetry;
    Duration delay{0};  // RetryAfter only

    static RetryDecision do_not_retry() { return {Kind::DoNotRetry, Duration{0}}; }
    static RetryDecision retry() { return {Kind::Retry, Duration{0}}; }
    static RetryDecision retry_after(Duration d) { return {Kind::RetryAfter, d}; }
    bool operator==(const RetryDecision&) const = default;
};

// 408, 409, 425, 429, 500, 502, 503, 504, 520-524, 529.
bool is_retryable_status(std::uint16_t status);

// The server's retry delay from "retry-after-ms" (milliseconds) or else "retry-after" (seconds or an HTTP
// date); nothing when neither is present or usable.
std::optional<Duration> retry_after(const tolm::base::HttpHeaders& headers);
// The parser behind retry_after; `now_ms` is the wall clock in milliseconds since the epoch.
std::optional<Duration> parse_retry_after(std::optional<std::string_view> retry_after_ms,
                                          std::optional<std::string_view> retry_after, std::int64_t now_ms);

// Quota, billing and key failures that no retry will fix.
bool is_fatal_message(std::string_view text);
RetryDecision classify_message(std::string_view text);
RetryDecision classify_engine_error(const EngineError& error);
RetryDecision classify_stream_error(std::string_view error_type, std::string_view message);
RetryDecision classify_provider_error(const ProviderError& error);

// A refusal for now rather than a failure of the request: the service limits the requests (429, a
// rate-limit error) or is overloaded (529, "overloaded" in what it said), and nothing it said speaks of a
// quota, a bill or a key. The conversation loop spends one retry budget on these with every other transient
// failure, the AI service test retries them by the same rule, and both say the service is busy when the
// budget runs out.
bool is_temporary_refusal_status(std::uint16_t status);
bool is_temporary_refusal(const EngineError& error);
bool is_temporary_refusal(const ProviderError& error);
// The error event of a reply stream: "overloaded_error" or "rate_limit_error", or words that say so.
bool is_temporary_refusal(std::string_view stream_error_type, std::string_view message);

// The lower-cased text as far as the phrase tables can tell: every phrase is ASCII, so this agrees with full
// Unicode lower-casing on every match (including the Kelvin sign and the dotted capital I).
using tolm::base::utf8::lower_for_match;

}  // namespace ostrel::api
