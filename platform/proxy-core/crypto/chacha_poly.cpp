#include "platform/proxy-core/crypto/chacha_poly.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#define TOLM_AVX2_TARGET __attribute__((target("avx2,bmi2")))
#define TOLM_ALWAYS_INLINE inline __attribute__((always_inline))

namespace tolm::proxycore::crypto {
namespace {

std::atomic<bool> allowed{true};

using u128 = unsigned __int128;

std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    memcpy(p, &v, 4);
}

void put_le64(std::uint8_t* p, std::uint64_t v) {
    memcpy(p, &v, 8);
}

// ---- Poly1305 in 64-bit words ----
//
// h = h0 + h1 2^64 + h2 2^128 and r = r0 + r1 2^64, where clamping leaves r0, r1 < 2^60 and r1 a multiple of
// four. Since 2^130 = 5 (mod 2^130 - 5), the product's 2^128 term h1 r1 is h1 (5 r1 / 4) = h1 s1 at 2^0, and
// its 2^192 term h2 r1 is h2 s1 at 2^64:
//   h r = (h0 r0 + h1 s1) + (h0 r1 + h1 r0 + h2 s1) 2^64 + (h2 r0) 2^128.
// Each sum stays below 2^126, and h2 below 8 between blocks.
//
// One block's step is a chain of some fifteen cycles. Long inputs are hashed in two chains at once: of 32
// blocks, the first 16 continue h and the last 16 start from zero, and h = h r^16 + (the second chain).

using Key = Poly1305::Key;
using Acc = Poly1305::Acc;

void poly_key(Key& k, const std::uint8_t* bytes) {
    k.r0 = le64(bytes) & 0x0ffffffc0fffffffULL;
    k.r1 = le64(bytes + 8) & 0x0ffffffc0ffffffcULL;
    k.s1 = k.r1 + (k.r1 >> 2);
    k.pad0 = le64(bytes + 16);
    k.pad1 = le64(bytes + 24);
}

// The 128-bit product of two words: the low word returned, the high one in `hi`.
TOLM_ALWAYS_INLINE std::uint64_t wide_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& hi) {
    const u128 p = static_cast<u128>(a) * b;
    hi = static_cast<std::uint64_t>(p >> 64);
    return static_cast<std::uint64_t>(p);
}

