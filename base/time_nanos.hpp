// Wall-clock instants to the nanosecond and their RFC 3339 forms, for records whose time stamps keep every
// digit they were written with (the agent engine's accounts and session records).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::base {

// An instant to the nanosecond: whole seconds since the epoch (negative before it) and the nanoseconds past
// them (0..999,999,999).
struct UtcNanos {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend auto operator<=>(const UtcNanos&, const UtcNanos&) = default;
};

enum class Rfc3339Zone : std::uint8_t {
    Z,       // "...Z"
    Offset,  // "...+00:00"
};

// The same grammar as parse_rfc3339 (base/time.hpp), keeping nine fraction digits, converted to UTC.
std::optional<UtcNanos> parse_rfc3339_nanos(std::string_view text);
// UTC with no fraction when it is zero, else the fewest of 3, 6 or 9 digits that show it exactly:
// "2025-03-01T08:15:00Z", "2025-03-01T09:30:12.345678+00:00".
std::string format_rfc3339_nanos(UtcNanos t, Rfc3339Zone zone = Rfc3339Zone::Z);
// The system clock now.
UtcNanos now_utc_nanos();

}  // namespace tolm::base
