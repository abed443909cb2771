/*
 * Converts between instants, calendar dates and text with integer arithmetic. Formatting goes from
 * an instant through split_ms, which takes off the whole days and has civil_from_days turn them
 * into a date. Parsing goes the other way: small readers move one shared position through the
 * text, and parse_rfc3339_parts joins their fields through days_from_civil. The millisecond and
 * nanosecond parsers share that grammar and differ in how they combine its parts. Local forms add
 * the offset to the instant first and then format the result as if it were UTC.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/time_nanos.hpp"

namespace tolm::base {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Rounds the quotient down where C++ rounds toward zero. For -1 ms and a day of 86,400,000 ms,
// plain division gives 0 with remainder -1; the correction makes it -1, the day before the epoch.
// Callers pass a positive divisor, so what is left after taking off q * b is never negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be 1..12, as it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct Split {
    CivilDate date;
    int hour, minute, second, milli;
};

// For ms = -1 the day is -1 and the rest is 86,399,999, which splits into 23:59:59.999 on
// 1969-12-31.
Split split_ms(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, kMsPerDay);
    std::int64_t rem = ms - days * kMsPerDay;
    Split s{civil_from_days(days), 0, 0, 0, 0};
    s.milli = static_cast<int>(rem % 1000);
    rem /= 1000;
    s.second = static_cast<int>(rem % 60);
    rem /= 60;
    s.minute = static_cast<int>(rem % 60);
    s.hour = static_cast<int>(rem / 60);
    return s;
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view t, std::size_t& pos, std::size_t n, int& out) {
    if (pos + n > t.size())
        return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = t[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // Stored only after every digit has passed, so a failed read leaves both pos and out as they
    // were.
    out = v;
    pos += n;
    return true;
}

bool expect(std::string_view t, std::size_t& pos, char c) {
    if (pos >= t.size() || t[pos] != c)
        return false;
    ++pos;
    return true;
}

// Stops right after the day and leaves it to the caller to decide what may follow. On failure d is
// untouched, but pos may already have moved.
bool read_date(std::string_view t, std::size_t& pos, CivilDate& d) {
    int y = 0, m = 0, day = 0;
    if (!read_digits(t, pos, 4, y) || !expect(t, pos, '-') || !read_digits(t, pos, 2, m) ||
        !expect(t, pos, '-') || !read_digits(t, pos, 2, day))
        return false;
    if (!is_valid_date(y, m, day))
        return false;
    d = CivilDate{y, m, day};
    return true;
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(const CivilDate& d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year, where it shifts no other month.
    const std::int64_t y = static_cast<std::int64_t>(d.year) - (d.month <= 2 ? 1 : 0);
    // The calendar repeats every 400 years, or 146,097 days. Rounding down keeps yoe in 0..399 for
    // negative years too.
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (d.month + 9) % 12;
    // mp is 0 for March and 11 for February; (153 * mp + 2) / 5 is the number of days before that
    // month: 0 for March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4 and
    // doe is 135,080, so 584,388 + 135,080 - 719,468 = 0.
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, doe = 146,096,
    // this gives 146,096 - 100 + 4 - 1 = 145,999 and so year 399; without the last term it would
    // be 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_civil: day 306 gives 1532 / 153 = 10, which is
    // January, and the next line then makes it the 1st.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{static_cast<int>(year), month, day};
}

CivilDate add_days(const CivilDate& d, std::int64_t days) {
    return civil_from_days(days_from_civil(d) + days);
}

bool is_valid_date(int year, int month, int day) {
    // The month is tested first because days_in_month cannot take one outside 1..12.
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::string format_date(const CivilDate& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<CivilDate> parse_date(std::string_view text) {
    std::size_t pos = 0;
    CivilDate d;
    if (!read_date(text, pos, d) || pos != text.size())
        return std::nullopt;
    return d;
}

CivilDate date_at(std::int64_t ms, std::int32_t offset_seconds) {
    return civil_from_days(floor_div(ms + std::int64_t{offset_seconds} * 1000, kMsPerDay));
}

std::string format_rfc3339(std::int64_t ms) {
    const Split s = split_ms(ms);
    return fmt::format("{}T{:02}:{:02}:{:02}Z", format_date(s.date), s.hour, s.minute, s.second);
}

std::string format_rfc3339_ms(std::int64_t ms) {
    const Split s = split_ms(ms);
    return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", format_date(s.date), s.hour, s.minute, s.second,
                       s.milli);
}

namespace {

// The parts of an RFC 3339 date-time: seconds of the local wall time since the epoch, the offset east of
// UTC in seconds, and the fraction in nanoseconds (digits past the ninth dropped).
struct Rfc3339Parts {
    std::int64_t local_s = 0;
    std::int64_t offset_s = 0;
    std::uint32_t nanos = 0;
};

std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view t) {
    std::size_t pos = 0;
    CivilDate d;
    int hour = 0, minute = 0, second = 0;
    if (!read_date(t, pos, d))
        return std::nullopt;
    if (pos >= t.size() || (t[pos] != 'T' && t[pos] != 't'))
        return std::nullopt;
    ++pos;
    if (!read_digits(t, pos, 2, hour) || !expect(t, pos, ':') || !read_digits(t, pos, 2, minute) ||
        !expect(t, pos, ':') || !read_digits(t, pos, 2, second))
        return std::nullopt;
    // Second 60 is accepted in any minute, and the sum below carries it into the next one.
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::uint32_t nanos = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Further digits are still consumed, so the zone is found after them, but adding them
            // could overflow the 32-bit value.
            if (pos - start < 9)
                nanos = nanos * 10 + static_cast<std::uint32_t>(t[pos] - '0');
            ++pos;
        }
        const std::size_t n = pos - start;
        if (n == 0)
            return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten
        // eight times, giving 500,000,000.
        for (std::size_t i = n; i < 9; ++i)
            nanos *= 10;
    }
    if (pos >= t.size())
        return std::nullopt;
    std::int64_t offset_s = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        const int sign = t[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(t, pos, 2, oh) || !expect(t, pos, ':') || !read_digits(t, pos, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers the minutes as well: "-05:30" is -19,800 seconds.
        offset_s = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != t.size())
        return std::nullopt;
    const std::int64_t local_s = days_from_civil(d) * 86400 + hour * 3600 + minute * 60 + second;
    return Rfc3339Parts{local_s, offset_s, nanos};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
    auto p = parse_rfc3339_parts(t);
    if (!p)
        return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted: 22:03 at +08:00 is 14:03
    // UTC. The fraction is added even before the epoch: 23:59:59.999 on 1969-12-31 is -1 * 1000 +
    // 999 = -1.
    return (p->local_s - p->offset_s) * 1000 + p->nanos / 1'000'000;
}

std::optional<UtcNanos> parse_rfc3339_nanos(std::string_view text) {
    auto p = parse_rfc3339_parts(text);
    if (!p)
        return std::nullopt;
    return UtcNanos{p->local_s - p->offset_s, p->nanos};
}

std::string format_rfc3339_nanos(UtcNanos t, Rfc3339Zone zone) {
    // Only the whole seconds pass through the millisecond split; the fraction is written from
    // t.nanos below.
    const Split s = split_ms(t.seconds * 1000);
    std::string out = fmt::format("{}T{:02}:{:02}:{:02}", format_date(s.date), s.hour, s.minute, s.second);
    if (t.nanos != 0) {
        if (t.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", t.nanos / 1'000);
        else
            out += fmt::format(".{:09}", t.nanos);
    }
    out += zone == Rfc3339Zone::Z ? "Z" : "+00:00";
    return out;
}

UtcNanos now_utc_nanos() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Rounding down keeps the nanoseconds in 0..999,999,999 even for a clock set before the epoch.
    const std::int64_t secs = floor_div(ns, 1'000'000'000);
    return UtcNanos{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

std::string format_local_datetime_ms(std::int64_t ms, std::int32_t offset_seconds) {
    const Split s = split_ms(ms + std::int64_t{offset_seconds} * 1000);
    return fmt::format("{} {:02}:{:02}:{:02}.{:03}", format_date(s.date), s.hour, s.minute, s.second,
                       s.milli);
}

std::string format_local_date(std::int64_t ms, std::int32_t offset_seconds) {
    return format_date(date_at(ms, offset_seconds));
}

CivilDate Clock::local_date() const {
    // Read once, so that the offset is looked up for the same instant that is turned into a date.
    const std::int64_t ms = now_ms();
    return date_at(ms, local_offset_seconds(ms));
}

std::string Clock::local_datetime_ms() const {
    const std::int64_t ms = now_ms();
    return format_local_datetime_ms(ms, local_offset_seconds(ms));
}

std::int64_t SystemClock::now_ms() const {
    // The qualified name is needed: a plain now_ms() would find this member and call itself
    // without end.
    return tolm::base::now_ms();
}

std::int32_t SystemClock::local_offset_seconds(std::int64_t ms) const {
    const std::time_t secs = static_cast<std::time_t>(floor_div(ms, 1000));
    std::tm tm{};
    // An instant that cannot be converted is treated as UTC.
    if (localtime_r(&secs, &tm) == nullptr)
        return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

std::int64_t ManualClock::now_ms() const {
    std::lock_guard lock(mu_);
    return now_ms_;
}

// One fixed offset applies whatever instant is asked about, so this clock has no daylight saving
// changes.
std::int32_t ManualClock::local_offset_seconds(std::int64_t) const {
    std::lock_guard lock(mu_);
    return offset_seconds_;
}

void ManualClock::set_ms(std::int64_t ms) {
    std::lock_guard lock(mu_);
    now_ms_ = ms;
}

void ManualClock::advance_ms(std::int64_t delta) {
    std::lock_guard lock(mu_);
    now_ms_ += delta;
}

void ManualClock::set_offset_seconds(std::int32_t offset) {
    std::lock_guard lock(mu_);
    offset_seconds_ = offset;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are shown as "0ns".
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    struct Unit {
        std::int64_t size;
        const char* name;
    };
    for (const Unit u : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}}) {
        if (ns < u.size)
            continue;
        // The remainder is padded to the unit's full width, since its leading zeros count:
        // 2,000,000,001 ns leaves "000000001" and prints as 2.000000001s, not 2.1s. For 1,500,000
        // ns, "500000" is trimmed to "5", giving 1.5ms.
        std::string fraction = fmt::format("{:0{}}", ns % u.size,
                                           u.size == 1'000'000'000 ? 9
                                           : u.size == 1'000'000   ? 6
                                                                   : 3);
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        return fmt::format("{}{}{}{}", ns / u.size, fraction.empty() ? "" : ".", fraction, u.name);
    }
    return fmt::format("{}ns", ns);
}

}  // namespace tolm::base
