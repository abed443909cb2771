// Membership in the fixed tables of names that the shell check looks every word or command up in. Most
// words are in none: an index by length and first letter turns those away at once, and a word that shares
// both with some names is compared with those alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

namespace ostrel::core::shell_scan {

// Whether `name` is one of `Names` (an array of string views with static storage, of at most 255 names).
template <const auto& Names>
bool named(std::string_view name) {
    constexpr std::size_t kLongest = 32;
    struct Index {
        std::vector<std::string_view> names;  // by length, then first letter
        // Where the names of each length and first letter begin in `names`, and how many there are.
        std::array<std::array<std::uint8_t, 256>, kLongest + 1> from{};
        std::array<std::array<std::uint8_t, 256>, kLongest + 1> count{};
        Index() {
            for (std::string_view n : Names)
                if (!n.empty() && n.size() <= kLongest)
                    names.push_back(n);
            std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
            for (std::size_t k = names.size(); k-- > 0;) {
                const auto first = static_cast<unsigned char>(names[k].front());
                from[names[k].size()][first] = static_cast<std::uint8_t>(k);
                ++count[names[k].size()][first];
            }
        }
    };
    static const Index index;
    if (name.empty() || name.size() > kLongest)
        return false;
    const auto first = static_cast<unsigned char>(name.front());
    const std::size_t from = index.from[name.size()][first];
    for (std::size_t k = from; k < from + index.count[name.size()][first]; ++k)
        if (std::memcmp(index.names[k].data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

}  // namespace ostrel::core::shell_scan
