/*
 * Computes MD5 in one call and SHA-1 as a stream, both by folding 64-byte blocks into a small
 * array of chaining words. Whole blocks are compressed straight from the caller's memory; what is
 * left over goes through a 64-byte buffer, which close_blocks pads and compresses through a
 * callback, so one padding routine serves both digests. For each SHA-1 block, Sha1::compress picks
 * between the processor's instructions and portable code, which share the same state layout and
 * can therefore alternate within one message. The state has to be read out before it is wiped, and
 * a finished hasher starts no new message.
 */
#include "platform/proxy-core/crypto/classic_digests.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace tolm::proxycore::crypto {
namespace {

// `n` must lie in 1..31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// word.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

std::uint32_t load_le(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a plain uint8_t would promote to signed int and
    // a top byte of 0x80 or more would reach the sign bit. Going byte by byte also works at any
    // alignment and on any host byte order.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t load_be(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

// The sines' table and the rotations of RFC 1321.
constexpr std::uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_compress(std::array<std::uint32_t, 4>& h, const std::uint8_t* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_le(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // Each stage walks the 16 message words in its own order, visiting each once: here
                // i = 16, 17, 18 take words 1, 6, 11.
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        // The sum has to take the old `a` before the next line overwrites it; likewise `c` takes
        // the old `b` before `b` is advanced.
        f += a + kMd5Sines[i] + m[g];
        a = d;
        d = c;
        c = b;
        b += rotl(f, kMd5Shifts[i / 16][i % 4]);
    }
    // Adding the state from before the block is what makes the compression one-way; without it the
    // 64 steps could be run backwards.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    // explicit_bzero rather than memset, because a compiler may drop a memset of a local that is
    // never read again.
    explicit_bzero(m, sizeof m);
}

// The closing block(s) of both digests: a 1 bit, zeros, and the message's length in bits, little-endian
// for MD5 and big-endian for SHA-1, filling the last block.
template <class Compress>
void close_blocks(std::array<std::uint8_t, 64>& buffer, std::size_t buffered, std::uint64_t length,
                  bool big_endian, Compress compress) {
    // Needs buffered <= 63 on entry, which both callers keep by compressing a block as soon as it
    // is full.
    buffer[buffered++] = 0x80;
    // The length takes bytes 56 to 63. A 55-byte remainder grows to 56 with the marker and still
    // fits; one of 56 grows to 57, so this block is closed with zeros and the length goes into a
    // second one.
    if (buffered > 56) {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(buffered), buffer.end(), 0);
        compress(buffer.data());
        buffered = 0;
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(buffered), buffer.begin() + 56, 0);
    // The count is kept modulo 2^64. For a 3-byte message it is 24, so 0x18 lands in byte 56 for
    // MD5 and in byte 63 for SHA-1.
    const std::uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i)
        buffer[56 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    compress(buffer.data());
    explicit_bzero(buffer.data(), buffer.size());
}

// The processor's SHA instructions do a block in a sixth of the portable code's time; a connection
// derives two subkeys of ten blocks each. They need SSSE3 and SSE4.1 besides.
std::atomic<bool> sha_instructions_allowed{true};

bool has_sha_instructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid_count returns 0 when the processor lacks leaf 7. The SHA bit must be tested
    // here, as the next query overwrites `b`.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & bit_SHA) == 0)
        return false;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    return (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
}

// One block with the SHA instructions. The words of A..D sit in one register, A in the top lane, and E in
// the top lane of another; each group of four rounds takes four schedule words, the first four from the
// block and each later group from the four before it.
__attribute__((target("sha,ssse3,sse4.1"))) void sha1_compress_sha_ni(std::array<std::uint32_t, 5>& h,
                                                                      const std::uint8_t* block) {
    // Reverses all 16 bytes, which both turns the big-endian words into native ones and puts the
    // earliest word in the top lane, where the round instruction expects it.
    const __m128i reverse_bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data())), 0x1b);
    const __m128i abcd_start = abcd;
    const __m128i e_start = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    __m128i msg[4];
    __m128i abcd_before = abcd;
    for (int group = 0; group < 20; ++group) {
        __m128i& w = msg[group % 4];
        if (group < 4) {
            w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)),
                                 reverse_bytes);
        } else {
            // The slot being replaced still holds the words of four groups ago, so `w` supplies
            // W[t-16], and the following slots of the ring supply W[t-14], W[t-8] and W[t-3].
            w = _mm_sha1msg2_epu32(
                _mm_xor_si128(_mm_sha1msg1_epu32(w, msg[(group + 1) % 4]), msg[(group + 2) % 4]),
                msg[(group + 3) % 4]);
        }
        // E is the A of four rounds earlier rotated by 30, which sha1nexte derives from the
        // previous group's starting state. The first group has no such predecessor, so the
        // incoming E is added as it is.
        const __m128i e = group == 0 ? _mm_add_epi32(e_start, w) : _mm_sha1nexte_epu32(abcd_before, w);
        abcd_before = abcd;
        // The stage number must be a compile-time constant for the instruction, hence a switch;
        // five groups of four rounds make up each stage of 20.
        switch (group / 5) {
            case 0:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
                break;
            case 1:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
                break;
            case 2:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
                break;
            default:
                abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
                break;
        }
    }
    // The last E also comes from the A of four rounds back, and sha1nexte adds the starting E in
    // the same step.
    const __m128i e = _mm_sha1nexte_epu32(abcd_before, e_start);
    abcd = _mm_shuffle_epi32(_mm_add_epi32(abcd, abcd_start), 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), abcd);
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// One block in plain integer code. The four stages are loops of their own with the schedule in a ring of 16
// words, so that the compiler unrolls them without a branch per round (a processor without the SHA
// instructions derives a connection's two subkeys in about half the time of a single loop over 80 rounds).
template <int kFrom, int kTo, class Mix>
inline void sha1_rounds(std::uint32_t (&v)[5], std::uint32_t (&w)[16], std::uint32_t k, Mix mix) {
#pragma GCC unroll 20
    for (int i = kFrom; i < kTo; ++i) {
        // Slot i % 16 still holds W[i-16] until it is overwritten here: round 16 combines slots
        // 13, 8, 2 and 0 and stores into slot 0. The four stages must therefore run in order on
        // the same ring.
        if (i >= 16)
            w[i % 16] = rotl(w[(i - 3) % 16] ^ w[(i - 8) % 16] ^ w[(i - 14) % 16] ^ w[i % 16], 1);
        const std::uint32_t t = rotl(v[0], 5) + mix(v[1], v[2], v[3]) + v[4] + k + w[i % 16];
        v[4] = v[3];
        v[3] = v[2];
        v[2] = rotl(v[1], 30);
        v[1] = v[0];
        v[0] = t;
    }
}

