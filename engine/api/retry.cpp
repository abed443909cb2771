/*
 * Decides whether a failed request is worth another try, how long to wait first, and whether the
 * failure is only a temporary refusal by the server. The classifiers take an engine error, a
 * provider error or a stream error event and combine its kind, its status and phrases found in its
 * message. A fatal phrase outranks a retryable one wherever messages are searched. Waiting times
 * come from the server's headers or from exponential backoff, and both are held under one ceiling.
 * The functions keep no state between calls; only the backoff jitter and the header reading
 * consult the clock.
 */
#include "engine/api/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace ostrel::api {

namespace {

// Failures that a repeat cannot cure, such as spent quota or a bad key. Entries are searched for
// as substrings of text from lower_for_match, so write them in lower case. Keep the array size
// equal to the number of entries: a spare slot would be an empty phrase, which is found in every
// text and would make every message fatal.
constexpr std::array<std::string_view, 17> kFatalPhrases = {
    "insufficient_quota",
    "quota exceeded",
    "quota_exceeded",
    "out of budget",
    "billing_not_active",
    "billing hard limit",
    "credit balance",
    "usage limit",
    "usagelimiterror",
    "subscription_sharing_usage_limit_exceeded",
    "invalid api key",
    "invalid_api_key",
    "invalid x-api-key",
    "authentication_error",
    "permission_error",
    "builder error",
    "relative url without a base",
};

// Consulted only after kFatalPhrases found nothing. The same rule on the array size holds here: an
// empty slot would make every other message retryable.
constexpr std::array<std::string_view, 39> kRetryablePhrases = {
    "overloaded",
    "server_busy",
    "servers are currently busy",
    "high demand",
    "at capacity",
    "rate limit",
    "rate_limit",
    "too many requests",
    "service unavailable",
    "service_unavailable",
    "temporarily unavailable",
    "bad gateway",
    "gateway timeout",
    "internal server error",
    "server error",
    "provider returned error",
    "upstream",
    "network error",
    "connection",
    "error sending request",
    "http request failed",
    "broken pipe",
    "reset by peer",
    "unexpected eof",
    "socket hang up",
    "dns error",
    "eai_again",
    "timed out",
    "timeout",
    "stream read error",
    "stream stalled",
    "stream ended",
    "stream_incomplete",
    "ended without",
    "you can retry",
    "try your request again",
    "please retry",
    "resourceexhausted",
    "resource_exhausted",
};

// Applies on top of the configured max_delay, so a max_delay above one minute has no further
// effect.
constexpr Duration kDelayCap = std::chrono::seconds(60);

bool contains_any(std::string_view lowered, std::span<const std::string_view> phrases) {
    for (auto phrase : phrases)
        if (lowered.find(phrase) != std::string_view::npos)
            return true;
    return false;
}

// Seconds as a double to a duration, saturating instead of overflowing.
Duration from_seconds(double secs) {
    // Treats one tick as a nanosecond. For a 64-bit count the limit is about 9.22e9 seconds,
    // roughly 292 years.
    constexpr double kMaxSecs = static_cast<double>(Duration::max().count()) / 1e9;
    // Written as a negation so that NaN also ends here and gives zero; "secs <= 0" would let it
    // through to the integer cast.
    if (!(secs > 0))
        return Duration{0};
    if (secs >= kMaxSecs)
        return Duration::max();
    return Duration{static_cast<Duration::rep>(std::round(secs * 1e9))};
}

// A decimal floating-point number: optional sign, digits with an optional fraction, optional exponent.
// "inf", "nan" and hexadecimal forms are not numbers here; a value too large reads as infinity.
std::optional<double> parse_float(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "+" do
    // not.
    if (mantissa == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return std::nullopt;
    }
    // The whole text must be consumed, so "5s" or a date starting with digits is not taken for a
    // number.
    if (i != text.size())
        return std::nullopt;
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

bool is_visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126)))
            return false;
    return true;
}

