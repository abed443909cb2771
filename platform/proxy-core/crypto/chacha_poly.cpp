#include "platform/proxy-core/crypto/chacha_poly.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sodium.h>
#include <string.h>

#include <atomic>

#define TOLM_AVX2_TARGET __attribute__((target("avx2")))

namespace tolm::proxycore::crypto {
namespace {

std::atomic<bool> allowed{true};

constexpr std::uint32_t kMask26 = 0x3ffffff;

std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    memcpy(p, &v, 4);
}

// h = h * r mod 2^130 - 5, all in 26-bit limbs; h's limbs may come a little over 26 bits.
void multiply(std::uint32_t h[5], const std::uint32_t r[5]) {
    const std::uint64_t s1 = r[1] * 5ULL, s2 = r[2] * 5ULL, s3 = r[3] * 5ULL, s4 = r[4] * 5ULL;
    const std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    std::uint64_t d0 = h0 * r[0] + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    std::uint64_t d1 = h0 * r[1] + h1 * r[0] + h2 * s4 + h3 * s3 + h4 * s2;
    std::uint64_t d2 = h0 * r[2] + h1 * r[1] + h2 * r[0] + h3 * s4 + h4 * s3;
    std::uint64_t d3 = h0 * r[3] + h1 * r[2] + h2 * r[1] + h3 * r[0] + h4 * s4;
    std::uint64_t d4 = h0 * r[4] + h1 * r[3] + h2 * r[2] + h3 * r[1] + h4 * r[0];
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    std::uint64_t h0n = (d0 & kMask26) + (d4 >> 26) * 5;
    h[0] = static_cast<std::uint32_t>(h0n & kMask26);
    h[1] = static_cast<std::uint32_t>((d1 & kMask26) + (h0n >> 26));
    h[2] = static_cast<std::uint32_t>(d2 & kMask26);
    h[3] = static_cast<std::uint32_t>(d3 & kMask26);
    h[4] = static_cast<std::uint32_t>(d4 & kMask26);
}

void add_block(std::uint32_t h[5], const std::uint8_t* m) {
    h[0] += le32(m) & kMask26;
    h[1] += (le32(m + 3) >> 2) & kMask26;
    h[2] += (le32(m + 6) >> 4) & kMask26;
    h[3] += (le32(m + 9) >> 6) & kMask26;
    h[4] += (le32(m + 12) >> 8) | (1U << 24);
}

TOLM_AVX2_TARGET inline __m256i limbs_of(const std::uint32_t (&p)[4][5], int limb, const int order[4]) {
    return _mm256_set_epi64x(p[order[3]][limb], p[order[2]][limb], p[order[1]][limb], p[order[0]][limb]);
}

// The blocks of `in` (a multiple of four) hashed into h four at a time: lane k of the vector takes every
// fourth block, multiplied by r^4 at each step and by the power that brings it level with the last block at
// the end. The loads leave the blocks of a 64-byte group in the lanes as 0, 2, 1, 3.
TOLM_AVX2_TARGET void blocks4(std::uint32_t h[5], const std::uint32_t (&powers)[4][5], const std::uint8_t* in,
                              std::size_t groups) {
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    const __m256i hibit = _mm256_set1_epi64x(1 << 24);
    const __m256i five = _mm256_set1_epi64x(5);
    // powers[i] is r^(i+1). Each step multiplies every lane by r^4; the last one lane by lane by r^4, r^2,
    // r^3, r^1 (blocks 0, 2, 1, 3 of the group).
    const int step[4] = {3, 3, 3, 3};
    const int last[4] = {3, 1, 2, 0};
    __m256i r[5], s[5], rl[5], sl[5];
    for (int i = 0; i < 5; ++i) {
        r[i] = limbs_of(powers, i, step);
        s[i] = _mm256_mul_epu32(r[i], five);
        rl[i] = limbs_of(powers, i, last);
        sl[i] = _mm256_mul_epu32(rl[i], five);
    }
    __m256i a0 = _mm256_set_epi64x(0, 0, 0, h[0]), a1 = _mm256_set_epi64x(0, 0, 0, h[1]),
            a2 = _mm256_set_epi64x(0, 0, 0, h[2]), a3 = _mm256_set_epi64x(0, 0, 0, h[3]),
            a4 = _mm256_set_epi64x(0, 0, 0, h[4]);
    for (std::size_t g = 0; g < groups; ++g, in += 64) {
        const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
        const __m256i lo = _mm256_unpacklo_epi64(t0, t1);
        const __m256i hi = _mm256_unpackhi_epi64(t0, t1);
        a0 = _mm256_add_epi64(a0, _mm256_and_si256(lo, mask));
        a1 = _mm256_add_epi64(a1, _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
        a2 = _mm256_add_epi64(
            a2,
            _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
        a3 = _mm256_add_epi64(a3, _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
        a4 = _mm256_add_epi64(a4, _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit));
        const bool final = g + 1 == groups;
        const __m256i* m = final ? rl : r;
        const __m256i* f = final ? sl : s;
        __m256i d0 = _mm256_mul_epu32(a0, m[0]);
        d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(a1, f[4]));
        d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(a2, f[3]));
        d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(a3, f[2]));
        d0 = _mm256_add_epi64(d0, _mm256_mul_epu32(a4, f[1]));
        __m256i d1 = _mm256_mul_epu32(a0, m[1]);
        d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(a1, m[0]));
        d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(a2, f[4]));
        d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(a3, f[3]));
        d1 = _mm256_add_epi64(d1, _mm256_mul_epu32(a4, f[2]));
        __m256i d2 = _mm256_mul_epu32(a0, m[2]);
        d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(a1, m[1]));
        d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(a2, m[0]));
        d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(a3, f[4]));
        d2 = _mm256_add_epi64(d2, _mm256_mul_epu32(a4, f[3]));
        __m256i d3 = _mm256_mul_epu32(a0, m[3]);
        d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(a1, m[2]));
        d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(a2, m[1]));
        d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(a3, m[0]));
        d3 = _mm256_add_epi64(d3, _mm256_mul_epu32(a4, f[4]));
        __m256i d4 = _mm256_mul_epu32(a0, m[4]);
        d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(a1, m[3]));
        d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(a2, m[2]));
        d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(a3, m[1]));
        d4 = _mm256_add_epi64(d4, _mm256_mul_epu32(a4, m[0]));
        // Carried two limbs at a time, far enough that every limb stays under 2^27 for the next
        // multiplication: four steps instead of a chain of six. The top limb's carry comes back times five.
        __m256i c = _mm256_srli_epi64(d3, 26), e = _mm256_srli_epi64(d0, 26);
        d3 = _mm256_and_si256(d3, mask);
        d0 = _mm256_and_si256(d0, mask);
        d4 = _mm256_add_epi64(d4, c);
        d1 = _mm256_add_epi64(d1, e);
        c = _mm256_srli_epi64(d4, 26);
        e = _mm256_srli_epi64(d1, 26);
        d4 = _mm256_and_si256(d4, mask);
        d1 = _mm256_and_si256(d1, mask);
        d0 = _mm256_add_epi64(d0, _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
        d2 = _mm256_add_epi64(d2, e);
        c = _mm256_srli_epi64(d2, 26);
        e = _mm256_srli_epi64(d0, 26);
        d2 = _mm256_and_si256(d2, mask);
        d0 = _mm256_and_si256(d0, mask);
        d3 = _mm256_add_epi64(d3, c);
        d1 = _mm256_add_epi64(d1, e);
        c = _mm256_srli_epi64(d3, 26);
        d3 = _mm256_and_si256(d3, mask);
        d4 = _mm256_add_epi64(d4, c);
        a0 = d0;
        a1 = d1;
        a2 = d2;
        a3 = d3;
        a4 = d4;
    }
    // The four lanes summed; each limb stays far below 2^32.
    alignas(32) std::uint64_t lane[5][4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane[0]), a0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane[1]), a1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane[2]), a2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane[3]), a3);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane[4]), a4);
    std::uint64_t t[5];
    for (int i = 0; i < 5; ++i)
        t[i] = lane[i][0] + lane[i][1] + lane[i][2] + lane[i][3];
    t[1] += t[0] >> 26;
    t[2] += t[1] >> 26;
    t[3] += t[2] >> 26;
    t[4] += t[3] >> 26;
    std::uint64_t h0 = (t[0] & kMask26) + (t[4] >> 26) * 5;
    h[0] = static_cast<std::uint32_t>(h0 & kMask26);
    h[1] = static_cast<std::uint32_t>((t[1] & kMask26) + (h0 >> 26));
    h[2] = static_cast<std::uint32_t>(t[2] & kMask26);
    h[3] = static_cast<std::uint32_t>(t[3] & kMask26);
    h[4] = static_cast<std::uint32_t>(t[4] & kMask26);
}