// One 16-byte block with its 2^128 bit: h = (h + m) r, as
//   d0 = h0 r0 + h1 s1,  d1 = h0 r1 + h1 r0 + h2 s1 + (d0 >> 64),  top = (d1 >> 64) + h2 r0,
// where top is the product's bits from 2^128 up: its lowest two stay, the rest (a multiple of 2^130) come
// back times five. Written out in instructions: compilers sent the 128-bit sums' words through the stack
// in the hashing loops, which doubled a block's time.
template <bool kMulx>
TOLM_ALWAYS_INLINE void poly_block(Acc& h, const Key& k, const std::uint8_t* m) {
    std::uint64_t h0 = h.w0, h1 = h.w1, h2 = h.w2, d0l, d0h, d1l, d1h;
    if constexpr (kMulx) {
        // With BMI2's three-operand multiplication h0 and h1 serve as scratch once multiplied, and the
        // result lands in them.
        __asm__(
            "addq 0(%[m]), %[h0]\n\t"
            "adcq 8(%[m]), %[h1]\n\t"
            "adcq $1, %[h2]\n\t"
            "movq %[h0], %%rdx\n\t"
            "mulxq %[r0], %[d0l], %[d0h]\n\t"
            "mulxq %[r1], %[d1l], %[d1h]\n\t"
            "movq %[h1], %%rdx\n\t"
            "mulxq %[s1], %[h0], %[h1]\n\t"
            "addq %[h0], %[d0l]\n\t"
            "adcq %[h1], %[d0h]\n\t"
            "mulxq %[r0], %[h0], %[h1]\n\t"
            "addq %[h0], %[d1l]\n\t"
            "adcq %[h1], %[d1h]\n\t"
            "movq %[h2], %[h0]\n\t"
            "imulq %[s1], %[h0]\n\t"
            "addq %[h0], %[d1l]\n\t"
            "adcq $0, %[d1h]\n\t"
            "addq %[d0h], %[d1l]\n\t"
            "adcq $0, %[d1h]\n\t"
            "imulq %[r0], %[h2]\n\t"
            "addq %[d1h], %[h2]\n\t"
            "movq %[h2], %[h0]\n\t"
            "andq $-4, %[h0]\n\t"
            "movq %[h2], %[h1]\n\t"
            "shrq $2, %[h1]\n\t"
            "addq %[h1], %[h0]\n\t"
            "andq $3, %[h2]\n\t"
            "addq %[d0l], %[h0]\n\t"
            "movq %[d1l], %[h1]\n\t"
            "adcq $0, %[h1]\n\t"
            "adcq $0, %[h2]"
            : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [d0l] "=&r"(d0l), [d0h] "=&r"(d0h),
              [d1l] "=&r"(d1l), [d1h] "=&r"(d1h)
            : [m] "r"(m), "m"(*reinterpret_cast<const std::uint8_t(*)[16]>(m)), [r0] "rm"(k.r0),
              [r1] "rm"(k.r1), [s1] "rm"(k.s1)
            : "rdx", "cc");
        h.w0 = h0;
        h.w1 = h1;
        h.w2 = h2;
        return;
    }
    __asm__(
        "addq 0(%[m]), %[h0]\n\t"
        "adcq 8(%[m]), %[h1]\n\t"
        "adcq $1, %[h2]\n\t"
        "movq %[h0], %%rax\n\t"
        "mulq %[r0]\n\t"
        "movq %%rax, %[d0l]\n\t"
        "movq %%rdx, %[d0h]\n\t"
        "movq %[h0], %%rax\n\t"
        "mulq %[r1]\n\t"
        "movq %%rax, %[d1l]\n\t"
        "movq %%rdx, %[d1h]\n\t"
        "movq %[h1], %%rax\n\t"
        "mulq %[s1]\n\t"
        "addq %%rax, %[d0l]\n\t"
        "adcq %%rdx, %[d0h]\n\t"
        "movq %[h1], %%rax\n\t"
        "mulq %[r0]\n\t"
        "addq %%rax, %[d1l]\n\t"
        "adcq %%rdx, %[d1h]\n\t"
        "movq %[s1], %%rax\n\t"
        "imulq %[h2], %%rax\n\t"
        "addq %%rax, %[d1l]\n\t"
        "adcq $0, %[d1h]\n\t"
        "addq %[d0h], %[d1l]\n\t"
        "adcq $0, %[d1h]\n\t"
        "imulq %[r0], %[h2]\n\t"
        "addq %[d1h], %[h2]\n\t"
        "movq %[h2], %%rax\n\t"
        "andq $-4, %%rax\n\t"
        "movq %[h2], %%rdx\n\t"
        "shrq $2, %%rdx\n\t"
        "addq %%rdx, %%rax\n\t"
        "andq $3, %[h2]\n\t"
        "addq %%rax, %[d0l]\n\t"
        "adcq $0, %[d1l]\n\t"
        "adcq $0, %[h2]\n\t"
        "movq %[d0l], %[h0]\n\t"
        "movq %[d1l], %[h1]"
        : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [d0l] "=&r"(d0l), [d0h] "=&r"(d0h),
          [d1l] "=&r"(d1l), [d1h] "=&r"(d1h)
        : [m] "r"(m), "m"(*reinterpret_cast<const std::uint8_t(*)[16]>(m)), [r0] "rm"(k.r0), [r1] "rm"(k.r1),
          [s1] "rm"(k.s1)
        : "rax", "rdx", "cc");
    h.w0 = h0;
    h.w1 = h1;
    h.w2 = h2;
}

