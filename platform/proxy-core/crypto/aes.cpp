#include "platform/proxy-core/crypto/aes.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

// Every function that uses the instructions carries the attribute: the rest of the program is built for a
// processor that may lack them.
#define TOLM_AES_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

namespace tolm::proxycore::crypto {
namespace {
namespace aesni {

std::atomic<bool> allowed{true};

bool processor_has_them() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const unsigned needed = bit_AES | bit_PCLMUL | bit_SSSE3 | bit_SSE4_1;
    return (c & needed) == needed;
}

TOLM_AES_TARGET inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

TOLM_AES_TARGET inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// FIPS-197's SubWord through the key-generation assist, which works in constant time (a table would not).
TOLM_AES_TARGET std::uint32_t sub_word(std::uint32_t w) {
    const __m128i in = _mm_set_epi32(0, 0, static_cast<int>(w), 0);  // the assist reads words 1 and 3
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(in, 0)));
}

// The key schedule of FIPS-197 section 5.2 for all three key lengths; words are little-endian, so that the
// round keys lie in memory byte for byte as the instructions read them. Returns the number of rounds.
TOLM_AES_TARGET int expand_key(std::span<const std::uint8_t> key, std::uint8_t* out) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("AES key of " + std::to_string(key.size()) + " bytes");
    const std::size_t words = key.size() / 4;
    const int rounds = static_cast<int>(words) + 6;
    std::uint32_t w[60];
    memcpy(w, key.data(), key.size());
    std::uint32_t rcon = 1;
    for (std::size_t i = words; i < 4 * static_cast<std::size_t>(rounds + 1); ++i) {
        std::uint32_t t = w[i - 1];
        if (i % words == 0) {
            t = sub_word(t);
            t = ((t >> 8) | (t << 24)) ^ rcon;  // RotWord, after SubWord: the two commute
            rcon = (rcon << 1) ^ ((rcon & 0x80) != 0 ? 0x11b : 0);
        } else if (words > 6 && i % words == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - words] ^ t;
    }
    memcpy(out, w, 16 * static_cast<std::size_t>(rounds + 1));
    explicit_bzero(w, sizeof w);
    return rounds;
}

// N blocks side by side: the rounds of one block wait on each other, those of different blocks do not. The
// loops over the blocks are unrolled on purpose: left as loops, g++ keeps the blocks in memory from round to
// round, at a fifth of the speed.
template <int N>
TOLM_AES_TARGET inline void encrypt(const AesKey& key, __m128i* b) {
    const auto* rk = reinterpret_cast<const __m128i*>(key.round_keys());
    __m128i k = _mm_load_si128(rk);
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i)
        b[i] = _mm_xor_si128(b[i], k);
    for (int r = 1; r < key.rounds(); ++r) {
        k = _mm_load_si128(rk + r);
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i)
            b[i] = _mm_aesenc_si128(b[i], k);
    }
    k = _mm_load_si128(rk + key.rounds());
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i)
        b[i] = _mm_aesenclast_si128(b[i], k);
}

// 1 to 9 blocks.
TOLM_AES_TARGET void encrypt_some(const AesKey& key, __m128i* b, int n) {
    switch (n) {
        case 1:
            return encrypt<1>(key, b);
        case 2:
            return encrypt<2>(key, b);
        case 3:
            return encrypt<3>(key, b);
        case 4:
            return encrypt<4>(key, b);
        case 5:
            return encrypt<5>(key, b);
        case 6:
            return encrypt<6>(key, b);
        case 7:
            return encrypt<7>(key, b);
        case 8:
            return encrypt<8>(key, b);
        default:
            return encrypt<9>(key, b);
    }
}

// --- GHASH. Blocks are byte-reversed on the way in, so that a block's first bit is the top bit of the
// register; a field product is then the carry-less product shifted left by one and reduced by the
// polynomial x^128 + x^7 + x^2 + x + 1 read backwards. Both steps are linear: the products of several
// blocks are added up first and shifted and reduced once.

TOLM_AES_TARGET inline __m128i byte_reverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// A 256-bit carry-less product, its middle words not yet folded in.
struct Product {
    __m128i low, middle, high;
};

TOLM_AES_TARGET inline Product zero_product() {
    return {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
}

TOLM_AES_TARGET inline void multiply_add(Product& p, __m128i a, __m128i b) {
    p.low = _mm_xor_si128(p.low, _mm_clmulepi64_si128(a, b, 0x00));
    p.high = _mm_xor_si128(p.high, _mm_clmulepi64_si128(a, b, 0x11));
    p.middle = _mm_xor_si128(
        p.middle, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

TOLM_AES_TARGET inline __m128i reduce(const Product& p) {
    __m128i low = _mm_xor_si128(p.low, _mm_slli_si128(p.middle, 8));
    __m128i high = _mm_xor_si128(p.high, _mm_srli_si128(p.middle, 8));
    // The whole 256 bits one place to the left.
    const __m128i low_carry = _mm_srli_epi32(low, 31);
    const __m128i high_carry = _mm_srli_epi32(high, 31);
    low = _mm_or_si128(_mm_slli_epi32(low, 1), _mm_slli_si128(low_carry, 4));
    high = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(high, 1), _mm_slli_si128(high_carry, 4)),
                        _mm_srli_si128(low_carry, 12));
    // The low half folded into the high one, in two steps.
    __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)),
                                 _mm_slli_epi32(low, 25));
    const __m128i fold_rest = _mm_srli_si128(fold, 4);
    low = _mm_xor_si128(low, _mm_slli_si128(fold, 12));
    fold = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)),
                         _mm_xor_si128(_mm_srli_epi32(low, 7), fold_rest));
    return _mm_xor_si128(high, _mm_xor_si128(low, fold));
}

