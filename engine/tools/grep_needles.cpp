/*
 * Finds the earliest place where one of up to eight literal strings starts. The constructor copies
 * the strings and has pick() choose two byte offsets in each, and learn() may choose them again
 * from counts in a sample. find() scans in blocks of 32 and then 16 candidate starts, passes the
 * hits to confirmed() for a full comparison, and ends with starts_at() on the places left over.
 * Both stages depend on reach_, which pick() recomputes with the offsets. learn() changes state
 * that find() reads, so the two must not run at the same time on one object.
 */
#include "engine/tools/grep_needles.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ostrel::tools {

namespace {

// The bytes ranked by how often they stand in the text files of /usr/include, /usr/share/doc and
// /usr/lib/python3.11 (about 200 MB of C, Python, prose and markup).
// clang-format off
constexpr std::array<std::uint8_t, 256> kRanks = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 194, 244,   9, 128, 151,  10,  11,
     12,  13,  14,  15,  16,  17,  18,  19,  61,  20,  21,  22,  23,  24,  25,  26,
    255, 162, 200, 205, 159, 160, 172, 196, 230, 231, 233, 168, 227, 214, 217, 240,
    213, 207, 201, 188, 186, 190, 185, 178, 184, 187, 208, 203, 209, 195, 211, 158,
    170, 226, 197, 222, 210, 234, 199, 204, 191, 229, 169, 189, 223, 206, 224, 220,
    218, 164, 221, 236, 232, 198, 192, 179, 193, 183, 163, 181, 174, 180, 154, 249,
    177, 246, 225, 245, 242, 254, 238, 228, 237, 251, 182, 216, 243, 235, 250, 248,
    241, 171, 247, 252, 253, 239, 215, 202, 212, 219, 173, 176, 167, 175, 161,  27,
    155, 104, 143, 124, 101, 111,  88, 119, 114, 105,  68,  80,  84, 116, 110,  86,
    120,  77,  76, 109, 153,  82,  91, 106, 131, 147,  92,  95, 148, 144,  69, 146,
    165, 142, 100, 122, 134, 103, 117, 118, 112, 152,  73, 149, 107, 126, 102,  78,
    130, 136, 129, 121, 135, 132, 145,  63, 139,  70, 133, 115, 140, 127, 137,  85,
     28,  29, 166, 157, 125, 138,  71,  30,  72,  81,  64,  65,  75,  31,  83,  99,
    150, 141,  32,  33,  34,  35,  36,  96,  89,  90,  37,  38,  39,  40,  41,  42,
    113, 123, 156,  79,  97, 108,  94,  93,  87,  98,  58,  43,  44,  45,  46,  74,
     67,  47,  48,  62,  59,  49,  60,  50,  51,  52,  57,  53,  54,  66,  55,  56,
};
// clang-format on

}  // namespace

unsigned NeedleSearch::rank(unsigned char byte) {
    return kRanks[byte];
}

// An empty list is allowed, and find() then returns npos. An empty string is not, since pick()
// takes the front of its list of places, and the block searches have slots for just kMaxNeedles
// strings.
NeedleSearch::NeedleSearch(const std::vector<std::string>& needles) {
    for (const auto& text : needles) {
        Needle n;
        n.text = text;
        needles_.push_back(std::move(n));
    }
    pick([](unsigned char byte) { return static_cast<std::uint64_t>(rank(byte)); });
}

// As a template it can stay in this source file, because both uses, with ranks alone and with
// sample counts, are here.
template <class Cost>
void NeedleSearch::pick(const Cost& cost) {
    reach_ = 0;
    for (auto& n : needles_) {
        const std::string& text = n.text;
        std::vector<std::size_t> places(text.size());
        for (std::size_t i = 0; i < places.size(); ++i)
            places[i] = i;
        // The sort is stable, so among bytes of equal cost the earlier place wins. With the ranks,
        // "eel" orders as l (243), e, e (254 each), which gives first = 2 and second = 0.
        std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
            return cost(static_cast<unsigned char>(text[a])) < cost(static_cast<unsigned char>(text[b]));
        });
        n.first = places.front();
        // Two different bytes tell more than one byte twice.
        n.second = places.front();
        for (const std::size_t p : places) {
            if (text[p] != text[n.first]) {
                n.second = p;
                break;
            }
        }
        // A text of one repeated byte, such as "aaa", gets places 0 and 1; a single-byte text
        // keeps place 0 for both and is tested on it twice.
        if (n.second == n.first && places.size() > 1)
            n.second = places[1];
        // The maximum over all texts, so that one bound keeps every block load inside the searched
        // text.
        reach_ = std::max({reach_, n.first, n.second});
    }
}

void NeedleSearch::learn(std::string_view sample) {
    std::array<std::uint64_t, 256> seen{};
    // The cast matters where char is signed: byte 0xC3 would be -61 and index far outside the
    // table.
    for (const char c : sample)
        ++seen[static_cast<unsigned char>(c)];
    // The count sits above the eight bits of the rank, so the rank only breaks ties: seen twice
    // with rank 200 costs 712, less than seen three times with rank 0, 768. An empty sample leaves
    // the ranks alone to decide.
    pick([&](unsigned char byte) { return (seen[byte] << 8) | rank(byte); });
}