// a + b 2^64 + c 2^128 (+ d 2^192 + e 2^256) folded below 2^131: the part from 2^130 up comes back times
// five, once as the bits from 2^128 up with their low two cleared (four times it) and once shifted to 2^0.
TOLM_ALWAYS_INLINE Acc fold(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3,
                            std::uint64_t w4) {
    const std::uint64_t q0 = (w2 >> 2) | (w3 << 62), q1 = (w3 >> 2) | (w4 << 62), q2 = w4 >> 2;
    u128 t = static_cast<u128>(w0) + (w2 & ~std::uint64_t{3}) + q0;
    const std::uint64_t f0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(w1) + w3 + q1 + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t f1 = static_cast<std::uint64_t>(t);
    const std::uint64_t f2 = (w2 & 3) + w4 + q2 + static_cast<std::uint64_t>(t >> 64);
    // f2 is a few bits: once more, from 2^130 up.
    t = static_cast<u128>(f0) + (f2 >> 2) * 5;
    Acc out;
    out.w0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(f1) + static_cast<std::uint64_t>(t >> 64);
    out.w1 = static_cast<std::uint64_t>(t);
    out.w2 = (f2 & 3) + static_cast<std::uint64_t>(t >> 64);
    return out;
}

// a b (mod 2^130 - 5) for any two numbers whose third words are below 8: the product in five words, folded.
TOLM_ALWAYS_INLINE Acc poly_mul(const Acc& a, const Acc& b) {
    std::uint64_t p00h, p01h, p10h, p11h;
    const std::uint64_t p00 = wide_mul(a.w0, b.w0, p00h), p01 = wide_mul(a.w0, b.w1, p01h),
                        p10 = wide_mul(a.w1, b.w0, p10h), p11 = wide_mul(a.w1, b.w1, p11h);
    // The third words are small: their products with a word fit 67 bits.
    const u128 a0b2 = static_cast<u128>(a.w0) * b.w2, a2b0 = static_cast<u128>(a.w2) * b.w0,
               a1b2 = static_cast<u128>(a.w1) * b.w2, a2b1 = static_cast<u128>(a.w2) * b.w1;
    u128 col = static_cast<u128>(p00h) + p01 + p10;
    const std::uint64_t w1 = static_cast<std::uint64_t>(col);
    col =
        (col >> 64) + p01h + p10h + p11 + static_cast<std::uint64_t>(a0b2) + static_cast<std::uint64_t>(a2b0);
    const std::uint64_t w2 = static_cast<std::uint64_t>(col);
    col = (col >> 64) + p11h + static_cast<std::uint64_t>(a0b2 >> 64) +
          static_cast<std::uint64_t>(a2b0 >> 64) + static_cast<std::uint64_t>(a1b2) +
          static_cast<std::uint64_t>(a2b1);
    const std::uint64_t w3 = static_cast<std::uint64_t>(col);
    const std::uint64_t w4 = static_cast<std::uint64_t>(col >> 64) + static_cast<std::uint64_t>(a1b2 >> 64) +
                             static_cast<std::uint64_t>(a2b1 >> 64) + a.w2 * b.w2;
    return fold(p00, w1, w2, w3, w4);
}

// h r^16 + g, the two chains joined.
TOLM_ALWAYS_INLINE Acc join(const Acc& h, const Acc& r16, const Acc& g) {
    const Acc p = poly_mul(h, r16);
    u128 t = static_cast<u128>(p.w0) + g.w0;
    const std::uint64_t w0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(p.w1) + g.w1 + static_cast<std::uint64_t>(t >> 64);
    return fold(w0, static_cast<std::uint64_t>(t), p.w2 + g.w2 + static_cast<std::uint64_t>(t >> 64), 0, 0);
}

Acc power16(const Key& k) {
    Acc p{k.r0, k.r1, 0};
    for (int i = 0; i < 4; ++i)
        p = poly_mul(p, p);
    return p;
}

