// The core's own digests and ciphers against the crypto library, on every length around the block edges.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/crypto/chacha_poly.hpp"
#include "platform/proxy-core/crypto/classic_digests.hpp"

namespace tolm::proxycore::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto x : b)
        s += fmt::format("{:02x}", x);
    return s;
}

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The key derivations' digests agree with the crypto library's on every length around the block edges and
// on the standard test vectors, however the input is split.
TEST(ClassicDigests, MatchTheCryptoLibrary) {
    auto reference = [&](const EVP_MD* md, std::span<const std::uint8_t> data) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
        return hex(std::span(out.data(), len));
    };
    const std::string abc = "abc";
    const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()),
                                                  abc.size());
    EXPECT_EQ(hex(md5({})), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5(abc_bytes)), "900150983cd24fb0d6963f7d28e17f72");
    Sha1 empty, three;
    EXPECT_EQ(hex(empty.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    three.update(abc_bytes);
    EXPECT_EQ(hex(three.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");

    const Bytes data = random_bytes(300);
    // With the processor's SHA instructions where it has them, and with the portable code.
    for (bool cpu : {true, false}) {
        Sha1::use_cpu_instructions(cpu);
        for (std::size_t n = 0; n <= data.size(); ++n) {
            std::span<const std::uint8_t> part(data.data(), n);
            ASSERT_EQ(hex(md5(part)), reference(EVP_md5(), part)) << n;
            for (std::size_t split : {std::size_t{0}, n / 3, std::size_t{64} < n ? std::size_t{64} : n}) {
                Sha1 h;
                h.update(part.subspan(0, split));
                Sha1 copy = h;  // a prefix hashed once leads another message
                h.update(part.subspan(split));
                copy.update(part.subspan(split));
                const std::string want = reference(EVP_sha1(), part);
                ASSERT_EQ(hex(h.finish()), want) << n << " split at " << split << (cpu ? "" : ", portable");
                ASSERT_EQ(hex(copy.finish()), want)
                    << n << " split at " << split << (cpu ? "" : ", portable");
            }
        }
    }
    Sha1::use_cpu_instructions(true);
}

const EVP_CIPHER* library_gcm(std::size_t key_len) {
    return key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

const EVP_CIPHER* library_ctr(std::size_t key_len) {
    return key_len == 16 ? EVP_aes_128_ctr() : key_len == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
}

// The crypto library's sealing: the ciphertext followed by the tag.
Bytes library_seal(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + AesGcm::kTagLen);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, library_gcm(key.size()), nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AesGcm::kTagLen, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class AesInstructions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!aes_instructions())
            GTEST_SKIP() << "this processor has no AES instructions";
    }
};

// Every length from nothing to past two of the eight-block strides, the longest Shadowsocks payload, and
// each key length: the same ciphertext and tag as the library's, in place and between buffers; opening gives
// the plaintext back and refuses a changed byte anywhere, leaving zeros.
TEST_F(AesInstructions, GcmMatchesTheCryptoLibrary) {
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(key_len);
        const AesGcm gcm(key);
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 300; ++n)
            lengths.push_back(n);
        lengths.push_back(0x3fff);
        for (std::size_t n : lengths) {
            const Bytes nonce = random_bytes(AesGcm::kNonceLen);
            const Bytes plain = random_bytes(n);
            const Bytes want = library_seal(key, nonce, plain);
            Bytes sealed(n + AesGcm::kTagLen);
            gcm.seal(nonce.data(), plain.data(), n, sealed.data(), sealed.data() + n);
            ASSERT_EQ(hex(sealed), hex(want)) << key_len << "-byte key, " << n << " bytes";
            Bytes in_place(plain);
            in_place.resize(n + AesGcm::kTagLen);
            gcm.seal(nonce.data(), in_place.data(), n, in_place.data(), in_place.data() + n);
            ASSERT_EQ(in_place, want) << key_len << "-byte key, in place, " << n << " bytes";

            Bytes opened(n);
            ASSERT_TRUE(gcm.open(nonce.data(), want.data(), n, want.data() + n, opened.data())) << n;
            ASSERT_EQ(opened, plain) << n;
            ASSERT_TRUE(gcm.open(nonce.data(), in_place.data(), n, in_place.data() + n, in_place.data()));
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin())) << n;
            if (n > 260 && n < 0x3fff)
                continue;  // the changed bytes below cover the shorter lengths well enough
            for (std::size_t at : {std::size_t{0}, n / 2, n + AesGcm::kTagLen - 1}) {
                Bytes bad = want;
                bad[at] ^= 0x80;
                Bytes out(n, 0xaa);
                ASSERT_FALSE(gcm.open(nonce.data(), bad.data(), n, bad.data() + n, out.data()))
                    << n << " " << at;
                ASSERT_EQ(out, Bytes(n, 0)) << n;
            }
        }
    }
}

