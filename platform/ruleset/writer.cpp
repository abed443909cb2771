/*
 * Turns a rule set into its binary form: plain magic bytes and a version byte, then a zlib stream.
 * encode takes the uncompressed body from body_of, which writes at most one rule as a series of
 * tagged items. The put_ helpers append to the one vector they are given, so the order of calls is
 * the layout.
 */
#include <zlib.h>

#include <new>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset {
namespace {

using namespace detail;

// Seven bits go into each byte, lowest group first, and the top bit says that more follow: 300
// becomes 0xAC 0x02, and 0 still takes one byte.
void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7)
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
}

template <class T>
void put_big_endian(std::vector<std::uint8_t>& out, T v, unsigned bytes) {
    // The test comes before the decrement, so the unsigned i stops at 0. A count above the size of
    // T would shift too far.
    for (unsigned i = bytes; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_words(std::vector<std::uint8_t>& out, const std::vector<std::uint64_t>& words) {
    put_uvarint(out, words.size());
    for (auto w : words)
        put_big_endian(out, w, 8);
}

template <class T>
void put_ranges(std::vector<std::uint8_t>& out, const std::vector<std::pair<T, T>>& ranges, unsigned width) {
    for (const auto& [from, to] : ranges) {
        put_uvarint(out, width);
        put_big_endian(out, from, width);
        put_uvarint(out, width);
        put_big_endian(out, to, width);
    }
}

std::vector<std::uint8_t> body_of(const RuleSet& set, std::uint8_t version) {
    std::vector<std::uint8_t> body;
    if (set == RuleSet{}) {
        put_uvarint(body, 0);
        return body;
    }
    put_uvarint(body, 1);
    body.push_back(0);  // a default rule
    if (auto keys = domain_keys(set, version); !keys.empty()) {
        const Trie trie = Trie::build(std::move(keys));
        body.push_back(kDomain);
        body.push_back(0);  // layout
        put_words(body, trie.leaves());
        put_words(body, trie.bits());
        put_uvarint(body, trie.labels().size());
        body.insert(body.end(), trie.labels().begin(), trie.labels().end());
    }
    if (!set.domain_keyword.empty()) {
        body.push_back(kDomainKeyword);
        put_uvarint(body, set.domain_keyword.size());
        for (const auto& k : set.domain_keyword) {
            put_uvarint(body, k.size());
            body.insert(body.end(), k.begin(), k.end());
        }
    }
    if (!set.ip_cidr.empty()) {
        const IpSet ip = IpSet::from_cidrs(set.ip_cidr);
        body.push_back(kIpCidr);
        body.push_back(1);  // layout
        // One count covers both families, in eight fixed bytes and not as a uvarint; the length
        // before each address, 4 or 16, tells them apart.
        put_big_endian(body, std::uint64_t{ip.v4.size() + ip.v6.size()}, 8);
        put_ranges(body, ip.v4, 4);
        put_ranges(body, ip.v6, 16);
    }
    body.push_back(kEndOfRule);
    body.push_back(0);  // not inverted
    return body;
}

}  // namespace

std::vector<std::uint8_t> encode(const RuleSet& set, std::uint8_t version) {
    const auto body = body_of(set, version);
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(version);
    // Goes in as the room available and comes back as the bytes written, which is what the last
    // resize cuts to.
    uLongf size = compressBound(body.size());
    out.resize(out.size() + size);
    // With room for the worst case, running out of memory is the one way this fails.
    if (compress2(out.data() + kMagic.size() + 1, &size, body.data(), body.size(), Z_BEST_COMPRESSION) !=
        Z_OK)
        throw std::bad_alloc();
    out.resize(kMagic.size() + 1 + size);
    return out;
}

}  // namespace tolm::ruleset