// `blocks` whole blocks of `in`, spread over the ten steps of a group's double rounds (step(i), i = 0..9):
// with 16 or more and r^16 at hand, the last 16 in a second chain joined at the last step.
template <bool kMulx>
struct Spread {
    Acc& h;
    const Key& k;
    const Acc* r16;
    const std::uint8_t* in;
    std::size_t first, second;
    Acc g{0, 0, 0};
    std::size_t done_first = 0, done_second = 0;

    Spread(Acc& h_in, const Key& key, const Acc* power, const std::uint8_t* data, std::size_t blocks)
        : h(h_in), k(key), r16(power), in(data) {
        second = power != nullptr && blocks >= 16 ? 16 : 0;
        first = blocks - second;
    }
    TOLM_ALWAYS_INLINE void operator()(int step) {
        const std::size_t until = first * static_cast<std::size_t>(step + 1) / 10;
        const std::size_t until2 = second * static_cast<std::size_t>(step + 1) / 10;
        for (; done_first < until; ++done_first)
            poly_block<kMulx>(h, k, in + 16 * done_first);
        for (; done_second < until2; ++done_second)
            poly_block<kMulx>(g, k, in + 16 * (first + done_second));
        if (step == 9 && second != 0)
            h = join(h, *r16, g);
    }
    // All at once, outside a group.
    TOLM_ALWAYS_INLINE void all() {
        for (int i = 0; i < 10; ++i)
            (*this)(i);
    }
};

// A whole group of 32 blocks in two chains of 16: two blocks of each at each of the first eight steps, the
// chains joined by the caller after the group.
template <bool kMulx>
struct FullSpread {
    Acc h, g;
    const Key& k;
    const std::uint8_t* in;
    int left = 8;
    TOLM_ALWAYS_INLINE void operator()(int) {
        if (left > 0) {
            poly_block<kMulx>(h, k, in);
            poly_block<kMulx>(g, k, in + 256);
            poly_block<kMulx>(h, k, in + 16);
            poly_block<kMulx>(g, k, in + 272);
            in += 32;
            --left;
        }
    }
};

// Whole blocks, 32 at a time in two chains.
template <bool kMulx>
TOLM_ALWAYS_INLINE void hash_blocks(Acc& h, const Key& k, const Acc& r16, const std::uint8_t* in,
                                    std::size_t blocks) {
    for (; blocks >= 32; blocks -= 32, in += 512)
        Spread<kMulx>(h, k, &r16, in, 32).all();
    Spread<kMulx>(h, k, nullptr, in, blocks).all();
}

TOLM_AVX2_TARGET void hash_blocks_bmi2(Acc& h, const Key& k, const Acc& r16, const std::uint8_t* in,
                                       std::size_t blocks) {
    hash_blocks<true>(h, k, r16, in, blocks);
}

// The last bytes of a message, zero-padded to a whole block as the AEAD constructions do.
template <bool kMulx>
TOLM_ALWAYS_INLINE void poly_padded(Acc& h, const Key& k, const std::uint8_t* m, std::size_t len) {
    for (; len >= 16; m += 16, len -= 16)
        poly_block<kMulx>(h, k, m);
    if (len > 0) {
        std::uint8_t last[16] = {};
        memcpy(last, m, len);
        poly_block<kMulx>(h, k, last);
    }
}

// The AEAD's closing block: no associated data, then the ciphertext's length.
template <bool kMulx>
TOLM_ALWAYS_INLINE void poly_lengths(Acc& h, const Key& k, std::uint64_t ct_len) {
    std::uint8_t lengths[16];
    put_le64(lengths, 0);
    put_le64(lengths + 8, ct_len);
    poly_block<kMulx>(h, k, lengths);
}