TOLM_AES_TARGET inline __m128i multiply(__m128i a, __m128i b) {
    Product p = zero_product();
    multiply_add(p, a, b);
    return reduce(p);
}

// The hash so far (`y`) taken over n blocks (1 to 8, byte-reversed): (y + b0) H^n + b1 H^(n-1) ... + b(n-1)
// H.
TOLM_AES_TARGET inline __m128i hash_blocks(__m128i y, const __m128i* blocks, int n, const __m128i* powers) {
    Product p = zero_product();
    multiply_add(p, _mm_xor_si128(y, blocks[0]), _mm_load_si128(powers + n - 1));
#pragma GCC unroll 9
    for (int i = 1; i < n; ++i)
        multiply_add(p, blocks[i], _mm_load_si128(powers + n - 1 - i));
    return reduce(p);
}

TOLM_AES_TARGET inline __m128i counter_block(__m128i j0, std::uint32_t counter) {
    return _mm_insert_epi32(j0, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// The keystream applied to `len` bytes and the hash taken over the ciphertext (the output when sealing,
// the input when opening, read before it is overwritten in place). Returns the tag.
template <bool kSeal>
TOLM_AES_TARGET __m128i gcm(const AesKey& key, const std::uint8_t* powers_bytes, const std::uint8_t* nonce,
                            const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    const auto* powers = reinterpret_cast<const __m128i*>(powers_bytes);
    alignas(16) std::uint8_t j0_bytes[16] = {};
    memcpy(j0_bytes, nonce, AesGcm::kNonceLen);
    j0_bytes[15] = 1;
    const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0_bytes));
    std::uint32_t counter = 2;
    __m128i y = _mm_setzero_si128();
    std::size_t off = 0;
    for (; len - off >= 128; off += 128, counter += 8) {
        __m128i b[8], c[8];
#pragma GCC unroll 9
        for (int i = 0; i < 8; ++i)
            b[i] = counter_block(j0, counter + static_cast<std::uint32_t>(i));
        encrypt<8>(key, b);
#pragma GCC unroll 9
        for (int i = 0; i < 8; ++i) {
            const __m128i x = load(in + off + 16 * static_cast<std::size_t>(i));
            const __m128i o = _mm_xor_si128(x, b[i]);
            store(out + off + 16 * static_cast<std::size_t>(i), o);
            c[i] = byte_reverse(kSeal ? o : x);
        }
        y = hash_blocks(y, c, 8, powers);
    }
    // The last blocks (the final one perhaps partial) together with the tag's block J0, in slot 0.
    const std::size_t rest = len - off;
    const int n = static_cast<int>((rest + 15) / 16);
    __m128i b[9], c[8];
    b[0] = j0;
#pragma GCC unroll 9
    for (int i = 0; i < n; ++i)
        b[1 + i] = counter_block(j0, counter + static_cast<std::uint32_t>(i));
    encrypt_some(key, b, n + 1);
#pragma GCC unroll 9
    for (int i = 0; i < n; ++i) {
        const std::size_t at = off + 16 * static_cast<std::size_t>(i);
        const std::size_t part = std::min<std::size_t>(16, len - at);
        if (part == 16) {
            const __m128i x = load(in + at);
            const __m128i o = _mm_xor_si128(x, b[1 + i]);
            store(out + at, o);
            c[i] = byte_reverse(kSeal ? o : x);
            continue;
        }
        alignas(16) std::uint8_t block[16] = {};
        memcpy(block, in + at, part);
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_xor_si128(x, b[1 + i]));
        memcpy(out + at, block, part);
        if (kSeal) {
            memset(block + part, 0, 16 - part);  // the hash takes the ciphertext padded with zeros
            c[i] = byte_reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
        } else {
            c[i] = byte_reverse(x);
        }
        explicit_bzero(block, sizeof block);
    }
    if (n > 0)
        y = hash_blocks(y, c, n, powers);
    // The lengths' block (no associated data): after the byte reversal the ciphertext's length in bits is
    // the low 64 bits.
    y = multiply(_mm_xor_si128(y, _mm_set_epi64x(0, static_cast<long long>(len * 8))),
                 _mm_load_si128(powers));
    return _mm_xor_si128(byte_reverse(y), b[0]);
}

}  // namespace aesni
}  // namespace