constexpr std::uint8_t kZeros[16] = {};

}  // namespace

bool avx2() {
    // Asked of the processor directly: the compiler's own check links a start-up routine that reads the
    // processor's model tables into every start of the program, some 200 KB of its pages.
    static const bool present = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
            return false;
        // The system saves the vector registers' upper halves across switches.
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 0x6) != 0x6)
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
    }();
    return present && allowed.load(std::memory_order_relaxed);
}

void use_avx2(bool on) {
    allowed.store(on, std::memory_order_relaxed);
}

Poly1305::Poly1305(std::span<const std::uint8_t, 32> key) {
    const std::uint8_t* k = key.data();
    r_[0] = le32(k) & 0x3ffffff;
    r_[1] = (le32(k + 3) >> 2) & 0x3ffff03;
    r_[2] = (le32(k + 6) >> 4) & 0x3ffc0ff;
    r_[3] = (le32(k + 9) >> 6) & 0x3f03fff;
    r_[4] = (le32(k + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i)
        pad_[i] = le32(k + 16 + 4 * i);
}

Poly1305::~Poly1305() {
    sodium_memzero(r_, sizeof r_);
    sodium_memzero(h_, sizeof h_);
    sodium_memzero(pad_, sizeof pad_);
    sodium_memzero(powers_, sizeof powers_);
}

void Poly1305::blocks(const std::uint8_t* in, std::size_t len) {
    std::size_t groups = len / 64;
    if (groups > 0) {
        // The powers only for messages long enough to need them (not a chunk's two-byte length).
        if (!have_powers_) {
            memcpy(powers_[0], r_, sizeof r_);
            for (int p = 1; p < 4; ++p) {
                memcpy(powers_[p], powers_[p - 1], sizeof r_);
                multiply(powers_[p], r_);
            }
            have_powers_ = true;
        }
        blocks4(h_, powers_, in, groups);
        in += groups * 64;
        len -= groups * 64;
    }
    for (; len >= 16; in += 16, len -= 16) {
        add_block(h_, in);
        multiply(h_, r_);
    }
}

void Poly1305::finish(std::uint8_t tag[16]) {
    // Fully carried, then reduced below 2^130 - 5.
    std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4], c;
    c = h1 >> 26;
    h1 &= kMask26;
    h2 += c;
    c = h2 >> 26;
    h2 &= kMask26;
    h3 += c;
    c = h3 >> 26;
    h3 &= kMask26;
    h4 += c;
    c = h4 >> 26;
    h4 &= kMask26;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= kMask26;
    h1 += c;
    std::uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= kMask26;
    std::uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= kMask26;
    std::uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= kMask26;
    std::uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= kMask26;
    std::uint32_t g4 = h4 + c - (1U << 26);
    // g4's top bit is set when h < 2^130 - 5: keep h then, else g.
    std::uint32_t keep_h = 0U - (g4 >> 31), keep_g = ~keep_h;
    h0 = (h0 & keep_h) | (g0 & keep_g);
    h1 = (h1 & keep_h) | (g1 & keep_g);
    h2 = (h2 & keep_h) | (g2 & keep_g);
    h3 = (h3 & keep_h) | (g3 & keep_g);
    h4 = (h4 & keep_h) | (g4 & keep_g);
    // As 128 bits, plus the pad.
    std::uint64_t f0 = ((h0) | (h1 << 26)) + static_cast<std::uint64_t>(pad_[0]);
    std::uint64_t f1 = ((h1 >> 6) | (h2 << 20)) + static_cast<std::uint64_t>(pad_[1]) + (f0 >> 32);
    std::uint64_t f2 = ((h2 >> 12) | (h3 << 14)) + static_cast<std::uint64_t>(pad_[2]) + (f1 >> 32);
    std::uint64_t f3 = ((h3 >> 18) | (h4 << 8)) + static_cast<std::uint64_t>(pad_[3]) + (f2 >> 32);
    put_le32(tag, static_cast<std::uint32_t>(f0));
    put_le32(tag + 4, static_cast<std::uint32_t>(f1));
    put_le32(tag + 8, static_cast<std::uint32_t>(f2));
    put_le32(tag + 12, static_cast<std::uint32_t>(f3));
}