void poly_tag(const Acc& h, const Key& k, std::uint8_t tag[16]) {
    // h is below 2 (2^130 - 5): once reduced, the low 128 bits of h or of h + 5 - 2^130, whichever is below
    // 2^130 - 5, taken without a branch.
    const u128 g = static_cast<u128>(h.w0) + 5;
    const u128 g1 = static_cast<u128>(h.w1) + static_cast<std::uint64_t>(g >> 64);
    const std::uint64_t g2 = h.w2 + static_cast<std::uint64_t>(g1 >> 64);
    const std::uint64_t use_g = 0 - (g2 >> 2);
    const std::uint64_t f0 = (h.w0 & ~use_g) | (static_cast<std::uint64_t>(g) & use_g);
    const std::uint64_t f1 = (h.w1 & ~use_g) | (static_cast<std::uint64_t>(g1) & use_g);
    const u128 t0 = static_cast<u128>(f0) + k.pad0;
    const std::uint64_t t1 = f1 + k.pad1 + static_cast<std::uint64_t>(t0 >> 64);
    put_le64(tag, static_cast<std::uint64_t>(t0));
    put_le64(tag + 8, t1);
}

// ---- ChaCha20 ----

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

std::uint32_t rotate(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b;
    d = rotate(d ^ a, 16);
    c += d;
    b = rotate(b ^ c, 12);
    a += b;
    d = rotate(d ^ a, 8);
    c += d;
    b = rotate(b ^ c, 7);
}

// The sixteen words of the IETF state before the counter: the constants, the key, and (12..15) the counter
// and nonce.
void initial_words(std::uint32_t w[16], const std::uint8_t* key, std::uint32_t counter,
                   const std::uint8_t* nonce) {
    for (int i = 0; i < 4; ++i)
        w[i] = kSigma[i];
    for (int i = 0; i < 8; ++i)
        w[4 + i] = le32(key + 4 * i);
    w[12] = counter;
    for (int i = 0; i < 3; ++i)
        w[13 + i] = le32(nonce + 4 * i);
}

TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void quarter8(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                  __m256i rot16, __m256i rot8) {
    a = _mm256_add_epi32(a, b);
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
    c = _mm256_add_epi32(c, d);
    b = _mm256_xor_si256(b, c);
    b = _mm256_or_si256(_mm256_slli_epi32(b, 12), _mm256_srli_epi32(b, 20));
    a = _mm256_add_epi32(a, b);
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
    c = _mm256_add_epi32(c, d);
    b = _mm256_xor_si256(b, c);
    b = _mm256_or_si256(_mm256_slli_epi32(b, 7), _mm256_srli_epi32(b, 25));
}

// Eight consecutive blocks: lane j of x[i] is word i of block `counter + j`, the 64-bit counter spanning
// words 12 and 13. After the rounds the words are transposed so that ks[j] holds block j's first 32 bytes
// and ks[8 + j] its last 32. Between the ten double rounds, between(i) runs with i = 0..9: the hash of other
// bytes, which keeps the integer units busy while the vector units work here.
template <class Between>
TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void eight_blocks(const __m256i (&init)[16], std::uint64_t counter,
                                                      __m256i (&ks)[16], Between&& between) {
    const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                           6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                          4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    alignas(32) std::uint32_t lo[8], hi[8];
    for (int j = 0; j < 8; ++j) {
        const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
        lo[j] = static_cast<std::uint32_t>(c);
        hi[j] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m256i c12 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i c13 = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    __m256i x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = init[i];
    x[12] = c12;
    x[13] = c13;
    for (int i = 0; i < 10; ++i) {
        quarter8(x[0], x[4], x[8], x[12], rot16, rot8);
        quarter8(x[1], x[5], x[9], x[13], rot16, rot8);
        quarter8(x[2], x[6], x[10], x[14], rot16, rot8);
        quarter8(x[3], x[7], x[11], x[15], rot16, rot8);
        quarter8(x[0], x[5], x[10], x[15], rot16, rot8);
        quarter8(x[1], x[6], x[11], x[12], rot16, rot8);
        quarter8(x[2], x[7], x[8], x[13], rot16, rot8);
        quarter8(x[3], x[4], x[9], x[14], rot16, rot8);
        between(i);
    }
    for (int i = 0; i < 16; ++i)
        x[i] = _mm256_add_epi32(x[i], i == 12 ? c12 : i == 13 ? c13 : init[i]);
    // Two 8 x 8 transposes of 32-bit words, words 0..7 and 8..15.
    for (int half = 0; half < 2; ++half) {
        __m256i* a = x + 8 * half;
        const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]), t5 = _mm256_unpackhi_epi32(a[4], a[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]), t7 = _mm256_unpackhi_epi32(a[6], a[7]);
        // u0: words 0-3 of blocks 0 and 4, u1 of blocks 1 and 5, u2 of 2 and 6, u3 of 3 and 7; u4..u7 the
        // same for words 4-7.
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        __m256i* out = ks + 8 * half;
        out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
        out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
        out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
        out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
        out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
        out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
        out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
        out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }
}

