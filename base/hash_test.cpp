/*
 * Checks the hash functions against published vectors and against each other. The streaming
 * hashers are fed random splits and must agree with the one-shot results. For SipHash a second,
 * simpler implementation is first matched to the 2-4 vectors and then serves as the yardstick for
 * the 1-3 variant. The random generators have fixed seeds, so a failure repeats on the next run.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "base/ids.hpp"

namespace tolm::base {
namespace {

// Dereferences the result unchecked, so callers must pass valid hex.
Bytes bytes_of(std::string_view hex) {
    return *hex_decode(hex);
}
Bytes bytes_str(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long. The padding byte and the 8-byte length no longer fit in the
    // same 64-byte block, so the digest takes a second one.
    EXPECT_EQ(hex_encode(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const Bytes b = bytes_str("abc");
    // The byte-span and string overloads must agree on the same content.
    EXPECT_EQ(sha256(b), sha256("abc"));
}

TEST(Sha256, StreamingMatchesOneShotOnAnySplit) {
    std::mt19937 rng(11);
    std::string data(5000, '\0');
    for (auto& c : data)
        c = static_cast<char>(rng());
    const Digest256 whole = sha256(data);
    // One hasher serves all the rounds, so state left over from one message would spoil the next
    // digest.
    Sha256 h;
    for (int round = 0; round < 50; ++round) {
        std::size_t pos = 0;
        while (pos < data.size()) {
            // Pieces are 0 to 299 bytes long, so empty updates occur too; the minimum keeps the
            // last piece inside the data.
            const std::size_t n = std::min<std::size_t>(rng() % 300, data.size() - pos);
            h.update(std::string_view(data).substr(pos, n));
            pos += n;
        }
        ASSERT_EQ(h.finish(), whole);  // finish also resets for the next round
    }
    // A million "a", in 1000-byte pieces.
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        h.update(chunk);
    EXPECT_EQ(hex_encode(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish() has just reset h, so the context that moves is a fresh one and must give the digest
    // of the empty message.
    Sha256 moved = std::move(h);
    EXPECT_EQ(hex_encode(moved.finish()), sha256_hex(""));
}

TEST(Hmac, Rfc4231Vectors) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), bytes_str("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes_str("Jefe"), bytes_str("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the block is hashed first.
        {Bytes(131, 0xaa), bytes_str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
    }
    // Runs the string overload on the second case, where key and data are plain text, and expects
    // the same MAC as from the byte spans.
    EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?"), hmac_sha256(cases[1].key, cases[1].data));
    // Empty key and message are valid inputs, not "reuse the last key".
    EXPECT_EQ(hex_encode(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, ConstantTimeEqual) {
    // c is a followed by a zero byte, so only the length check can tell them apart; b differs from
    // a in its last byte.
    const Bytes a = bytes_of("0102"), b = bytes_of("0103"), c = bytes_of("010200");
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, c));
    EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

TEST(Hkdf, Rfc5869Vectors) {
    struct Case {
        Bytes ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    Bytes long_ikm, long_salt, long_info;
    // Fills three runs of 80 consecutive byte values. The info run ends at 0xb0 + 79 = 0xff, so
    // none of them wraps.
    for (int i = 0; i < 80; ++i) {
        long_ikm.push_back(static_cast<std::uint8_t>(i));
        long_salt.push_back(static_cast<std::uint8_t>(0x60 + i));
        long_info.push_back(static_cast<std::uint8_t>(0xb0 + i));
    }
    const Case cases[] = {
        {Bytes(22, 0x0b), bytes_of("000102030405060708090a0b0c"), bytes_of("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {long_ikm, long_salt, long_info, 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "2"
         "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // Empty salt and info.
        {Bytes(22, 0x0b), Bytes{}, Bytes{}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    // Tests the two steps separately and then combined, so a failure shows which step is wrong.
    // The lengths 42 and 82 are not multiples of 32: the last block supplies only 10 and 18 bytes,
    // which covers the truncation.
    for (const auto& c : cases) {
        const Digest256 prk = hkdf_sha256_extract(c.salt, c.ikm);
        EXPECT_EQ(hex_encode(prk), c.prk);
        EXPECT_EQ(hex_encode(*hkdf_sha256_expand(prk, c.info, c.length)), c.okm);
        EXPECT_EQ(hex_encode(*hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
    }
    const Digest256 prk = hkdf_sha256_extract(Bytes{}, Bytes(22, 0x0b));
    // The largest permitted length, 8160 bytes, needs the block counter to reach 255; one byte
    // more must be refused.
    EXPECT_EQ(hkdf_sha256_expand(prk, Bytes{}, 255 * 32)->size(), 255u * 32);
    EXPECT_FALSE(hkdf_sha256_expand(prk, Bytes{}, 255 * 32 + 1).has_value());
    // The requested length is fine here; it is the 16-byte key, shorter than 32, that causes the
    // refusal.
    EXPECT_FALSE(hkdf_sha256_expand(Bytes(16, 1), Bytes{}, 16).has_value());
    // Asking for zero bytes succeeds with an empty value, which is distinct from the refusals
    // above.
    EXPECT_TRUE(hkdf_sha256_expand(prk, Bytes{}, 0)->empty());
}

// SipHash written the plain way from its description: pad the whole message, then compress word by word.
std::uint64_t reference_siphash(std::string_view msg, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    // Captures the four state words by reference, so each call advances the state in place.
    auto sipround = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    std::string padded(msg);
    // Zeros are added until one byte is left in the last word, and the length modulo 256 fills it.
    // An empty message becomes 8 bytes, a 15-byte one needs no zeros and becomes 16, and an 8-byte
    // one also becomes 16.
    while (padded.size() % 8 != 7)
        padded.push_back('\0');
    padded.push_back(static_cast<char>(msg.size() & 0xff));
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t m = 0;
        // Going from the last byte down leaves padded[i] in the lowest position, which is the
        // little-endian reading.
        for (int j = 7; j >= 0; --j)
            m = (m << 8) | static_cast<std::uint8_t>(padded[i + j]);
        v3 ^= m;
        for (int r = 0; r < c; ++r)
            sipround();
        v0 ^= m;
    }
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r)
        sipround();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(Ed25519, Rfc8032VectorAndDamagedInputs) {
    // RFC 8032, section 7.1, test 1 (empty message).
    auto key = hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = hex_decode(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
        "f5f0595b"
        "be24655141438e7a100b");
    ASSERT_TRUE(key && sig);
    std::array<std::uint8_t, 32> pub{};
    // The verifier takes a span of exactly 32 bytes, so the decoded key is copied into an array of
    // that size.
    std::copy(key->begin(), key->end(), pub.begin());
    const std::string good(sig->begin(), sig->end());
    EXPECT_TRUE(ed25519_verify(pub, good, ""));
    EXPECT_FALSE(ed25519_verify(pub, good, "x"));
    // Each check from here on spoils one thing: a single bit of the signature, its length, then a
    // single bit of the key. The untouched inputs passed above, so the rejection is due to that
    // change.
    std::string flipped = good;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(ed25519_verify(pub, flipped, ""));
    EXPECT_FALSE(ed25519_verify(pub, good.substr(0, 63), ""));
    pub[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(pub, good, ""));
}

TEST(SipHash, PaperVectorsForTwoFour) {
    // Key 00..0f, message 00..(n-1), from the SipHash paper's reference vectors.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // Lengths 0 to 3 produce only the final word. Length 15 is one full word plus a 7-byte tail,
    // and 63 is seven full words plus 7 bytes, the fullest a tail can be.
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    std::string msg;
    for (int i = 0; i < 64; ++i)
        msg.push_back(static_cast<char>(i));
    for (const auto& [n, expected] : vectors) {
        const std::string_view m = std::string_view(msg).substr(0, n);
        EXPECT_EQ(siphash24(m, k0, k1), expected) << n;
        // Tying the reference to the published values here is what lets the next test trust it
        // with other round counts.
        EXPECT_EQ(reference_siphash(m, k0, k1, 2, 4), expected) << n;
    }
}

TEST(SipHash, OneThreeMatchesReferenceOnRandomSplits) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 500; ++round) {
        // Every fifth round uses the key (0, 0), which is also what the default arguments give.
        const std::uint64_t k0 = round % 5 == 0 ? 0 : rng(), k1 = round % 5 == 0 ? 0 : rng();
        // Lengths run from 0 to 99. For an empty string the inner loop is skipped, and the checks
        // after it cover a hasher that was never written to.
        std::string data(rng() % 100, '\0');
        for (auto& c : data)
            c = static_cast<char>(rng());
        const std::uint64_t expected = reference_siphash(data, k0, k1, 1, 3);
        ASSERT_EQ(siphash13(data, k0, k1), expected);

        SipHasher13 h(k0, k1);
        std::size_t pos = 0;
        while (pos < data.size()) {
            // Pieces of 0 to 11 bytes leave a word incomplete, complete it exactly or run past it,
            // so the different paths for pending bytes get used.
            const std::size_t n = std::min<std::size_t>(rng() % 12, data.size() - pos);
            h.write(data.data() + pos, n);
            pos += n;
            // finish() leaves the state alone: the prefix so far has its own hash, and writing goes on.
            ASSERT_EQ(h.finish(), reference_siphash(std::string_view(data).substr(0, pos), k0, k1, 1, 3));
        }
        // Asked twice, because finish() must not change the state.
        ASSERT_EQ(h.finish(), expected);
        ASSERT_EQ(h.finish(), expected);
    }
    EXPECT_EQ(SipHasher13().finish(), siphash13(""));
    // Changing k0 alone must change the hash, which shows that the key argument is used.
    EXPECT_NE(siphash13("a"), siphash13("a", 1, 0));
    SipHasher13 h;
    // Three bytes never fill a word, so both writes only add to the pending tail.
    h.write(std::string_view("ab"));
    h.write(std::string_view("c"));
    EXPECT_EQ(h.finish(), siphash13("abc"));
}

}  // namespace
}  // namespace tolm::base
