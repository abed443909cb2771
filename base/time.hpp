// Wall-clock time as signed milliseconds since the Unix epoch, its text forms, and an injectable clock.
// RFC 3339 is the exchange format (UTC out, any offset in); local forms are for log lines and file names.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::base {

// A proleptic Gregorian calendar date. Ordered by (year, month, day).
struct CivilDate {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31

    friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 for a date (negative before it), and back.
std::int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(std::int64_t days);
CivilDate add_days(const CivilDate& d, std::int64_t days);
bool is_valid_date(int year, int month, int day);

// "2026-01-10". Years outside 0..9999 are written with as many digits as they need.
std::string format_date(const CivilDate& d);
// Strict "%Y-%m-%d": exactly four, two and two digits and a real calendar day.
std::optional<CivilDate> parse_date(std::string_view text);

// The date at `ms` for a clock `offset_seconds` east of UTC.
CivilDate date_at(std::int64_t ms, std::int32_t offset_seconds);

// "2026-01-10T14:03:27Z" (whole seconds, the fraction dropped toward the past).
std::string format_rfc3339(std::int64_t ms);
// "2026-01-10T14:03:27.512Z".
std::string format_rfc3339_ms(std::int64_t ms);
// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either case.
// Fraction digits past the millisecond are dropped; a leap second (":60") counts as the next second.
// Anything else (missing parts, extra text, out-of-range fields, 30 February) gives nothing.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Local forms at a given offset east of UTC: "2026-12-16 19:42:33.123" and "2026-12-16".
std::string format_local_datetime_ms(std::int64_t ms, std::int32_t offset_seconds);
std::string format_local_date(std::int64_t ms, std::int32_t offset_seconds);

// Where "now" comes from. Code that rolls over by date or time reads a Clock so that tests can move time.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;
    // Seconds east of UTC of the local time zone at the instant `ms` (daylight saving included).
    virtual std::int32_t local_offset_seconds(std::int64_t ms) const = 0;

    // The local date and the local time text now.
    CivilDate local_date() const;
    std::string local_datetime_ms() const;
};

// The real clock and the process's time zone (TZ / /etc/localtime).
class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() const override;
    std::int32_t local_offset_seconds(std::int64_t ms) const override;

    // A process-wide instance, for callers that are given no clock.
    static const SystemClock& instance();
};

// A clock that only moves when told to; thread-safe.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t now_ms = 0, std::int32_t offset_seconds = 0)
        : now_ms_(now_ms), offset_seconds_(offset_seconds) {}

    std::int64_t now_ms() const override;
    std::int32_t local_offset_seconds(std::int64_t ms) const override;

    void set_ms(std::int64_t ms);
    void advance_ms(std::int64_t delta);
    void set_offset_seconds(std::int32_t offset);

  private:
    mutable std::mutex mu_;
    std::int64_t now_ms_;
    std::int32_t offset_seconds_;
};

// Milliseconds since the epoch by the system clock.
std::int64_t now_ms();

// A duration as "1.5ms", "12µs", "2s" or "7ns": the largest unit it reaches, trailing zeros dropped.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tolm::base