// Needs at <= text.size(), or the subtraction wraps around.
bool NeedleSearch::starts_at(std::string_view text, std::size_t at) const {
    for (const auto& n : needles_)
        if (n.text.size() <= text.size() - at &&
            std::memcmp(text.data() + at, n.text.data(), n.text.size()) == 0)
            return true;
    return false;
}

std::size_t NeedleSearch::confirmed(std::string_view text, std::size_t at,
                                    const std::array<unsigned, kMaxNeedles>& hits, unsigned any) const {
    // Clearing the lowest set bit each round visits candidates from left to right, so the first
    // one confirmed is the earliest: 0b10100 gives place 2, then place 4.
    for (; any != 0; any &= any - 1) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctz(any));
        for (std::size_t k = 0; k < needles_.size(); ++k) {
            const Needle& n = needles_[k];
            // The length is checked before memcmp because the blocks only guarantee reach_ bytes
            // past a start, and a text may be longer than that.
            if (((hits[k] >> bit) & 1u) != 0 && n.text.size() <= text.size() - at - bit &&
                std::memcmp(text.data() + at + bit, n.text.data(), n.text.size()) == 0)
                return at + bit;
        }
    }
    return std::string_view::npos;
}

#if defined(__x86_64__)
// The same look as below, thirty-two places at a time, where the processor has AVX2: the search goes at
// the pace of reading the text, most of a large file's time.
__attribute__((target("avx2"))) std::size_t NeedleSearch::find_wide(std::string_view text,
                                                                    std::size_t& at) const {
    const char* data = text.data();
    std::array<__m256i, kMaxNeedles> firsts{};
    std::array<__m256i, kMaxNeedles> seconds{};
    const std::size_t count = needles_.size();
    for (std::size_t k = 0; k < count; ++k) {
        firsts[k] = _mm256_set1_epi8(needles_[k].text[needles_[k].first]);
        seconds[k] = _mm256_set1_epi8(needles_[k].text[needles_[k].second]);
    }
    // The caller must have checked that the text holds reach_ + 32 bytes, since this subtraction
    // is unsigned.
    for (const std::size_t last = text.size() - reach_ - 32; at <= last; at += 32) {
        std::array<unsigned, kMaxNeedles> hits{};
        unsigned any = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const __m256i a = _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + needles_[k].first)),
                firsts[k]);
            const __m256i b = _mm256_cmpeq_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + needles_[k].second)),
                seconds[k]);
            hits[k] = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
            any |= hits[k];
        }
        if (const std::size_t found = confirmed(text, at, hits, any); found != std::string_view::npos)
            return found;
    }
    return std::string_view::npos;
}
#endif

std::size_t NeedleSearch::find(std::string_view text, std::size_t from) const {
    if (needles_.empty() || from > text.size())
        return std::string_view::npos;
    std::size_t at = from;
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    // The size test comes first so that the subtraction after it cannot wrap. With 100 bytes and
    // reach_ 5, the wide search takes starts 0 to 63, the next loop 64 to 79, and the last one 80
    // to 99.
    if (wide && text.size() >= reach_ + 32 && at <= text.size() - reach_ - 32) {
        if (const std::size_t found = find_wide(text, at); found != std::string_view::npos)
            return found;
    }
#endif
#if defined(__SSE2__)
    const char* data = text.data();
    if (text.size() >= reach_ + 16) {
        std::array<__m128i, kMaxNeedles> firsts{};
        std::array<__m128i, kMaxNeedles> seconds{};
        const std::size_t count = needles_.size();
        for (std::size_t k = 0; k < count; ++k) {
            firsts[k] = _mm_set1_epi8(needles_[k].text[needles_[k].first]);
            seconds[k] = _mm_set1_epi8(needles_[k].text[needles_[k].second]);
        }
        // Sixteen candidate starts at a time, while every byte they look at lies within the text.
        for (const std::size_t last = text.size() - reach_ - 16; at <= last; at += 16) {
            std::array<unsigned, kMaxNeedles> hits{};
            unsigned any = 0;
            for (std::size_t k = 0; k < count; ++k) {
                const __m128i a = _mm_cmpeq_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + needles_[k].first)),
                    firsts[k]);
                const __m128i b = _mm_cmpeq_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + needles_[k].second)),
                    seconds[k]);
                hits[k] = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b)));
                any |= hits[k];
            }
            if (const std::size_t found = confirmed(text, at, hits, any); found != std::string_view::npos)
                return found;
        }
    }
#endif
    // Covers starts too near the end for a block load, where a short text can still fit, and the
    // whole search when the text is short or SSE2 is not compiled in.
    for (; at < text.size(); ++at)
        if (starts_at(text, at))
            return at;
    return std::string_view::npos;
}

}  // namespace ostrel::tools
