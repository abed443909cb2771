/*
 * Checks calendar arithmetic, the RFC 3339 text forms, the clocks and duration text. Conversions
 * are tested in both directions, partly against fixed pairs of number and text and partly by round
 * trips over long ranges, so that a mistake shared by formatter and parser still meets a known
 * value. Time-dependent results come from a ManualClock or explicit offsets; the system clock test
 * changes the process's TZ and has to put it back.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "base/time_nanos.hpp"

namespace tolm::base {
namespace {

TEST(CivilDate, DaysRoundTripAcrossEras) {
    // Every day from year -1000 to 3000 maps back to itself, and consecutive days are consecutive dates.
    CivilDate prev = civil_from_days(-1'100'000);
    // About 1.5 million days are walked, so the checks are ASSERTs: the first wrong day ends the
    // test instead of flooding the log.
    for (std::int64_t z = -1'100'000 + 1; z < 400'000; ++z) {
        const CivilDate d = civil_from_days(z);
        ASSERT_EQ(days_from_civil(d), z);
        ASSERT_TRUE(is_valid_date(d.year, d.month, d.day));
        // Strictly greater than the day before, so no date can appear twice or out of order.
        ASSERT_LT(prev, d);
        prev = d;
    }
    EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
    // 2024 is a leap year and 2023 is not, so the day after 28 February differs between these two
    // lines.
    EXPECT_EQ(add_days({2024, 2, 28}, 1), (CivilDate{2024, 2, 29}));
    EXPECT_EQ(add_days({2023, 2, 28}, 1), (CivilDate{2023, 3, 1}));
    EXPECT_EQ(add_days({2026, 1, 10}, -6), (CivilDate{2026, 1, 4}));
}

TEST(CivilDate, ParseIsStrict) {
    EXPECT_EQ(parse_date("2026-01-03"), (CivilDate{2026, 1, 3}));
    EXPECT_EQ(parse_date("2000-02-29"), (CivilDate{2000, 2, 29}));
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, unlike 2000 above.
    // "+026-01-03" has the right length, but a sign is not a digit.
    for (const char* bad : {"1900-02-29", "2026-13-01", "2026-00-10", "2026-04-31", "2026-1-03", "26-01-03",
                            "2026-01-03 ", "2026/01/03", "", "2026-01-3x", "+026-01-03"}) {
        EXPECT_FALSE(parse_date(bad).has_value()) << bad;
    }
    EXPECT_EQ(format_date({2026, 1, 3}), "2026-01-03");
}

struct Rfc3339Case {
    std::int64_t ms;
    const char* seconds;
    const char* millis;
};

TEST(Rfc3339, FormatsUtc) {
    // The 1900 and 2000 rows sit on either side of the century rule, and the last row is the final
    // millisecond that a four-digit year can express.
    const Rfc3339Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {1768053807512, "2026-01-10T14:03:27Z", "2026-01-10T14:03:27.512Z"},
        // Before the epoch the fraction still counts forward from the whole second before.
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {-2203891200000, "1900-03-01T00:00:00Z", "1900-03-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.ms), c.seconds);
        EXPECT_EQ(format_rfc3339_ms(c.ms), c.millis);
        // Only the millisecond text is parsed back, because the other form has lost its fraction.
        EXPECT_EQ(parse_rfc3339(c.millis), c.ms);
    }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2026-01-10T14:03:27Z", 1768053807000},           {"2026-01-10t14:03:27z", 1768053807000},
        {"2026-01-10T22:03:27+08:00", 1768053807000},      {"2026-01-10T09:03:27.512-05:00", 1768053807512},
        {"2026-01-10T14:03:27+00:00", 1768053807000},      {"2026-01-10T14:03:27-00:00", 1768053807000},
        {"2026-01-10T14:03:27.5Z", 1768053807500},         {"2026-01-10T14:03:27.05Z", 1768053807050},
        {"2026-01-10T14:03:27.512999999Z", 1768053807512}, {"2026-01-11T00:30:00+10:30", 1768053600000},
        {"2016-12-31T23:59:60Z", 1483228800000},           {"1969-12-31T23:59:59.999Z", -1},
    };
    // The +10:30 row crosses a date line: 00:30 on the 11th is 14:00 UTC on the 10th. The leap
    // second row gives the first instant of 2017, and .512999999 is cut to 512 ms, not rounded up.
    for (const auto& [text, ms] : cases) {
        EXPECT_EQ(parse_rfc3339(text), ms) << text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    for (const char* bad : {
             "",
             "2026-01-10",
             "2026-01-10T14:03Z",
             "2026-01-10T14:03:27",    // no offset
             "2026-01-10 14:03:27Z",   // blank in place of T
             "2026-01-10T14:03:27.Z",  // empty fraction
             "2026-01-10T24:00:00Z",
             "2026-01-10T14:60:00Z",
             "2026-01-10T14:03:61Z",
             "2026-02-30T14:03:27Z",
             "2026-01-10T14:03:27+0800",
             "2026-01-10T14:03:27+8:00",
             "2026-01-10T14:03:27+24:00",
             "2026-01-10T14:03:27+08:60",
             "2026-01-10T14:03:27Zjunk",
             " 2026-01-10T14:03:27Z",
             "2026-1-10T14:03:27Z",
             "2026-01-10T14:03:2aZ",
             "2026-01-10T14:03:27.１Z",  // a full-width digit
         }) {
        // The full-width digit is several bytes in UTF-8, none of them between '0' and '9', so the
        // parser sees an empty fraction.
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(Rfc3339, RandomRoundTrip) {
    // The fixed seed makes each run test the same values, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // The range runs from the start of year 1 to the end of year 9999, since the parser takes
    // exactly four year digits.
    std::uniform_int_distribution<std::int64_t> dist(-62135596800000, 253402300799999);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t ms = dist(rng);
        ASSERT_EQ(parse_rfc3339(format_rfc3339_ms(ms)), ms) << ms;
        // Takes off the milliseconds toward the past for either sign. For ms = -1 the remainder is
        // -1, then 999, so the expected value is -1000, the second that began before it.
        ASSERT_EQ(*parse_rfc3339(format_rfc3339(ms)), ms - (((ms % 1000) + 1000) % 1000));
    }
}

TEST(LocalTime, FormatsAtOffset) {
    const std::int64_t ms = 1797450153123;  // 2026-12-16T19:42:33.123Z
    EXPECT_EQ(format_local_datetime_ms(ms, 0), "2026-12-16 19:42:33.123");
    EXPECT_EQ(format_local_datetime_ms(ms, 8 * 3600), "2026-12-17 03:42:33.123");
    EXPECT_EQ(format_local_datetime_ms(ms, -5 * 3600), "2026-12-16 14:42:33.123");
    EXPECT_EQ(format_local_date(ms, 0), "2026-12-16");
    // Five hours after 19:42 is 00:42, just past midnight, so the date moves although the UTC date
    // does not.
    EXPECT_EQ(format_local_date(ms, 5 * 3600), "2026-12-17");
    EXPECT_EQ(format_local_date(-1, 0), "1969-12-31");
    // Twenty hours back from 19:42 is 23:42 on the evening before.
    EXPECT_EQ(date_at(ms, -20 * 3600), (CivilDate{2026, 12, 15}));
}

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(1797450153123, 8 * 3600);
    EXPECT_EQ(clock.now_ms(), 1797450153123);
    EXPECT_EQ(clock.local_date(), (CivilDate{2026, 12, 17}));
    EXPECT_EQ(clock.local_datetime_ms(), "2026-12-17 03:42:33.123");
    // The local time is 03:42, so 21 hours lead to 00:42 on the next date: less than a full day is
    // enough to roll over.
    clock.advance_ms(21 * 3600 * 1000);
    EXPECT_EQ(clock.local_date(), (CivilDate{2026, 12, 18}));
    clock.set_offset_seconds(0);
    clock.set_ms(0);
    EXPECT_EQ(clock.local_datetime_ms(), "1970-01-01 00:00:00.000");
}

TEST(Clocks, SystemClockFollowsTheTimeZone) {
    const std::int64_t before = now_ms();
    const std::int64_t ms = SystemClock::instance().now_ms();
    // Holds as long as the system clock is not set back between the two readings.
    EXPECT_GE(ms, before);
    // A clock that returned seconds would be about a thousand times too small and fail here.
    EXPECT_GT(ms, 1'700'000'000'000);
    // Offsets are whole minutes within a day either way.
    const std::int32_t offset = SystemClock::instance().local_offset_seconds(ms);
    EXPECT_EQ(offset % 60, 0);
    EXPECT_LT(std::abs(offset), 86400);

    // A POSIX zone string needs no zone database: "XYZ-8" is eight hours east of UTC.
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_tz = saved ? saved : "";
    ::setenv("TZ", "XYZ-8", 1);
    ::tzset();
    // The tzset call before this matters, as localtime_r is not required to look at TZ by itself.
    EXPECT_EQ(SystemClock::instance().local_offset_seconds(1797450153123), 8 * 3600);
    // A variable that was unset must be unset again, or tests that run later in this process would
    // see another zone.
    if (saved) {
        ::setenv("TZ", saved_tz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace tolm::base

namespace tolm::base {
namespace {

TEST(TimeNanos, FormatsWithTheFewestExactFractionDigitsAndParsesAnyOffset) {
    const std::int64_t s = 1740816912;  // 2025-03-01T08:15:12Z
    EXPECT_EQ(format_rfc3339_nanos({s, 0}), "2025-03-01T08:15:12Z");
    // The width is 3, 6 or 9 digits, so the trailing zero stays: .250, not .25.
    EXPECT_EQ(format_rfc3339_nanos({s, 250'000'000}), "2025-03-01T08:15:12.250Z");
    EXPECT_EQ(format_rfc3339_nanos({s, 345'678'000}, Rfc3339Zone::Offset),
              "2025-03-01T08:15:12.345678+00:00");
    EXPECT_EQ(format_rfc3339_nanos({s, 1}), "2025-03-01T08:15:12.000000001Z");

    EXPECT_EQ(parse_rfc3339_nanos("2025-03-01T10:15:12.5+02:00"), (UtcNanos{s, 500'000'000}));
    // The tenth digit is accepted but dropped.
    EXPECT_EQ(parse_rfc3339_nanos("2025-03-01T08:15:12.1234567891Z"), (UtcNanos{s, 123'456'789}));
    // Half a second before the epoch is second -1 plus 500,000,000 ns, as the nanoseconds always
    // count forward.
    EXPECT_EQ(parse_rfc3339_nanos("1969-12-31T23:59:59.5Z"), (UtcNanos{-1, 500'000'000}));
    EXPECT_EQ(parse_rfc3339_nanos("2025-03-01 08:15:12Z"), std::nullopt);
    // The millisecond parser cuts .999999 to 999 and does not round up into the next second.
    EXPECT_EQ(parse_rfc3339(("2025-03-01T08:15:12.999999Z")), s * 1000 + 999);
}

TEST(Time, DurationsInTheirLargestUnit) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
    EXPECT_EQ(duration_text(nanoseconds(12'000)), "12µs");
    EXPECT_EQ(duration_text(nanoseconds(1'500'000)), "1.5ms");
    EXPECT_EQ(duration_text(nanoseconds(1'000'000)), "1ms");
    // Only zeros at the end are trimmed; those before the final 1 hold its place.
    EXPECT_EQ(duration_text(nanoseconds(2'000'000'001)), "2.000000001s");
}

}  // namespace
}  // namespace tolm::base