void sha1_compress_portable(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be(block + 4 * i);
    std::uint32_t v[5] = {h[0], h[1], h[2], h[3], h[4]};
    const auto parity = [](std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; };
    sha1_rounds<0, 20>(v, w, 0x5a827999,
                       [](std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); });
    sha1_rounds<20, 40>(v, w, 0x6ed9eba1, parity);
    sha1_rounds<40, 60>(v, w, 0x8f1bbcdc, [](std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (b & c) | (d & (b | c));
    });
    sha1_rounds<60, 80>(v, w, 0xca62c1d6, parity);
    for (int i = 0; i < 5; ++i)
        h[static_cast<std::size_t>(i)] += v[i];
    explicit_bzero(w, sizeof w);
    explicit_bzero(v, sizeof v);
}

}  // namespace

Md5Digest md5(std::span<const std::uint8_t> data) {
    std::array<std::uint32_t, 4> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // For 130 bytes this is 128, leaving 2 for the tail. An exact multiple of 64 leaves an empty
    // tail, and the padding then forms a block of its own.
    std::size_t whole = data.size() - data.size() % 64;
    for (std::size_t off = 0; off < whole; off += 64)
        md5_compress(h, data.data() + off);
    std::array<std::uint8_t, 64> tail{};
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), tail.begin());
    close_blocks(tail, data.size() - whole, data.size(), false,
                 [&h](const std::uint8_t* block) { md5_compress(h, block); });
    Md5Digest out;
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
    explicit_bzero(h.data(), sizeof h);
    return out;
}

Sha1::Sha1() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::compress(const std::uint8_t* block) {
    // The processor is queried once, at the first block; the tests' switch is read for each block.
    static const bool sha_instructions = has_sha_instructions();
    if (sha_instructions && sha_instructions_allowed.load(std::memory_order_relaxed)) {
        sha1_compress_sha_ni(h_, block);
        return;
    }
    sha1_compress_portable(h_, block);
}

void Sha1::update(std::span<const std::uint8_t> data) {
    length_ += data.size();
    while (!data.empty()) {
        // With 10 bytes buffered and 200 arriving, 54 complete the buffer, two blocks are
        // compressed in place, and the last 18 are buffered. Between calls buffered_ stays below
        // kBlock.
        if (buffered_ == 0 && data.size() >= kBlock) {
            compress(data.data());
            data = data.subspan(kBlock);
            continue;
        }
        const std::size_t n = std::min(kBlock - buffered_, data.size());
        std::copy_n(data.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
        buffered_ += n;
        data = data.subspan(n);
        if (buffered_ == kBlock) {
            compress(buffer_.data());
            buffered_ = 0;
        }
    }
}

Sha1Digest Sha1::finish() {
    close_blocks(buffer_, buffered_, length_, true, [this](const std::uint8_t* block) { compress(block); });
    Sha1Digest out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(h_[i / 4] >> (24 - 8 * (i % 4)));
    // Must follow the copy into `out`. It leaves h_ at zero, not at the initial values, so another
    // message needs a new Sha1.
    wipe();
    return out;
}

// The switch is shared by the whole process, so it also affects hashers already part-way through a
// message; their digests do not change.
void Sha1::use_cpu_instructions(bool allowed) {
    sha_instructions_allowed.store(allowed, std::memory_order_relaxed);
}

void Sha1::wipe() {
    explicit_bzero(h_.data(), sizeof h_);
    explicit_bzero(buffer_.data(), buffer_.size());
    buffered_ = 0;
    length_ = 0;
}

}  // namespace tolm::proxycore::crypto
