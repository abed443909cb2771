/*
 * Seals an empty and a short text, then checks that only the untouched bytes under the same key
 * open again.
 */
#include "base/seal.hpp"

#include <gtest/gtest.h>

namespace tolm::base {
namespace {

SealKey key_of(std::uint8_t fill) {
    SealKey k{};
    k.fill(fill);
    return k;
}

TEST(Seal, RoundTripsAndRefusesTamperedOrForeignValues) {
    const SealKey key = key_of(7);
    for (std::string_view plain : {std::string_view(""), std::string_view("{\"access_token\":\"t\"}")}) {
        auto sealed = seal(key, plain);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), plain.size() + kSealOverhead);
        EXPECT_EQ(open_sealed(key, *sealed), std::string(plain));
        EXPECT_EQ(open_sealed(key_of(8), *sealed), std::nullopt);
        // Flipping one bit at each position covers the nonce, the ciphertext and the tag; the
        // empty text has only nonce and tag, 28 bytes.
        for (std::size_t i = 0; i < sealed->size(); ++i) {
            std::string bad = *sealed;
            bad[i] = static_cast<char>(bad[i] ^ 0x01);
            EXPECT_EQ(open_sealed(key, bad), std::nullopt) << "byte " << i;
        }
    }
    // Fresh nonce per seal: the same text never seals to the same bytes.
    EXPECT_NE(seal(key, "x"), seal(key, "x"));
    // 27 bytes is one short of the smallest sealed value.
    EXPECT_EQ(open_sealed(key, std::string(kSealOverhead - 1, 'a')), std::nullopt);
}

}  // namespace
}  // namespace tolm::base
