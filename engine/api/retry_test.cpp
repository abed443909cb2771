// Retry policy: back-off growth and caps, server delays from headers, and the four classifiers.
#include "engine/api/retry.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using namespace std::chrono_literals;
using K = RetryDecision::Kind;
using PE = ProviderError;

// The jitter varies from call to call, so each wait is checked against a band: attempt 6 has a
// full wait of 32 s and must land between 24 s and 32 s. The loop ends there because attempt 7
// would have a full wait of 64 s, already past the 60 s cap.
TEST(RetryBackoffTest, GrowsByTheMultiplierWithinTheJitterBand) {
    const RetryConfig config;
    // Attempt n waits 2^(n-1) s, shortened by at most a quarter.
    for (std::uint32_t attempt = 1; attempt <= 6; ++attempt) {
        // Attempts count from 1, so the shift starts at 0 and attempt 1 gets the undoubled base
        // delay of 1 s.
        const Duration full = std::chrono::seconds(1u << (attempt - 1));
        const auto d = config.backoff(attempt);
        EXPECT_LE(d, full) << attempt;
        EXPECT_GE(d, full * 3 / 4) << attempt;
    }
    // The exponent stops at 32, so even huge attempt numbers end at the cap instead of overflowing.
    for (std::uint32_t attempt : {8u, 33u, 34u, 4'000'000'000u})
        EXPECT_EQ(config.backoff(attempt), 60s) << attempt;
}

TEST(RetryBackoffTest, OddSettingsStayFiniteAndNonNegative) {
    // Attempt 1 stays under the cap and shows its jitter, 75 to 100 ms. Attempt 2 would wait 300
    // ms, and even the shortest jittered value, 225 ms, exceeds 150 ms, so the result is exact.
    RetryConfig tiny{.max_retries = 1, .base_delay = 100ms, .max_delay = 150ms, .backoff_multiplier = 3.0};
    EXPECT_LE(tiny.backoff(1), 100ms);
    EXPECT_GE(tiny.backoff(1), 75ms);
    EXPECT_EQ(tiny.backoff(2), 150ms);

    RetryConfig nan_growth;
    nan_growth.backoff_multiplier = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(nan_growth.backoff(3), 60s);  // a wait that is not a number falls back to the cap

    RetryConfig inf_growth;
    // Attempt 3 raises the multiplier to the power 2, which stays infinite and must end at the cap
    // before it is turned into a Duration.
    inf_growth.backoff_multiplier = std::numeric_limits<double>::infinity();
    EXPECT_EQ(inf_growth.backoff(3), 60s);

    // Attempt 2 uses the multiplier once, giving -2 s, which must be raised to zero. Attempt 3
    // would not show this, since (-2)^2 is positive.
    RetryConfig negative;
    negative.backoff_multiplier = -2.0;
    EXPECT_EQ(negative.backoff(2), 0s);  // never a negative wait
}

// Attempt 3 would back off for 3 to 4 s, so an exact 1500 ms shows that the server's delay
// replaces the backoff instead of being added to it or jittered.
TEST(RetryDelayForTest, ServerDelayIsCappedButNotJittered) {
    RetryConfig config;
    EXPECT_EQ(config.delay_for(3, Duration{1500ms}), 1500ms);
    EXPECT_EQ(config.delay_for(3, Duration{90s}), 60s);
    // A larger max_delay does not lift the 60 s ceiling: the server's 90 s still comes back as 60
    // s.
    config.max_delay = 120s;
    EXPECT_EQ(config.delay_for(3, Duration{90s}), 60s);
    // A smaller max_delay does take effect. Attempt 8 has a full wait of 128 s, at least 96 s
    // after jitter, so the answer is exactly 10 s, while attempt 1 stays below this cap and keeps
    // its jitter band.
    config.max_delay = 10s;
    EXPECT_EQ(config.backoff(8), 10s);
    const auto plain = config.delay_for(1, std::nullopt);
    EXPECT_GE(plain, 750ms);
    EXPECT_LE(plain, 1s);
}

TEST(RetryAfterTest, DatesInTheirVariousForms) {
    // 2023-11-14 22:13:20 UTC.
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::string_view value;
        std::optional<Duration> want;
    };
    // The wanted value is the date minus `now`: 22:14:20 is 60 s ahead, and 22:14 without seconds
    // means 22:14:00, 40 s ahead. Zones are applied first, so 17:14:20 at -0500 is 22:14:20 UTC. A
    // valid date in the past gives a delay of zero, whereas a malformed, impossible or pre-epoch
    // date gives nothing, and delay_for then has no server delay to use and backs off by itself.
    const Case cases[] = {
        {"Tue, 14 Nov 2023 22:14:20 GMT", 60s},
        {"14 Nov 2023 22:14:20 GMT", 60s},        // day of week is optional
        {"Tue, 14 Nov 2023 22:14 GMT", 40s},      // seconds are optional
        {"Tue, 14 Nov 2023 23:13:20 +0100", 0s},  // the same instant as now
        {"Tue, 14 Nov 2023 17:14:20 -0500", 60s},
        {"Tue, 14 Nov 2023 17:14:20 EST", 60s},
        {"tue, 14 nov 23 22:14:20 gmt", 60s},             // two-digit year, any letter case
        {"Tue, 14 Nov 123 22:14:20 GMT", 60s},            // three-digit year: 2023, counted from 1900
        {"Sat, 14 Nov 87 22:14:20 GMT", 0s},              // 1987: in the past
        {"Mon, 14 Nov 2023 22:14:20 GMT", std::nullopt},  // the 14th was a Tuesday

        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // before the epoch
        {"Tue, 31 Feb 2023 22:14:20 GMT", std::nullopt},  // no such day
        {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:14:20 XYZ", std::nullopt},
        {"Foo, 14 Nov 2023 22:14:20 GMT", std::nullopt},
        {"2023-11-14T22:14:20Z", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_retry_after(std::nullopt, c.value, now), c.want) << c.value;
}

TEST(RetryAfterTest, MillisecondHeaderForms) {
    const std::int64_t now = 0;
    struct Case {
        std::string_view ms;
        std::optional<Duration> want;
    };
    // The milliseconds may have a fraction, an exponent, a plus sign or surrounding blanks, and
    // fractions survive: 250.5 ms becomes 250500 us. Not-a-number, a value too large for a double,
    // a trailing unit and a negative number are all refused rather than clamped.
    const Case cases[] = {
        {" 250.5 ", 250500us}, {"1e3", 1s},   {"+20", 20ms}, {"0", 0ms},   {".5", 500us},
        {"nan", 7s},           {"1e999", 7s}, {"12ms", 7s},  {"-0.5", 7s}, {"", 7s},
    };
    // Whatever the milliseconds header cannot give falls through to "retry-after" (7 s here).
    for (const auto& c : cases)
        EXPECT_EQ(parse_retry_after(c.ms, "7", now), c.want) << c.ms;
}

TEST(RetryAfterTest, HeaderNamesIgnoreCaseAndFirstValueCounts) {
    // Both names match once case is ignored, so the order in the list decides: 3 s from the first
    // entry, not 9 s from the second.
    tolm::base::HttpHeaders headers{{"RETRY-AFTER", "3"}, {"Retry-After", "9"}};
    EXPECT_EQ(retry_after(headers), std::optional<Duration>(3s));
    EXPECT_EQ(retry_after({{"Retry-After-MS", "20"}}), std::optional<Duration>(20ms));
    EXPECT_EQ(retry_after({{"content-type", "text/plain"}}), std::nullopt);
    // A control character makes a value unusable, like a non-ASCII byte.
    EXPECT_EQ(retry_after({{"retry-after", "3\x01"}}), std::nullopt);
    // A tab is a control character too, but around the value it counts as white space and is
    // trimmed before the value is judged.
    EXPECT_EQ(retry_after({{"retry-after", "\t3\t"}}), std::optional<Duration>(3s));
}

TEST(ClassifyMessageTest, PhraseTables) {
    struct Case {
        std::string_view text;
        bool fatal;
        K want;
    };
    // Fatal phrases win over transient ones: the quota text also says "rate limit" and still must
    // not be retried. A text with no known phrase, such as "model not found", is not retried
    // either, though it is not fatal.
    const Case cases[] = {
        {"Error: OVERLOADED", false, K::Retry},
        {"upstream connect error", false, K::Retry},
        {"read ECONNRESET: reset by peer", false, K::Retry},
        {"getaddrinfo EAI_AGAIN api.example", false, K::Retry},
        {"RESOURCE_EXHAUSTED", false, K::Retry},
        {"You exceeded your current quota (insufficient_quota); rate limit", true, K::DoNotRetry},
        {"Your credit balance is too low", true, K::DoNotRetry},
        {"UsageLimitError: weekly", true, K::DoNotRetry},
        {"builder error: relative URL without a base", true, K::DoNotRetry},
        {"invalid x-api-key", true, K::DoNotRetry},
        {"model not found", false, K::DoNotRetry},
        {"", false, K::DoNotRetry},
        // Characters whose lower case is ASCII: the Kelvin sign and the dotted capital I.
        {"INVALID API \u212AEY", true, K::DoNotRetry},
        {"TIMED OUT \u0130", false, K::Retry},
        {"\u0130NVALID API KEY; timeout", false, K::Retry},  // lower-cases to i + combining dot
        {"résumé: Service_Unavailable", false, K::Retry},
    };
    // DoNotRetry has two causes, a fatal phrase or no phrase at all, so the kind alone would not
    // tell them apart; is_fatal_message is checked beside it.
    for (const auto& c : cases) {
        EXPECT_EQ(is_fatal_message(c.text), c.fatal) << c.text;
        EXPECT_EQ(classify_message(c.text).kind, c.want) << c.text;
    }
}

TEST(ClassifyEngineErrorTest, ByVariant) {
    struct Case {
        EngineError error;
        RetryDecision want;
    };
    // For a status error the fatal words come first, then the status: 429 with
    // "insufficient_quota" is refused despite its 1 s delay, and 501 is refused because it is
    // outside the retryable set. Several variants that are not retried carry "timeout" on purpose,
    // a word that would earn a retry in a plain message, to show that the variant outranks its
    // text. Whole decisions are compared, so a lost or invented delay fails as well.
    const Case cases[] = {
        {EngineError::api("connection error: refused"), RetryDecision::retry()},
        {EngineError::api("bad request"), RetryDecision::do_not_retry()},
        {EngineError::other("stream stalled"), RetryDecision::retry()},
        {EngineError::io(std::make_error_code(std::errc::timed_out)), RetryDecision::retry()},
        {EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         RetryDecision::do_not_retry()},
        {EngineError::http("error sending request for url"), RetryDecision::retry()},
        {EngineError::api_status(429, "slow down", 1500ms), RetryDecision::retry_after(1500ms)},
        {EngineError::api_status(529, "Overloaded: busy"), RetryDecision::retry()},
        {EngineError::api_status(501, "server error"), RetryDecision::do_not_retry()},
        {EngineError::api_status(429, "insufficient_quota", 1s), RetryDecision::do_not_retry()},
        {EngineError::rate_limit_exceeded(), RetryDecision::retry()},
        {EngineError::authentication("timeout"), RetryDecision::do_not_retry()},
        {EngineError::permission_denied("timeout"), RetryDecision::do_not_retry()},
        {EngineError::tool_failure("timeout"), RetryDecision::do_not_retry()},
        {EngineError::json("timeout"), RetryDecision::do_not_retry()},
        {EngineError::context_window_exceeded(), RetryDecision::do_not_retry()},
        {EngineError::max_tokens_reached(), RetryDecision::do_not_retry()},
        {EngineError::cancelled(), RetryDecision::do_not_retry()},
        {EngineError::configuration("connection"), RetryDecision::do_not_retry()},
        {EngineError::mcp("connection"), RetryDecision::do_not_retry()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_engine_error(c.error), c.want) << c.error.display();
}

TEST(ClassifyStreamErrorTest, ByExactType) {
    struct Case {
        std::string_view type;
        std::string_view message;
        K want;
    };
    // A known type settles the matter whatever a friendlier message says, so "billing_error" with
    // "please retry" stays refused. The exception runs the other way: a fatal message stops even a
    // retryable type, as with "overloaded_error" and an exhausted credit balance. An unknown type
    // leaves the choice to the phrases.
    const Case cases[] = {
        {"billing_error", "please retry", K::DoNotRetry},
        {"not_found_error", "timeout", K::DoNotRetry},
        {"request_too_large", "", K::DoNotRetry},
        {"api_error", "", K::Retry},
        {"rate_limit_error", "Rate limited", K::Retry},
        {"stream_incomplete", "", K::Retry},
        {"overloaded_error", "credit balance exhausted", K::DoNotRetry},
        {"API_ERROR", "", K::DoNotRetry},    // types are exact; the combined text holds no phrase
        {"Overloaded_Error", "", K::Retry},  // ... but "overloaded" in it is one
        {"weird_error", "socket hang up", K::Retry},
        {"weird_error", "nothing to see", K::DoNotRetry},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_stream_error(c.type, c.message).kind, c.want) << c.type << " / " << c.message;
}

TEST(ClassifyProviderErrorTest, ByVariant) {
    const ProviderId id{"p"};
    struct Case {
        PE::Variant error;
        RetryDecision want;
    };
    // A ServerError is retried when either its status or its flag allows it: 503 with the flag
    // false, or no status with the flag true, but not 530 with the flag false. Fatal words
    // override both. For Other, a status outranks transient words, so 400 with "please retry" is
    // refused, and the words decide when there is no status.
    const Case cases[] = {
        {PE::RateLimited{std::nullopt}, RetryDecision::retry()},
        {PE::RateLimited{2s}, RetryDecision::retry_after(2s)},
        {PE::ServerError{503, "busy", false, 4s}, RetryDecision::retry_after(4s)},
        {PE::ServerError{std::nullopt, "busy", true, std::nullopt}, RetryDecision::retry()},
        {PE::ServerError{530, "busy", false, std::nullopt}, RetryDecision::do_not_retry()},
        {PE::ServerError{503, "billing hard limit", true, std::nullopt}, RetryDecision::do_not_retry()},
        {PE::StreamError{"cut"}, RetryDecision::retry()},
        {PE::StreamError{"invalid_api_key"}, RetryDecision::do_not_retry()},
        {PE::Other{std::nullopt, "bad gateway", std::nullopt}, RetryDecision::retry()},
        {PE::Other{std::nullopt, "odd", std::nullopt}, RetryDecision::do_not_retry()},
        {PE::Other{409, "conflict", std::nullopt}, RetryDecision::retry()},
        {PE::Other{409, "quota exceeded", std::nullopt}, RetryDecision::do_not_retry()},
        {PE::Other{400, "please retry", std::nullopt}, RetryDecision::do_not_retry()},
        {PE::ContextOverflow{"timeout", std::nullopt}, RetryDecision::do_not_retry()},
        {PE::QuotaExceeded{"timeout"}, RetryDecision::do_not_retry()},
        {PE::ModelNotFound{"m", {}}, RetryDecision::do_not_retry()},
        {PE::InvalidRequest{"timeout"}, RetryDecision::do_not_retry()},
        {PE::ContentFiltered{"timeout"}, RetryDecision::do_not_retry()},
    };
    for (const auto& c : cases) {
        const ProviderError error{id, c.error};
        EXPECT_EQ(classify_provider_error(error), c.want) << error.display();
    }
}

// Rate-limited or overloaded, by status, variant or the service's words, unless those speak of a quota, a
// bill or a key; any other failure is none.
TEST(TemporaryRefusalTest, RateLimitsAndOverloadsButNoQuotaOrOtherFailure) {
    const ProviderId id{"p"};
    EXPECT_TRUE(is_temporary_refusal(EngineError::api_status(529, "Overloaded: busy")));
    EXPECT_TRUE(is_temporary_refusal(EngineError::api_status(429, "slow down", std::chrono::seconds(1))));
    EXPECT_TRUE(is_temporary_refusal(EngineError::rate_limit_exceeded()));
    // This variant has no status, so the refusal has to be found in the words.
    EXPECT_TRUE(is_temporary_refusal(EngineError::api("Stream error (model 'm'): overloaded_error: busy")));
    EXPECT_FALSE(is_temporary_refusal(EngineError::api_status(429, "insufficient_quota: top up")));
    // 503 is worth a retry but is no temporary refusal: this set is narrower than the retryable
    // one, which keeps the "service is busy" message for real limits and overloads.
    EXPECT_FALSE(is_temporary_refusal(EngineError::api_status(503, "unavailable")));
    EXPECT_FALSE(is_temporary_refusal(EngineError::api("connection error: refused")));
    // The variant decides before the words here, so a failed login that mentions an overload is
    // still a failed login.
    EXPECT_FALSE(is_temporary_refusal(EngineError::authentication("overloaded")));

    EXPECT_TRUE(is_temporary_refusal(ProviderError{id, PE::RateLimited{std::nullopt}}));
    EXPECT_TRUE(is_temporary_refusal(ProviderError{id, PE::ServerError{529, "busy", true, std::nullopt}}));
    EXPECT_TRUE(is_temporary_refusal(
        ProviderError{id, PE::ServerError{std::nullopt, "rate_limit_error: slow down", true, std::nullopt}}));
    // The flag that makes a ServerError retryable does not make it a refusal; that takes the
    // status or the words.
    EXPECT_FALSE(is_temporary_refusal(ProviderError{id, PE::ServerError{500, "oops", true, std::nullopt}}));
    EXPECT_FALSE(is_temporary_refusal(ProviderError{id, PE::QuotaExceeded{"rate limit"}}));

    EXPECT_TRUE(is_temporary_refusal("overloaded_error", "Overloaded"));
    EXPECT_TRUE(is_temporary_refusal("rate_limit_error", "slow down"));
    // The type alone would qualify, but the message speaks of a used-up allowance, which waiting a
    // few seconds does not restore.
    EXPECT_FALSE(is_temporary_refusal("rate_limit_error", "usage limit reached"));
    EXPECT_FALSE(is_temporary_refusal("api_error", "Internal"));
}

TEST(RetryableStatusTest, ExactSet) {
    std::vector<int> retryable;
    // Sweeping 100 to 599 catches a status added by mistake as well as one dropped. The loop runs
    // upward, so the list can be compared in ascending order.
    for (int s = 100; s < 600; ++s)
        if (is_retryable_status(static_cast<std::uint16_t>(s)))
            retryable.push_back(s);
    EXPECT_EQ(retryable,
              (std::vector<int>{408, 409, 425, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529}));
}

}  // namespace
}  // namespace ostrel::api
