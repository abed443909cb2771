/*
 * Pins the accepted spellings and the range edges of the decimal and hexadecimal parsers.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolm::base {
namespace {

TEST(Decimal, DigitsWithOneOptionalPlusWithinRange) {
    EXPECT_EQ(parse_decimal_u16("7890"), 7890);
    EXPECT_EQ(parse_decimal_u16("+80"), 80);
    EXPECT_EQ(parse_decimal_u16("0"), 0);
    // Leading zeros are harmless because the value is limited, not the length.
    EXPECT_EQ(parse_decimal_u16("0065535"), 65535);
    for (std::string_view bad : {"", "+", "++1", "-1", "65536", " 80", "80 ", "80x", "1e3"})
        EXPECT_EQ(parse_decimal_u16(bad), std::nullopt) << bad;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_decimal("18446744073709551615", kMax), kMax);
    // One past the 64-bit maximum: unchecked arithmetic would wrap to 0 here.
    EXPECT_EQ(parse_decimal("18446744073709551616", kMax), std::nullopt);
    EXPECT_EQ(parse_decimal("10", 9), std::nullopt);
}

TEST(Decimal, HexadecimalDigitsWithinRange) {
    EXPECT_EQ(parse_hex("1F90", 0xFFFF), 8080u);
    EXPECT_EQ(parse_hex("ffffff00", 0xFFFFFFFFu), 0xFFFFFF00u);
    EXPECT_EQ(parse_hex("0000000001", 0xFF), 1u);
    // Unlike the decimal form, a leading "+" is refused; "10000" is 65536, one above the limit.
    for (std::string_view bad : {"", "0x1", "+1", "g", "1 ", "10000"})
        EXPECT_EQ(parse_hex(bad, 0xFFFF), std::nullopt) << bad;
}

}  // namespace
}  // namespace tolm::base
