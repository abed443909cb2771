// The core's own digests and ciphers against the crypto library, on every length around the block edges.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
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

// libsodium declares its buffers never null, even for no bytes, and an empty vector has no buffer.
std::uint8_t* buffer_of(Bytes& b) {
    static std::uint8_t none;
    return b.empty() ? &none : b.data();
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

Bytes unhex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::span<const std::uint8_t, 32> key32(const Bytes& key) {
    return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// Every length from 0 to 1,100 (the first groups and their edges), then every one from `from` to `to`.
std::vector<std::size_t> short_lengths_and(std::size_t from, std::size_t to) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1100; ++n)
        lengths.push_back(n);
    for (std::size_t n = from; n <= to; ++n)
        lengths.push_back(n);
    return lengths;
}

// Both ChaCha methods agree with libsodium's AEAD functions on every length around the eight-block groups
// (the first holds 448 bytes behind the hash key's block, the others 512) and up to a full Shadowsocks chunk:
// sealing in place and apart, opening in place, apart and into a buffer that starts before its input. A
// flipped bit anywhere in the ciphertext or the tag is refused, and what was opened so far is wiped.
TEST(ChachaPoly, MatchesLibsodium) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
    const Bytes key = random_bytes(32), nonce = random_bytes(24), data = random_bytes(0x3fff);
    std::vector<std::size_t> lengths = short_lengths_and(16300, 16383);
    lengths.push_back(4096);
    for (bool extended : {false, true}) {
        const ChachaPoly aead(key32(key), extended);
        for (std::size_t n : lengths) {
            Bytes want(n), want_tag(16), got(n + 3), got_tag(16);
            if (extended)
                crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer_of(want), want_tag.data(), nullptr,
                                                                    data.data(), n, nullptr, 0, nullptr,
                                                                    nonce.data(), key.data());
            else
                crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer_of(want), want_tag.data(), nullptr,
                                                                   data.data(), n, nullptr, 0, nullptr,
                                                                   nonce.data(), key.data());
            // Apart, from and to addresses off the vectors' alignment.
            const std::size_t skew = 1 + n % 3;
            aead.seal(nonce.data(), data.data() + 0, n, got.data() + skew, got_tag.data());
            ASSERT_EQ(hex(std::span(got).subspan(skew, n)), hex(want)) << extended << " " << n;
            ASSERT_EQ(hex(got_tag), hex(want_tag)) << extended << " " << n;
            Bytes in_place(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)), tag(16);
            aead.seal(nonce.data(), in_place.data(), n, in_place.data(), tag.data());
            ASSERT_EQ(hex(in_place), hex(want)) << extended << " " << n;
            ASSERT_EQ(hex(tag), hex(want_tag)) << extended << " " << n;
            ASSERT_TRUE(aead.open(nonce.data(), in_place.data(), n, tag.data(), in_place.data()));
            ASSERT_TRUE(std::equal(in_place.begin(), in_place.end(), data.begin())) << n;
            Bytes opened(n);
            ASSERT_TRUE(aead.open(nonce.data(), got.data() + skew, n, want_tag.data(), opened.data()));
            ASSERT_TRUE(std::equal(opened.begin(), opened.end(), data.begin())) << n;
            // Ciphertext some way into the buffer, opened to its start: a length block's worth, the framing
            // of one to five chunks with or without a salt ahead of them, and around a group.
            for (std::size_t shift : {18, 34, 52, 86, 120, 168, 200, 511, 512, 513}) {
                Bytes shifted(n + shift, 0);
                std::copy(want.begin(), want.end(), shifted.begin() + static_cast<std::ptrdiff_t>(shift));
                ASSERT_TRUE(
                    aead.open(nonce.data(), shifted.data() + shift, n, want_tag.data(), shifted.data()));
                ASSERT_TRUE(std::equal(shifted.begin(), shifted.begin() + static_cast<std::ptrdiff_t>(n),
                                       data.begin()))
                    << n << " " << shift;
            }
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                if (n == 0)
                    break;
                Bytes damaged = want, into(n, 0xAA);
                damaged[at] ^= 0x10;
                EXPECT_FALSE(aead.open(nonce.data(), damaged.data(), n, want_tag.data(), into.data())) << n;
                EXPECT_EQ(into, Bytes(n, 0)) << n;
            }
            Bytes bad_tag = want_tag;
            bad_tag[n % 16] ^= 0x01;
            EXPECT_FALSE(aead.open(nonce.data(), want.data(), n, bad_tag.data(), opened.data())) << n;
        }
    }
}

