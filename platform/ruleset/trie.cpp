#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset::detail {
namespace {

// Without a processor-specific build a popcount is a library call; these few operations are faster.
constexpr std::uint64_t kOnes = 0x0101010101010101;

// The count of one bits in each byte of x, each in its byte.
constexpr std::uint64_t byte_counts(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555);
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
}

constexpr unsigned ones(std::uint64_t x) {
    return static_cast<unsigned>((byte_counts(x) * kOnes) >> 56);
}

// kSelectInByte[b][n]: the position of set bit number n (from 0) of the byte b.
constexpr auto kSelectInByte = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned n = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((b >> bit) & 1)
                t[b][n++] = static_cast<std::uint8_t>(bit);
        }
    }
    return t;
}();

// The position (0..63) of set bit number `n` (from 0) of `word`, which has more than `n` set bits.
unsigned select_in_word(std::uint64_t word, unsigned n) {
    const std::uint64_t running = byte_counts(word) * kOnes;  // byte i: the ones in bytes 0 to i
    unsigned byte = 0;
    while (((running >> (8 * byte)) & 0xff) <= n)
        ++byte;
    const unsigned before = byte == 0 ? 0 : (running >> (8 * (byte - 1))) & 0xff;
    return 8 * byte + kSelectInByte[(word >> (8 * byte)) & 0xff][n - before];
}

class BitWriter {
  public:
    void push(bool one) {
        if (size_ % 64 == 0)
            words_.push_back(0);
        if (one)
            words_.back() |= std::uint64_t{1} << (size_ % 64);
        ++size_;
    }
    void set(std::size_t pos) {
        if (words_.size() <= pos / 64)
            words_.resize(pos / 64 + 1);
        words_[pos / 64] |= std::uint64_t{1} << (pos % 64);
    }
    std::vector<std::uint64_t> take() { return std::move(words_); }

  private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

}  // namespace

Trie Trie::build(std::vector<std::string> keys) {
    for (auto& k : keys)
        std::reverse(k.begin(), k.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    // Breadth first: each node is the run of sorted keys that share its prefix. The key equal to the prefix,
    // if any, sorts first in the run and makes the node a leaf.
    struct Node {
        std::size_t lo, hi, depth;
    };
    std::vector<Node> queue{{0, keys.size(), 0}};
    BitWriter bits, leaves;
    Trie t;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const Node node = queue[head];
        std::size_t i = node.lo;
        if (i < node.hi && keys[i].size() == node.depth) {
            leaves.set(head);
            ++i;
        }
        while (i < node.hi) {
            const char label = keys[i][node.depth];
            std::size_t j = i + 1;
            while (j < node.hi && keys[j][node.depth] == label)
                ++j;
            bits.push(false);
            t.labels_.push_back(label);
            queue.push_back({i, j, node.depth + 1});
            i = j;
        }
        bits.push(true);
    }
    t.bits_ = bits.take();
    t.leaves_ = leaves.take();
    t.leaves_.resize((queue.size() + 63) / 64);
    t.index();
    return t;
}

base::Result<Trie, std::string> Trie::adopt(std::vector<std::uint64_t> leaves,
                                            std::vector<std::uint64_t> bits, std::string labels) {
    Trie t;
    t.leaves_ = std::move(leaves);
    t.bits_ = std::move(bits);
    t.labels_ = std::move(labels);
    t.index();
    if (t.nodes_ == 0)
        return t;  // no node, not even a root: it matches nothing
    // Node u's edges lie between its closing one bit and the next, so every node's edges end inside the
    // bitmap. An edge's label is labels[zero bits before it] and its child is the count of zero bits up to
    // and including it: both stay in range when the zero bits before the last one bit number no more than
    // the labels and fewer than the nodes.
    std::size_t last_word = t.bits_.size() - 1;
    while (t.bits_[last_word] == 0)
        --last_word;
    const std::size_t last_one = last_word * 64 + 63 - std::countl_zero(t.bits_[last_word]);
    const std::size_t edges = last_one + 1 - t.nodes_;
    if (edges >= t.nodes_)
        return base::err(fmt::format("the label bitmap holds {} edges for {} nodes", edges, t.nodes_));
    if (edges > t.labels_.size())
        return base::err(fmt::format("the label bitmap points outside the labels ({} edges, {} labels)",
                                     edges, t.labels_.size()));
    return t;
}

void Trie::index() {
    rank_.resize(bits_.size() + 1);
    select_.clear();
    std::size_t seen = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
        rank_[w] = static_cast<std::uint32_t>(seen);
        const std::size_t after = seen + ones(bits_[w]);
        for (std::size_t k = (seen + 63) / 64 * 64; k < after; k += 64)
            select_.push_back(static_cast<std::uint32_t>(w));
        seen = after;
    }
    rank_.back() = static_cast<std::uint32_t>(seen);
    nodes_ = seen;
    rank_.shrink_to_fit();
    select_.shrink_to_fit();
}

std::size_t Trie::rank1(std::size_t pos) const {
    const std::size_t w = pos / 64, r = pos % 64;
    if (r == 0)
        return rank_[w];
    return rank_[w] + ones(bits_[w] & ((std::uint64_t{1} << r) - 1));
}

std::size_t Trie::node_start(std::size_t u) const {
    if (u == 0)
        return 0;
    // Node u starts right after one bit number u - 1 (from 0).
    const std::size_t k = u - 1;
    std::size_t w = select_[k / 64];
    while (rank_[w + 1] <= k)
        ++w;
    return w * 64 + select_in_word(bits_[w], static_cast<unsigned>(k - rank_[w])) + 1;
}

bool Trie::leaf(std::size_t u) const {
    return u / 64 < leaves_.size() && ((leaves_[u / 64] >> (u % 64)) & 1) != 0;
}

std::size_t Trie::next_one(std::size_t pos) const {
    std::size_t w = pos / 64;
    std::uint64_t x = bits_[w] & (~std::uint64_t{0} << (pos % 64));
    while (x == 0)
        x = bits_[++w];
    return w * 64 + std::countr_zero(x);
}

bool Trie::matches(std::string_view name) const {
    if (nodes_ == 0)
        return false;
    const std::size_t n = name.size();
    std::size_t u = 0, pos = 0;
    for (std::size_t i = 0;; ++i) {
        // Node u's edges lie in [pos, end); edge q carries labels[q - u], in byte order, so the two markers
        // come before any byte of a name.
        const std::size_t end = next_one(pos);
        const char* first = labels_.data() + (pos - u);
        const char* last = labels_.data() + (end - u);
        const bool more = i < n;
        for (const char* l = first; l != last && static_cast<unsigned char>(*l) <= kDotSuffix; ++l) {
            if (*l == kDotSuffix || (*l == kSuffix && (!more || name[n - 1 - i] == '.')))
                return true;
        }
        if (!more)
            return leaf(u);
        const char c = name[n - 1 - i];
        const char* edge = std::lower_bound(first, last, c, [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        });
        if (edge == last || *edge != c)
            return false;
        const std::size_t q = pos + static_cast<std::size_t>(edge - first);
        u = q + 1 - rank1(q + 1);
        pos = node_start(u);
    }
}

}  // namespace tolm::ruleset::detail