// Returns a view into the caller's text, so it lives no longer than that text.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// RFC 2822 date-time: [Day ","] DD Mon YYYY HH:MM[:SS] zone. Gives seconds since the epoch.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
    // In "Tue, 15 Nov 1994 08:12:31 GMT" there are six words; the weekday moves w to 1, and the
    // five fields are read from there.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    std::size_t w = 0;
    int weekday = -1;  // Monday is 0
    if (!words.empty() && words[0].size() >= 4 && words[0].back() == ',') {
        static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                                  "Fri", "Sat", "Sun"};
        auto day = words[0].substr(0, words[0].size() - 1);
        for (std::size_t d = 0; d < kDays.size(); ++d)
            if (tolm::base::utf8::equals_ignore_ascii_case(kDays[d], day))
                weekday = static_cast<int>(d);
        if (weekday < 0)
            return std::nullopt;
        w = 1;
    }
    // Exactly five words must remain, which also makes the indexing up to words[w + 4] valid. A
    // trailing remark after the zone makes the date unreadable.
    if (words.size() != w + 5)
        return std::nullopt;
    // Accepts digits only, with no sign, and the length limits of at most four digits keep the int
    // from overflowing.
    auto number = [](std::string_view s, std::size_t min_len, std::size_t max_len) -> std::optional<int> {
        if (s.size() < min_len || s.size() > max_len)
            return std::nullopt;
        int v = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto day = number(words[w], 1, 2);
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (std::size_t m = 0; m < kMonths.size(); ++m)
        if (tolm::base::utf8::equals_ignore_ascii_case(kMonths[m], words[w + 1]))
            month = static_cast<int>(m) + 1;
    auto year = number(words[w + 2], 2, 4);
    // The older two- and three-digit years: 00-49 are 2000-2049, 50-99 and three digits count from 1900.
    if (year && words[w + 2].size() == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (year && words[w + 2].size() == 3)
        *year += 1900;
    // The order matters: day and year are dereferenced only once they are known to hold a value.
    if (!day || month == 0 || !year || !tolm::base::is_valid_date(*year, month, *day))
        return std::nullopt;
    auto time = words[w + 3];
    // The fixed lengths of HH:MM and HH:MM:SS must be checked before the substr calls and the
    // indexing below.
    if (time.size() != 5 && time.size() != 8)
        return std::nullopt;
    auto hh = number(time.substr(0, 2), 2, 2);
    auto mm = number(time.substr(3, 2), 2, 2);
    std::optional<int> ss = 0;
    if (time[2] != ':' || (time.size() == 8 && time[5] != ':'))
        return std::nullopt;
    if (time.size() == 8)
        ss = number(time.substr(6, 2), 2, 2);
    // Second 60 is allowed for leap seconds; 23:59:60 then equals 00:00:00 of the next day.
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60)
        return std::nullopt;
    auto zone = words[w + 4];
    int offset = 0;
    static constexpr std::array<std::pair<std::string_view, int>, 8> kUsZones = {{{"EST", -5},
                                                                                  {"EDT", -4},
                                                                                  {"CST", -6},
                                                                                  {"CDT", -5},
                                                                                  {"MST", -7},
                                                                                  {"MDT", -6},
                                                                                  {"PST", -8},
                                                                                  {"PDT", -7}}};
    const auto us_zone = std::find_if(kUsZones.begin(), kUsZones.end(), [&](const auto& z) {
        return tolm::base::utf8::equals_ignore_ascii_case(z.first, zone);
    });
    auto zone_is = [&](std::string_view name) {
        return tolm::base::utf8::equals_ignore_ascii_case(name, zone);
    };
    if (zone_is("GMT") || zone_is("UT") || zone_is("UTC") || zone_is("Z")) {
        offset = 0;
    } else if (us_zone != kUsZones.end()) {
        offset = us_zone->second * 3600;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        auto zh = number(zone.substr(1, 2), 2, 2);
        auto zm = number(zone.substr(3, 2), 2, 2);
        if (!zh || !zm || *zm > 59)
            return std::nullopt;
        // "+0530" gives (5 * 60 + 30) * 60 = 19800 seconds, and "-0800" gives -28800.
        offset = (*zh * 60 + *zm) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Day 0, 1 January 1970, was a Thursday, which is 3 when Monday is 0; hence the + 3 below. The
    // second modulo keeps the weekday non-negative for earlier dates: day -1 gives 2, a Wednesday.
    const std::int64_t days = tolm::base::days_from_civil({*year, month, *day});
    // A named day of the week that does not fit the date makes the whole date unreadable.
    if (weekday >= 0 && ((days + 3) % 7 + 7) % 7 != weekday)
        return std::nullopt;
    // The offset is subtracted because zones east of Greenwich are ahead: 10:00 +0200 is 08:00
    // UTC.
    return days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
}

}  // namespace

// The status alone does not settle a retry: the classifiers below also look for a fatal phrase, so
// a 429 that says "insufficient_quota" is not retried.
bool is_retryable_status(std::uint16_t status) {
    switch (status) {
        case 408:
        case 409:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 520:
        case 521:
        case 522:
        case 523:
        case 524:
        case 529:
            return true;
        default:
            return false;
    }
}