// The keystream alone against libsodium's from any starting block, on every length around the eight-block
// groups and around a Shadowsocks chunk, in place and apart at every alignment, including counters whose
// low word wraps inside a group.
TEST(ChachaPoly, KeystreamMatchesLibsodium) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
    const Bytes key = random_bytes(32), nonce = random_bytes(12), data = random_bytes(16500);
    const std::vector<std::size_t> lengths = short_lengths_and(16320, 16450);
    for (std::uint32_t counter : {0u, 1u, 0xfffffffcu, 0xffffffffu}) {
        for (std::size_t n : lengths) {
            // Past 2^32 blocks libsodium's IETF function refuses; its original ChaCha20, whose 64-bit
            // counter takes the place of the counter word and the nonce's first, shows the carry.
            Bytes want(n);
            if (std::uint64_t{counter} + (n + 63) / 64 <= std::uint64_t{1} << 32)
                crypto_stream_chacha20_ietf_xor_ic(buffer_of(want), data.data(), n, nonce.data(), counter,
                                                   key.data());
            else
                crypto_stream_chacha20_xor_ic(buffer_of(want), data.data(), n, nonce.data() + 4,
                                              (std::uint64_t{le32(nonce.data())} << 32) | counter,
                                              key.data());
            const std::size_t in_skew = n % 5, out_skew = n % 7;
            Bytes in(n + in_skew), out(n + out_skew);
            std::copy_n(data.begin(), n, in.begin() + static_cast<std::ptrdiff_t>(in_skew));
            chacha20_xor(key32(key), nonce.data(), counter, in.data() + in_skew, n, out.data() + out_skew);
            ASSERT_TRUE(
                std::equal(want.begin(), want.end(), out.begin() + static_cast<std::ptrdiff_t>(out_skew)))
                << counter << " " << n;
            chacha20_xor(key32(key), nonce.data(), counter, in.data() + in_skew, n, in.data() + in_skew);
            ASSERT_TRUE(
                std::equal(want.begin(), want.end(), in.begin() + static_cast<std::ptrdiff_t>(in_skew)))
                << counter << " " << n;
        }
    }
}