struct NoHash {
    void operator()(int) const {}
};

// Blocks first..7 of a group XORed into whole blocks of data. Each block is read before it is written,
// front to back, which also serves an output that starts before its input.
TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void xor_whole(const __m256i (&ks)[16], int first, const std::uint8_t* in,
                                                   std::uint8_t* out) {
    for (int j = first; j < 8; ++j, in += 64, out += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(a, ks[j]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_xor_si256(b, ks[8 + j]));
    }
}

// The same for the first `len` bytes only, fewer than the blocks hold.
TOLM_AVX2_TARGET void xor_part(const __m256i (&ks)[16], int first, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t len) {
    alignas(32) std::uint8_t stream[512];
    const int blocks = first + static_cast<int>((len + 63) / 64);
    for (int j = first; j < blocks; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(stream + 64 * j), ks[j]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(stream + 64 * j + 32), ks[8 + j]);
    }
    const std::uint8_t* k = stream + 64 * first;
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(k + i))));
    }
    for (; i < len; ++i)
        out[i] = in[i] ^ k[i];
    sodium_memzero(stream + 64 * first, 64 * static_cast<std::size_t>(blocks - first));
}

TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void xor_group(const __m256i (&ks)[16], int first, const std::uint8_t* in,
                                                   std::uint8_t* out, std::size_t len) {
    if (len == 64 * static_cast<std::size_t>(8 - first))
        xor_whole(ks, first, in, out);
    else
        xor_part(ks, first, in, out, len);
}

struct Init {
    __m256i v[16];
    std::uint64_t counter;
};

TOLM_AVX2_TARGET void broadcast(const std::uint32_t w[16], Init& init) {
    for (int i = 0; i < 16; ++i)
        init.v[i] = _mm256_set1_epi32(static_cast<int>(w[i]));
    init.counter = (static_cast<std::uint64_t>(w[13]) << 32) | w[12];
}

// The key's words, spread over the vectors.
void wipe(Init& init) {
    sodium_memzero(init.v, sizeof init.v);
}

TOLM_AVX2_TARGET void stream_xor(const std::uint32_t w[16], const std::uint8_t* in, std::size_t len,
                                 std::uint8_t* out) {
    Init init;
    broadcast(w, init);
    __m256i ks[16];
    for (std::size_t done = 0; done < len; done += 512, init.counter += 8) {
        eight_blocks(init.v, init.counter, ks, NoHash{});
        xor_group(ks, 0, in + done, out + done, std::min<std::size_t>(512, len - done));
    }
    wipe(init);
}

// Block 0 of the message's keystream keys Poly1305; the data takes blocks 1 on, 448 bytes of the first group
// of eight and 512 of each after it.
constexpr std::size_t kFirstGroup = 448;
constexpr std::size_t kGroup = 512;

TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void key_mac(const __m256i (&ks)[16], Key& k) {
    alignas(32) std::uint8_t key[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(key), ks[0]);
    poly_key(k, key);
    sodium_memzero(key, sizeof key);
}

// The message's first group of keystream, whose block 0 gives the Poly1305 key.
TOLM_AVX2_TARGET TOLM_ALWAYS_INLINE void first_group(const std::uint32_t w[16], Init& init, __m256i (&ks)[16],
                                                     Key& k) {
    broadcast(w, init);
    eight_blocks(init.v, init.counter, ks, NoHash{});
    key_mac(ks, k);
}

// Each group's ciphertext is hashed while the next group's keystream is worked out.
TOLM_AVX2_TARGET void seal_stitched(const std::uint32_t w[16], const std::uint8_t* in, std::size_t len,
                                    std::uint8_t* out, std::uint8_t tag[16]) {
    Init init;
    __m256i ks[16];
    Key k;
    Acc h{0, 0, 0};
    first_group(w, init, ks, k);
    const Acc r16 = len > kFirstGroup ? power16(k) : Acc{};
    std::size_t done = std::min(len, kFirstGroup);
    xor_group(ks, 1, in, out, done);
    std::size_t hashed = 0;
    while (done < len) {
        init.counter += 8;
        const std::size_t n = std::min(len - done, kGroup);
        if (done - hashed == kGroup) {
            FullSpread<true> spread{h, Acc{0, 0, 0}, k, out + hashed};
            eight_blocks(init.v, init.counter, ks, spread);
            h = join(spread.h, r16, spread.g);
        } else {
            Spread<true> spread(h, k, &r16, out + hashed, (done - hashed) / 16);
            eight_blocks(init.v, init.counter, ks, spread);
        }
        hashed = done;
        xor_group(ks, 0, in + done, out + done, n);
        done += n;
    }
    Spread<true>(h, k, len > kFirstGroup ? &r16 : nullptr, out + hashed, (len - hashed) / 16).all();
    poly_padded<true>(h, k, out + hashed + (len - hashed) / 16 * 16, (len - hashed) % 16);
    poly_lengths<true>(h, k, len);
    poly_tag(h, k, tag);
    wipe(init);
}

// Each group's ciphertext is hashed while its own keystream is worked out, and deciphered after.
TOLM_AVX2_TARGET bool open_stitched(const std::uint32_t w[16], const std::uint8_t* in, std::size_t len,
                                    const std::uint8_t tag[16], std::uint8_t* out) {
    Init init;
    __m256i ks[16];
    Key k;
    Acc h{0, 0, 0};
    first_group(w, init, ks, k);
    const bool long_input = len > kFirstGroup;
    const Acc r16 = long_input ? power16(k) : Acc{};
    std::size_t done = std::min(len, kFirstGroup);
    Spread<true>(h, k, long_input ? &r16 : nullptr, in, done / 16).all();
    poly_padded<true>(h, k, in + done / 16 * 16, done % 16);
    xor_group(ks, 1, in, out, done);
    while (done < len) {
        init.counter += 8;
        const std::size_t n = std::min(len - done, kGroup);
        if (n == kGroup) {
            FullSpread<true> spread{h, Acc{0, 0, 0}, k, in + done};
            eight_blocks(init.v, init.counter, ks, spread);
            h = join(spread.h, r16, spread.g);
        } else {
            Spread<true> spread(h, k, &r16, in + done, n / 16);
            eight_blocks(init.v, init.counter, ks, spread);
            poly_padded<true>(h, k, in + done + n / 16 * 16, n % 16);
        }
        xor_group(ks, 0, in + done, out + done, n);
        done += n;
    }
    std::uint8_t computed[16];
    poly_lengths<true>(h, k, len);
    poly_tag(h, k, computed);
    const bool ok = crypto_verify_16(computed, tag) == 0;
    wipe(init);
    sodium_memzero(computed, sizeof computed);
    if (!ok && len > 0)  // an empty message may come with no buffer at all
        sodium_memzero(out, len);
    return ok;
}

