/*
 * Turns CIDR blocks into sorted, separate address ranges and tells by binary search whether an
 * address lies in one. from_cidrs makes an inclusive range of each block and merges the ranges of
 * each family; contains relies on the order and gaps this leaves.
 */
#include <algorithm>

#include "platform/ruleset/layout.hpp"

namespace tolm::ruleset::detail {
namespace {

template <class T>
T big_endian(const std::uint8_t* bytes, std::size_t n) {
    T v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

template <class T>
void add_block(std::vector<std::pair<T, T>>& out, const Cidr& c, unsigned width) {
    const T from = big_endian<T>(c.addr.data(), width / 8);
    const unsigned host_bits = width - c.prefix;
    const T host = host_bits == 0 ? T{0} : host_bits == width ? ~T{0} : (T{1} << host_bits) - 1;
    out.emplace_back(from, from | host);
}

// Sorted, with overlapping and touching ranges joined.
template <class T>
void merge(std::vector<std::pair<T, T>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // A range ending at the highest address is tested first, as adding one would wrap to zero.
        // Ranges 1-4 and 5-9 become 1-9.
        if (kept > 0 &&
            (ranges[kept - 1].second == ~T{0} || ranges[i].first <= ranges[kept - 1].second + 1)) {
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, ranges[i].second);
            continue;
        }
        ranges[kept++] = ranges[i];
    }
    ranges.resize(kept);
}

template <class T>
bool in(const std::vector<std::pair<T, T>>& ranges, T x) {
    // Finds the first range that starts after x; only the one before it can hold x.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), x,
                               [](T v, const std::pair<T, T>& r) { return v < r.first; });
    return it != ranges.begin() && x <= std::prev(it)->second;
}

}  // namespace

IpSet IpSet::from_cidrs(const std::vector<Cidr>& cidrs) {
    IpSet s;
    for (const auto& c : cidrs) {
        if (c.v6)
            add_block(s.v6, c, 128);
        else
            add_block(s.v4, c, 32);
    }
    merge(s.v4);
    merge(s.v6);
    s.v4.shrink_to_fit();
    s.v6.shrink_to_fit();
    return s;
}

bool IpSet::contains(const Address& a) const {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.v6)
        return in(v4, big_endian<std::uint32_t>(a.bytes.data(), 4));
    if (std::equal(kMapped, kMapped + 12, a.bytes.begin()))
        return in(v4, big_endian<std::uint32_t>(a.bytes.data() + 12, 4));
    return in(v6, big_endian<U128>(a.bytes.data(), 16));
}

}  // namespace tolm::ruleset::detail
