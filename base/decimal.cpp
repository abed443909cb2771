/*
 * Turns digit strings into unsigned integers from left to right, giving nullopt at the first
 * character or step that does not fit. The 16-bit form delegates to parse_decimal with its own
 * limit.
 */
#include "base/decimal.hpp"

#include <limits>

namespace tolm::base {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused too; a second "+" fails the digit
    // test below.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: for "65536" with max 65535, the last digit gives (65535 - 6)
        // / 10 = 6552, and 6553 exceeds it.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_hex(std::string_view text, std::uint64_t max) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (max - digit) / 16)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    auto value = parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
    if (!value)
        return std::nullopt;
    // The limit passed above makes this narrowing lossless.
    return static_cast<std::uint16_t>(*value);
}

}  // namespace tolm::base