ChachaPoly::ChachaPoly(std::span<const std::uint8_t, 32> key, bool extended) : extended_(extended) {
    memcpy(key_.data(), key.data(), key_.size());
}

ChachaPoly::~ChachaPoly() {
    sodium_memzero(key_.data(), key_.size());
}

namespace {

// The IETF construction's key and nonce for this message: XChaCha20 first derives a subkey from the first
// 16 bytes of its nonce and takes the last 8 behind four zero bytes.
struct MessageKey {
    std::uint8_t key[32];
    std::uint8_t nonce[12];
    std::uint8_t poly_key[64];

    MessageKey(const std::array<std::uint8_t, 32>& key_in, bool extended, const std::uint8_t* nonce_in) {
        if (extended) {
            crypto_core_hchacha20(key, nonce_in, key_in.data(), nullptr);
            memset(nonce, 0, 4);
            memcpy(nonce + 4, nonce_in + 16, 8);
        } else {
            memcpy(key, key_in.data(), 32);
            memcpy(nonce, nonce_in, 12);
        }
        crypto_stream_chacha20_ietf(poly_key, sizeof poly_key, nonce, key);
    }
    ~MessageKey() {
        sodium_memzero(key, sizeof key);
        sodium_memzero(poly_key, sizeof poly_key);
    }
};

void authenticate(const MessageKey& mk, const std::uint8_t* ciphertext, std::size_t len,
                  std::uint8_t tag[16]) {
    Poly1305 mac(std::span<const std::uint8_t, 32>(mk.poly_key, 32));
    const std::size_t whole = len & ~std::size_t{15};
    mac.blocks(ciphertext, whole);
    if (whole != len) {
        std::uint8_t last[16] = {};
        memcpy(last, ciphertext + whole, len - whole);
        mac.blocks(last, 16);
    }
    std::uint8_t lengths[16];
    const std::uint64_t ad_len = 0, ct_len = len;
    memcpy(lengths, &ad_len, 8);
    memcpy(lengths + 8, &ct_len, 8);
    mac.blocks(lengths, 16);
    mac.finish(tag);
}

}  // namespace

void ChachaPoly::seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                      std::uint8_t tag[16]) const {
    MessageKey mk(key_, extended_, nonce);
    crypto_stream_chacha20_ietf_xor_ic(out, in, len, mk.nonce, 1, mk.key);
    authenticate(mk, out, len, tag);
}

bool ChachaPoly::open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t tag[16], std::uint8_t* out) const {
    MessageKey mk(key_, extended_, nonce);
    std::uint8_t computed[16];
    authenticate(mk, in, len, computed);
    const bool ok = crypto_verify_16(computed, tag) == 0;
    sodium_memzero(computed, sizeof computed);
    if (!ok)
        return false;
    crypto_stream_chacha20_ietf_xor_ic(out, in, len, mk.nonce, 1, mk.key);
    return true;
}

}  // namespace tolm::proxycore::crypto