// RFC 8439's block function and encryption examples, and the XChaCha20 subkey against libsodium's (and its
// published example).
TEST(ChachaPoly, StandardVectors) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
    Bytes key(32);
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(i);
    {
        const Bytes nonce = unhex("000000090000004a00000000");
        Bytes block(64, 0);
        chacha20_xor(key32(key), nonce.data(), 1, block.data(), block.size(), block.data());
        EXPECT_EQ(hex(block),
                  "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                  "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    }
    {
        const Bytes nonce = unhex("000000000000004a00000000");
        const std::string text =
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
            "sunscreen would be it.";
        Bytes sealed(text.begin(), text.end());
        chacha20_xor(key32(key), nonce.data(), 1, sealed.data(), sealed.size(), sealed.data());
        EXPECT_EQ(hex(sealed),
                  "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                  "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                  "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                  "5af90bbf74a35be6b40b8eedf2785e42874d");
    }
    {
        const Bytes nonce = unhex("000000090000004a0000000031415927");
        std::uint8_t subkey[32];
        hchacha20(key32(key), nonce.data(), subkey);
        EXPECT_EQ(hex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
    }
    for (int round = 0; round < 20; ++round) {
        const Bytes k = random_bytes(32), n = random_bytes(16);
        std::uint8_t want[32], got[32];
        crypto_core_hchacha20(want, n.data(), k.data(), nullptr);
        hchacha20(key32(k), n.data(), got);
        EXPECT_EQ(hex(got), hex(want));
    }
}

// The hash alone against libsodium's Poly1305 on whole blocks: random keys and messages, and all-ones keys
// and messages, which keep every word at its largest through the carries.
TEST(ChachaPoly, Poly1305MatchesLibsodiumAtTheLargestLimbs) {
    ASSERT_GE(sodium_init(), 0);
    // With BMI2's multiplication where the processor has it, and without.
    for (bool bmi2 : {true, false}) {
        use_avx2(bmi2);
        for (const auto& [key, message] : {std::pair{random_bytes(32), random_bytes(16 * 1100)},
                                           std::pair{Bytes(32, 0xff), Bytes(16 * 1100, 0xff)}}) {
            for (std::size_t blocks = 0; blocks <= 1100; blocks += blocks < 40 ? 1 : 97) {
                std::uint8_t want[16], got[16];
                crypto_onetimeauth_poly1305(want, message.data(), 16 * blocks, key.data());
                Poly1305 mac(std::span<const std::uint8_t, 32>(key.data(), 32));
                // In two calls, the first of an odd number of blocks, as the AEAD's padding and lengths
                // follow.
                const std::size_t first = blocks / 2 | 1;
                mac.blocks(message.data(), 16 * std::min(first, blocks));
                mac.blocks(message.data() + 16 * std::min(first, blocks),
                           16 * (blocks - std::min(first, blocks)));
                mac.finish(got);
                EXPECT_EQ(hex(got), hex(want))
                    << blocks << " blocks, key byte " << int(key[0]) << " " << bmi2;
            }
        }
    }
    use_avx2(true);
}

// With r = 1 the hash is the sum of the blocks (each with its 2^128 bit), so three blocks put it just below,
// at and just above 2^130 - 5 and 2^130 before the last reduction, with pads of zero and all ones.
TEST(ChachaPoly, Poly1305ReducesAtThePrimesEdges) {
    ASSERT_GE(sodium_init(), 0);
    for (std::uint8_t pad : {0x00, 0xff}) {
        Bytes key(32, pad);
        std::fill(key.begin(), key.begin() + 16, 0);
        key[0] = 1;
        // Sums of 2^130 - 1 - below, or 2^130 - 1 + above.
        for (int below : {0, 1, 3, 4, 5, 6, 9}) {
            for (int above : {0, 1, 4, 5, 6}) {
                if (below != 0 && above != 0)
                    continue;
                Bytes message(48, 0);
                std::fill(message.begin(), message.begin() + 16, 0xff);
                message[0] = static_cast<std::uint8_t>(0xff - below);
                message[16] = static_cast<std::uint8_t>(above);
                std::uint8_t want[16], got[16];
                crypto_onetimeauth_poly1305(want, message.data(), message.size(), key.data());
                Poly1305 mac(std::span<const std::uint8_t, 32>(key.data(), 32));
                mac.blocks(message.data(), message.size());
                mac.finish(got);
                EXPECT_EQ(hex(got), hex(want))
                    << "below " << below << " above " << above << " pad " << int(pad);
            }
        }
    }
}

// The empty message with no buffer at all, as a caller with nothing to send may give it, in every cipher and
// digest: the same tag as the libraries' and, with a damaged tag, a refusal that writes nothing.
TEST(EmptyInput, EveryCipherTakesNoBytesAndNoBuffer) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes key = random_bytes(32), nonce = random_bytes(24);
    Bytes nothing;
    std::uint8_t tag[16];
    if (aes_instructions()) {
        const AesGcm gcm(key);
        gcm.seal(nonce.data(), nullptr, 0, nullptr, tag);
        EXPECT_EQ(hex(tag),
                  hex(library_seal(key, Bytes(nonce.begin(), nonce.begin() + AesGcm::kNonceLen), nothing)));
        EXPECT_TRUE(gcm.open(nonce.data(), nullptr, 0, tag, nullptr));
        tag[3] ^= 1;
        EXPECT_FALSE(gcm.open(nonce.data(), nullptr, 0, tag, nullptr));

        // An empty piece in the middle of a stream leaves the stream where it was.
        const std::span<const std::uint8_t, 16> iv(nonce.data(), 16);
        AesCtr whole(key, iv), split(key, iv);
        Bytes a(40, 7), b(40, 7);
        whole.apply(a.data(), a.size(), a.data());
        split.apply(nullptr, 0, nullptr);
        split.apply(b.data(), 17, b.data());
        split.apply(nullptr, 0, nullptr);
        split.apply(b.data() + 17, b.size() - 17, b.data() + 17);
        EXPECT_EQ(a, b);
    }
    if (avx2()) {
        for (bool extended : {false, true}) {
            const ChachaPoly aead(key32(key), extended);
            std::uint8_t want[16];
            if (extended)
                crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer_of(nothing), want, nullptr,
                                                                    buffer_of(nothing), 0, nullptr, 0,
                                                                    nullptr, nonce.data(), key.data());
            else
                crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer_of(nothing), want, nullptr,
                                                                   buffer_of(nothing), 0, nullptr, 0, nullptr,
                                                                   nonce.data(), key.data());
            aead.seal(nonce.data(), nullptr, 0, nullptr, tag);
            EXPECT_EQ(hex(tag), hex(want)) << extended;
            EXPECT_TRUE(aead.open(nonce.data(), nullptr, 0, tag, nullptr)) << extended;
            tag[5] ^= 1;
            EXPECT_FALSE(aead.open(nonce.data(), nullptr, 0, tag, nullptr)) << extended;
        }
        chacha20_xor(key32(key), nonce.data(), 0, nullptr, 0, nullptr);
    }
    std::uint8_t want[16];
    crypto_onetimeauth_poly1305(want, buffer_of(nothing), 0, key.data());
    Poly1305 mac(key32(key));
    mac.blocks(nullptr, 0);
    mac.finish(tag);
    EXPECT_EQ(hex(tag), hex(want));
    Sha1 sha;
    sha.update({});
    EXPECT_EQ(hex(sha.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace tolm::proxycore::crypto