// The message's state words: XChaCha20 derives a subkey from the first 16 bytes of its nonce and takes the
// last 8 behind four zero bytes.
struct MessageWords {
    std::uint32_t w[16];

    MessageWords(const std::array<std::uint8_t, 32>& key, bool extended, const std::uint8_t* nonce) {
        if (extended) {
            std::uint8_t subkey[32], ietf_nonce[12] = {};
            hchacha20(std::span<const std::uint8_t, 32>(key), nonce, subkey);
            memcpy(ietf_nonce + 4, nonce + 16, 8);
            initial_words(w, subkey, 0, ietf_nonce);
            sodium_memzero(subkey, sizeof subkey);
        } else {
            initial_words(w, key.data(), 0, nonce);
        }
    }
    ~MessageWords() { sodium_memzero(w, sizeof w); }
};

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
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0 && (b & bit_BMI2) != 0;
    }();
    return present && allowed.load(std::memory_order_relaxed);
}

void use_avx2(bool on) {
    allowed.store(on, std::memory_order_relaxed);
}

Poly1305::Poly1305(std::span<const std::uint8_t, 32> key) {
    poly_key(key_, key.data());
}

Poly1305::~Poly1305() {
    sodium_memzero(&key_, sizeof key_);
    sodium_memzero(&h_, sizeof h_);
    sodium_memzero(&r16_, sizeof r16_);
}

void Poly1305::blocks(const std::uint8_t* in, std::size_t len) {
    // On copies: stores through `in` might otherwise reach the members, which would go to memory each block.
    const Key k = key_;
    Acc h = h_;
    std::size_t blocks = len / 16;
    if (blocks >= 32 && !have_r16_) {
        r16_ = power16(k);
        have_r16_ = true;
    }
    if (avx2())
        hash_blocks_bmi2(h, k, r16_, in, blocks);
    else
        hash_blocks<false>(h, k, r16_, in, blocks);
    h_ = h;
}

void Poly1305::finish(std::uint8_t tag[16]) {
    poly_tag(h_, key_, tag);
}

void chacha20_xor(std::span<const std::uint8_t, 32> key, const std::uint8_t nonce[12], std::uint32_t counter,
                  const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    std::uint32_t w[16];
    initial_words(w, key.data(), counter, nonce);
    stream_xor(w, in, len, out);
    sodium_memzero(w, sizeof w);
}

void hchacha20(std::span<const std::uint8_t, 32> key, const std::uint8_t nonce[16], std::uint8_t out[32]) {
    // The block function's state with the nonce's 16 bytes where the counter and the IETF nonce go.
    std::uint32_t x[16];
    initial_words(x, key.data(), le32(nonce), nonce + 4);
    for (int i = 0; i < 10; ++i) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    // The first and last rows, without the feed-forward of the block function.
    for (int i = 0; i < 4; ++i) {
        put_le32(out + 4 * i, x[i]);
        put_le32(out + 16 + 4 * i, x[12 + i]);
    }
    sodium_memzero(x, sizeof x);
}

ChachaPoly::ChachaPoly(std::span<const std::uint8_t, 32> key, bool extended) : extended_(extended) {
    memcpy(key_.data(), key.data(), key_.size());
}

ChachaPoly::~ChachaPoly() {
    sodium_memzero(key_.data(), key_.size());
}

void ChachaPoly::seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                      std::uint8_t tag[16]) const {
    MessageWords mw(key_, extended_, nonce);
    seal_stitched(mw.w, in, len, out, tag);
}

bool ChachaPoly::open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t tag[16], std::uint8_t* out) const {
    MessageWords mw(key_, extended_, nonce);
    return open_stitched(mw.w, in, len, tag, out);
}

}  // namespace tolm::proxycore::crypto