bool aes_instructions() {
    static const bool present = aesni::processor_has_them();
    return present && aesni::allowed.load(std::memory_order_relaxed);
}

void use_aes_instructions(bool allowed) {
    aesni::allowed.store(allowed, std::memory_order_relaxed);
}

AesKey::AesKey(std::span<const std::uint8_t> key) : rounds_(aesni::expand_key(key, round_keys_)) {}

AesKey::~AesKey() {
    explicit_bzero(round_keys_, sizeof round_keys_);
}

TOLM_AES_TARGET AesGcm::AesGcm(std::span<const std::uint8_t> key) : key_(key) {
    __m128i h = _mm_setzero_si128();
    aesni::encrypt<1>(key_, &h);
    h = aesni::byte_reverse(h);
    auto* powers = reinterpret_cast<__m128i*>(hash_powers_);
    __m128i power = h;
#pragma GCC unroll 9
    for (int i = 0; i < 8; ++i) {
        _mm_store_si128(powers + i, power);
        power = aesni::multiply(power, h);
    }
}

AesGcm::~AesGcm() {
    explicit_bzero(hash_powers_, sizeof hash_powers_);
}

TOLM_AES_TARGET void AesGcm::seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                                  std::uint8_t* out, std::uint8_t* tag) const {
    aesni::store(tag, aesni::gcm<true>(key_, hash_powers_, nonce, in, len, out));
}

TOLM_AES_TARGET bool AesGcm::open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                                  const std::uint8_t* tag, std::uint8_t* out) const {
    const __m128i want = aesni::gcm<false>(key_, hash_powers_, nonce, in, len, out);
    const __m128i diff = _mm_xor_si128(want, aesni::load(tag));
    if (_mm_testz_si128(diff, diff) != 0)
        return true;
    if (len > 0)  // an empty message may come with no buffer at all, and memset takes none
        memset(out, 0, len);
    return false;
}

AesCtr::AesCtr(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv)
    : AesCtr(std::make_shared<const AesKey>(key), iv) {}

AesCtr::AesCtr(std::shared_ptr<const AesKey> key, std::span<const std::uint8_t, 16> iv)
    : key_(std::move(key)) {
#pragma GCC unroll 9
    for (int i = 0; i < 8; ++i) {
        counter_high_ = counter_high_ << 8 | iv[static_cast<std::size_t>(i)];
        counter_low_ = counter_low_ << 8 | iv[static_cast<std::size_t>(8 + i)];
    }
}

AesCtr::~AesCtr() {
    explicit_bzero(spare_, sizeof spare_);
    explicit_bzero(&counter_high_, sizeof counter_high_);
    explicit_bzero(&counter_low_, sizeof counter_low_);
}

TOLM_AES_TARGET void AesCtr::apply(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    for (; spare_used_ < 16 && len > 0; --len)
        *out++ = *in++ ^ spare_[spare_used_++];
    // The counter of block i from here, as the 16 big-endian bytes the cipher takes.
    auto block = [this](std::uint64_t i) {
        const std::uint64_t low = counter_low_ + i;
        const std::uint64_t high = counter_high_ + (low < counter_low_ ? 1 : 0);
        return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                              static_cast<long long>(__builtin_bswap64(high)));
    };
    auto advance = [this](std::uint64_t n) {
        const std::uint64_t low = counter_low_ + n;
        counter_high_ += low < counter_low_ ? 1 : 0;
        counter_low_ = low;
    };
    for (; len >= 128; len -= 128, in += 128, out += 128) {
        __m128i b[8];
#pragma GCC unroll 9
        for (int i = 0; i < 8; ++i)
            b[i] = block(static_cast<std::uint64_t>(i));
        aesni::encrypt<8>(*key_, b);
#pragma GCC unroll 9
        for (int i = 0; i < 8; ++i) {
            const std::size_t at = 16 * static_cast<std::size_t>(i);
            aesni::store(out + at, _mm_xor_si128(aesni::load(in + at), b[i]));
        }
        advance(8);
    }
    if (len == 0)
        return;
    const int n = static_cast<int>((len + 15) / 16);
    __m128i b[8];
#pragma GCC unroll 9
    for (int i = 0; i < n; ++i)
        b[i] = block(static_cast<std::uint64_t>(i));
    aesni::encrypt_some(*key_, b, n);
    advance(static_cast<std::uint64_t>(n));
#pragma GCC unroll 9
    for (int i = 0; i < n; ++i, len -= 16, in += 16, out += 16) {
        if (len >= 16) {
            aesni::store(out, _mm_xor_si128(aesni::load(in), b[i]));
            continue;
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(spare_), b[i]);
        for (spare_used_ = 0; spare_used_ < len; ++spare_used_)
            out[spare_used_] = in[spare_used_] ^ spare_[spare_used_];
        break;
    }
}

}  // namespace tolm::proxycore::crypto