// The same keystream as the library's however the stream is cut, from a random counter and from counters
// about to carry into the upper half and to wrap around.
TEST_F(AesInstructions, CtrMatchesTheCryptoLibraryAcrossAnySplit) {
    Bytes near_carry(16, 0x11), near_wrap(16, 0xff);
    std::fill(near_carry.begin() + 8, near_carry.end(), 0xff);
    near_carry[15] = 0xfd;
    near_wrap[15] = 0xfe;
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const Bytes key = random_bytes(key_len);
        for (const Bytes& iv : {random_bytes(16), near_carry, near_wrap}) {
            const Bytes plain = random_bytes(700);
            Bytes want(plain.size());
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int n = 0;
            EVP_EncryptInit_ex(ctx, library_ctr(key_len), nullptr, key.data(), iv.data());
            EVP_EncryptUpdate(ctx, want.data(), &n, plain.data(), static_cast<int>(plain.size()));
            EVP_CIPHER_CTX_free(ctx);
            for (std::size_t piece : {1u, 5u, 15u, 16u, 17u, 100u, 127u, 128u, 129u, 300u, 700u}) {
                AesCtr ctr(key, std::span<const std::uint8_t, 16>(iv.data(), 16));
                Bytes got(plain);
                bool in_place = true;  // every other piece between two buffers
                for (std::size_t off = 0; off < got.size(); off += piece, in_place = !in_place) {
                    const std::size_t len = std::min(piece, got.size() - off);
                    if (in_place) {
                        ctr.apply(got.data() + off, len, got.data() + off);
                    } else {
                        Bytes copy(got.begin() + static_cast<std::ptrdiff_t>(off),
                                   got.begin() + static_cast<std::ptrdiff_t>(off + len));
                        ctr.apply(copy.data(), len, got.data() + off);
                    }
                }
                ASSERT_EQ(hex(got), hex(want))
                    << key_len << "-byte key, iv " << hex(iv) << ", pieces of " << piece;
            }
        }
    }
}

TEST_F(AesInstructions, RefusesKeysOfOtherLengths) {
    for (std::size_t len : {0u, 15u, 20u, 33u})
        EXPECT_THROW(AesKey(Bytes(len, 1)), std::invalid_argument) << len;
}

// The AVX2 Poly1305 behind both ChaCha methods agrees with libsodium's AEAD functions on every length around
// its 64-byte groups and up to a full Shadowsocks chunk, sealing in place and apart, and refuses any flipped
// bit of the ciphertext or the tag.
TEST(ChachaPoly, MatchesLibsodium) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
    const Bytes key = random_bytes(32), nonce = random_bytes(24), data = random_bytes(0x3fff);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (std::size_t n : {1023u, 1024u, 1025u, 4096u, 16382u, 16383u})
        lengths.push_back(n);
    for (bool extended : {false, true}) {
        const ChachaPoly aead(std::span<const std::uint8_t, 32>(key.data(), 32), extended);
        for (std::size_t n : lengths) {
            Bytes want(n), want_tag(16), got(n), got_tag(16);
            if (extended)
                crypto_aead_xchacha20poly1305_ietf_encrypt_detached(want.data(), want_tag.data(), nullptr,
                                                                    data.data(), n, nullptr, 0, nullptr,
                                                                    nonce.data(), key.data());
            else
                crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want_tag.data(), nullptr,
                                                                   data.data(), n, nullptr, 0, nullptr,
                                                                   nonce.data(), key.data());
            aead.seal(nonce.data(), data.data(), n, got.data(), got_tag.data());
            ASSERT_EQ(hex(got), hex(want)) << extended << " " << n;
            ASSERT_EQ(hex(got_tag), hex(want_tag)) << extended << " " << n;
            Bytes in_place(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)), tag(16);
            aead.seal(nonce.data(), in_place.data(), n, in_place.data(), tag.data());
            ASSERT_EQ(hex(in_place), hex(want)) << extended << " " << n;
            ASSERT_TRUE(aead.open(nonce.data(), in_place.data(), n, tag.data(), in_place.data()));
            ASSERT_TRUE(std::equal(in_place.begin(), in_place.end(), data.begin())) << n;
            if (n > 0) {
                Bytes opened(n, 0xAA), damaged = want;
                damaged[n / 2] ^= 0x10;
                EXPECT_FALSE(aead.open(nonce.data(), damaged.data(), n, want_tag.data(), opened.data())) << n;
                EXPECT_EQ(opened, Bytes(n, 0xAA)) << n;
            }
            Bytes bad_tag = want_tag;
            bad_tag[15] ^= 0x01;
            EXPECT_FALSE(aead.open(nonce.data(), want.data(), n, bad_tag.data(), got.data())) << n;
        }
    }
}

// The hash alone against libsodium's Poly1305 on whole blocks: random keys and messages, and all-ones keys
// and messages, which keep every limb at its largest through the carries of the vector loop.
TEST(ChachaPoly, Poly1305MatchesLibsodiumAtTheLargestLimbs) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
    for (const auto& [key, message] : {std::pair{random_bytes(32), random_bytes(16 * 1100)},
                                       std::pair{Bytes(32, 0xff), Bytes(16 * 1100, 0xff)}}) {
        for (std::size_t blocks = 0; blocks <= 1100; blocks += blocks < 40 ? 1 : 97) {
            std::uint8_t want[16], got[16];
            crypto_onetimeauth_poly1305(want, message.data(), 16 * blocks, key.data());
            Poly1305 mac(std::span<const std::uint8_t, 32>(key.data(), 32));
            // In two calls, the first of an odd number of blocks, as the AEAD's padding and lengths follow.
            const std::size_t first = blocks / 2 | 1;
            mac.blocks(message.data(), 16 * std::min(first, blocks));
            mac.blocks(message.data() + 16 * std::min(first, blocks),
                       16 * (blocks - std::min(first, blocks)));
            mac.finish(got);
            ASSERT_EQ(hex(got), hex(want)) << blocks << " blocks, key byte " << int(key[0]);
        }
    }
}

}  // namespace
}  // namespace tolm::proxycore::crypto