Duration RetryConfig::backoff(std::uint32_t attempt) const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    double jitter = 0;
    if (since_epoch.count() > 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        // Uses the last three digits of the clock's nanoseconds, 0 to 999, as a cheap spread
        // without a random generator.
        jitter = static_cast<double>((ns % 1'000'000'000) % 1000);
    }
    // Attempts 0 and 1 both wait the base delay. The exponent stops at 32 to bound the growth.
    const std::uint32_t exponent = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 32);
    const double base = std::chrono::duration<double>(base_delay).count();
    // Jitter only shortens the wait, by just under a quarter at most. With a base of 1 s and a
    // multiplier of 2, attempt 4 gives 8 s before jitter and between about 6 and 8 s after it.
    const double raw = base * std::pow(backoff_multiplier, exponent) * (1.0 - 0.25 * jitter / 1000.0);
    const double cap = std::chrono::duration<double>(std::min(max_delay, kDelayCap)).count();
    // NaN can arise from extreme settings, such as zero times infinity. Without this test it would
    // pass through min and max and end as no wait at all in from_seconds.
    double secs = std::isnan(raw) ? cap : std::min(raw, cap);
    return from_seconds(std::max(secs, 0.0));
}

// A delay named by the server replaces the backoff entirely and gets no jitter, but is still
// capped: a request for 300 s waits at most 60 s.
Duration RetryConfig::delay_for(std::uint32_t attempt, std::optional<Duration> server_delay) const {
    if (!server_delay)
        return backoff(attempt);
    return std::min(*server_delay, std::min(max_delay, kDelayCap));
}

std::optional<Duration> parse_retry_after(std::optional<std::string_view> retry_after_ms,
                                          std::optional<std::string_view> retry_after, std::int64_t now_ms) {
    // The millisecond value wins when it is usable: "1500" gives 1.5 s. A malformed, negative or
    // infinite one falls through to the other header instead of ending the search.
    if (retry_after_ms) {
        auto ms = parse_float(trim_ascii(*retry_after_ms));
        if (ms && std::isfinite(*ms) && *ms >= 0)
            return from_seconds(*ms / 1000.0);
    }
    if (!retry_after)
        return std::nullopt;
    auto text = trim_ascii(*retry_after);
    // A value that reads as a number is never tried as a date, so "-5" yields nothing.
    if (auto secs = parse_float(text)) {
        if (std::isfinite(*secs) && *secs >= 0)
            return from_seconds(*secs);
        return std::nullopt;
    }
    auto at = parse_rfc2822(text);
    if (!at || *at < 0)
        return std::nullopt;
    const std::int64_t target_ms = *at * 1000;
    // A date already reached means retry at once, which differs from having no usable header,
    // where the caller gets no delay.
    if (target_ms <= now_ms)
        return Duration{0};
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(target_ms - now_ms));
}

std::optional<Duration> retry_after(const tolm::base::HttpHeaders& headers) {
    // A value with control or non-ASCII bytes counts as absent, so a garbled "retry-after-ms"
    // still lets "retry-after" be used.
    auto usable = [&](std::string_view name) -> std::optional<std::string_view> {
        auto v = tolm::base::find_header(headers, name);
        if (v && !is_visible_ascii(*v))
            return std::nullopt;
        return v;
    };
    return parse_retry_after(usable("retry-after-ms"), usable("retry-after"), tolm::base::now_ms());
}

bool is_fatal_message(std::string_view text) {
    return contains_any(lower_for_match(text), kFatalPhrases);
}

// Fatal phrases go first because messages often contain both kinds: "Rate limit: quota exceeded"
// must not be retried. Text that matches neither list is not retried either.
RetryDecision classify_message(std::string_view text) {
    const auto lowered = lower_for_match(text);
    if (contains_any(lowered, kFatalPhrases))
        return RetryDecision::do_not_retry();
    if (contains_any(lowered, kRetryablePhrases))
        return RetryDecision::retry();
    return RetryDecision::do_not_retry();
}

namespace {
RetryDecision retry_with(std::optional<Duration> delay) {
    return delay ? RetryDecision::retry_after(*delay) : RetryDecision::retry();
}
}  // namespace

RetryDecision classify_engine_error(const EngineError& error) {
    using Kind = EngineError::Kind;
    switch (error.kind()) {
        case Kind::Api:
        case Kind::Other:
        case Kind::Io:
        case Kind::Http:
            return classify_message(error.message());
        // Here the status decides and the message can only veto: a 400 that mentions "overloaded"
        // is not retried.
        case Kind::ApiStatus:
            if (is_retryable_status(error.status()) && !is_fatal_message(error.message())) {
                std::optional<Duration> delay;
                if (error.retry_after())
                    delay = std::chrono::duration_cast<Duration>(*error.retry_after());
                return retry_with(delay);
            }
            return RetryDecision::do_not_retry();
        case Kind::RateLimitExceeded:
            return RetryDecision::retry();
        default:
            return RetryDecision::do_not_retry();
    }
}

