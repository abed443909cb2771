/*
 * Checks the id helpers against fixed examples where the result is known, and against shape,
 * length and spread where it is random. Encoding and decoding are tested as inverses over all 256
 * byte values, and generated UUIDs are fed back through is_uuid_text.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolm::base {
namespace {

TEST(Hex, EncodesAndDecodes) {
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i)
            b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    const std::string hex = hex_encode(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(hex_decode(hex), all);
    // The explicit length 2 matters: the literal starts with a NUL byte, so a view built from the
    // pointer alone would be empty.
    EXPECT_EQ(hex_encode(std::string_view("\x00\xAB", 2)), "00ab");
    EXPECT_EQ(hex_decode("00AbCd"), (Bytes{0x00, 0xab, 0xcd}));
    EXPECT_EQ(hex_decode(""), Bytes{});
    for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 ", "0x00"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
}

TEST(Random, BytesDifferAndHaveTheRequestedLength) {
    EXPECT_TRUE(random_bytes(0).empty());
    const Bytes a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    const std::string h = random_hex(16);
    EXPECT_EQ(h.size(), 32u);
    EXPECT_TRUE(hex_decode(h).has_value());
    // Large requests go through getrandom's partial reads.
    const Bytes big = random_bytes(1 << 20);
    std::size_t zeros = 0;
    for (auto byte : big)
        zeros += byte == 0;
    // 2^20 bytes over 256 values give 4096 zeros on average, and the limit is 8192. A large tail
    // left unfilled would stay zero and push the count past it.
    EXPECT_LT(zeros, (1u << 20) / 128);  // about 4096 expected
}

TEST(Uuid, VersionFourForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string u = uuid_v4();
        ASSERT_TRUE(is_uuid_text(u)) << u;
        // In the 8-4-4-4-12 form index 14 is the first digit of the third group, the version.
        // Index 19 starts the fourth group, and its top two bits are the variant, hence 8, 9, a or
        // b.
        ASSERT_EQ(u[14], '4') << u;
        ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        ASSERT_EQ(u, [&] {
            std::string lower = u;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(is_uuid_text("123E4567-E89B-12D3-A456-426614174000"));
    for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                            "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                            "g23e4567-e89b-12d3-a456-426614174000"}) {
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
    }
}

TEST(NanosCounterId, PrefixHexClockAndARisingCounter) {
    std::atomic<std::uint64_t> counter{0};
    auto a = nanos_counter_id("req_", counter);
    auto b = nanos_counter_id("req_", counter);
    ASSERT_EQ(a.rfind("req_", 0), 0u);
    // The prefix has an underscore of its own, so the search runs from the right to find the one
    // before the counter.
    auto under = a.rfind('_');
    EXPECT_EQ(a.substr(under), "_0");
    EXPECT_EQ(b.substr(b.rfind('_')), "_1");
    std::string hex = a.substr(4, under - 4);
    ASSERT_FALSE(hex.empty());
    EXPECT_NE(hex[0], '0');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    // The clock part is the nanoseconds since the epoch: after 2020 and before 2100.
    auto nanos = std::stoull(hex, nullptr, 16);
    EXPECT_GT(nanos, 1'577'836'800'000'000'000ULL);
    EXPECT_LT(nanos, 4'102'444'800'000'000'000ULL);
    EXPECT_EQ(counter.load(), 2u);
}

}  // namespace
}  // namespace tolm::base