// The type is compared exactly, including case. Final types ignore the message, while transient
// types are retried unless the message is fatal.
RetryDecision classify_stream_error(std::string_view error_type, std::string_view message) {
    static constexpr std::array<std::string_view, 6> kFinal = {
        "billing_error",     "not_found_error",      "permission_error",
        "request_too_large", "authentication_error", "invalid_request_error"};
    static constexpr std::array<std::string_view, 6> kTransient = {"api_error",        "stream_error",
                                                                   "timeout_error",    "overloaded_error",
                                                                   "rate_limit_error", "stream_incomplete"};
    for (auto t : kFinal)
        if (t == error_type)
            return RetryDecision::do_not_retry();
    for (auto t : kTransient)
        if (t == error_type)
            return is_fatal_message(message) ? RetryDecision::do_not_retry() : RetryDecision::retry();
    // An unknown type is searched together with its message, so a telling type is enough:
    // "server_busy" with an empty message is retried.
    std::string combined(error_type);
    combined += ": ";
    combined += message;
    return classify_message(combined);
}

// Alternatives not tested here are not retried.
RetryDecision classify_provider_error(const ProviderError& error) {
    if (const auto* e = error.get_if<ProviderError::RateLimited>())
        return retry_with(e->retry_after);
    if (const auto* e = error.get_if<ProviderError::ServerError>()) {
        // Either the error's own flag or its status is enough, as long as the message is not
        // fatal.
        if (!is_fatal_message(e->message) && (e->retryable || (e->status && is_retryable_status(*e->status))))
            return retry_with(e->retry_after);
        return RetryDecision::do_not_retry();
    }
    // A broken stream is retried by default, even with unknown wording, unlike in
    // classify_message.
    if (const auto* e = error.get_if<ProviderError::StreamError>())
        return is_fatal_message(e->message) ? RetryDecision::do_not_retry() : RetryDecision::retry();
    if (const auto* e = error.get_if<ProviderError::Other>()) {
        // The wording decides only when there is no status; with a status such as 400, a message
        // about a timeout does not earn a retry.
        if (!e->status)
            return classify_message(e->message);
        if (is_retryable_status(*e->status))
            return is_fatal_message(e->message) ? RetryDecision::do_not_retry() : RetryDecision::retry();
        return RetryDecision::do_not_retry();
    }
    return RetryDecision::do_not_retry();
}

// Narrower than is_retryable_status: a 503 is retryable but does not count as a refusal by its
// status alone.
bool is_temporary_refusal_status(std::uint16_t status) {
    return status == 429 || status == 529;
}

namespace {
// "overloaded", or the type of a stream's rate-limit error event carried in the text.
bool says_overloaded(std::string_view text) {
    const auto lowered = lower_for_match(text);
    // "overloaded" also covers "overloaded_error", so only the rate-limit type needs a search of
    // its own.
    return lowered.find("overloaded") != std::string::npos ||
           lowered.find("rate_limit_error") != std::string::npos;
}
}  // namespace

bool is_temporary_refusal(const EngineError& error) {
    // Checked before the kind, so even RateLimitExceeded is no temporary refusal when its message
    // speaks of spent quota.
    if (is_fatal_message(error.message()))
        return false;
    switch (error.kind()) {
        case EngineError::Kind::RateLimitExceeded:
            return true;
        case EngineError::Kind::ApiStatus:
            // The text can make up for another status: a 500 whose message says "Overloaded"
            // counts too.
            return is_temporary_refusal_status(error.status()) || says_overloaded(error.message());
        case EngineError::Kind::Api:
        case EngineError::Kind::Other:
            return says_overloaded(error.message());
        default:
            return false;
    }
}

// A RateLimited error counts without a look at its message. For the others a fatal phrase rules it
// out, and a missing status leaves the decision to the wording.
bool is_temporary_refusal(const ProviderError& error) {
    if (error.get_if<ProviderError::RateLimited>())
        return true;
    if (const auto* e = error.get_if<ProviderError::ServerError>())
        return !is_fatal_message(e->message) &&
               ((e->status && is_temporary_refusal_status(*e->status)) || says_overloaded(e->message));
    if (const auto* e = error.get_if<ProviderError::Other>())
        return !is_fatal_message(e->message) &&
               ((e->status && is_temporary_refusal_status(*e->status)) || says_overloaded(e->message));
    if (const auto* e = error.get_if<ProviderError::StreamError>())
        return !is_fatal_message(e->message) && says_overloaded(e->message);
    return false;
}

// Either the exact event type or the wording is enough, and a fatal message overrides both.
bool is_temporary_refusal(std::string_view stream_error_type, std::string_view message) {
    return (stream_error_type == "overloaded_error" || stream_error_type == "rate_limit_error" ||
            says_overloaded(message)) &&
           !is_fatal_message(message);
}

}  // namespace ostrel::api
