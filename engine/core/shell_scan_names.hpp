// Membership in the fixed tables of names that the shell check looks every word or command up in. Most
// words are in none: an index of the lengths and first letters the names have turns those away at once,
// and only a word that shares both with a name is compared with the names.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <iterator>
#include <string_view>

namespace ostrel::core::shell_scan {

// Whether `name` is one of `Names` (an array of string views with static storage).
template <const auto& Names>
bool named(std::string_view name) {
    constexpr std::size_t kLongest = 32;
    struct Index {
        std::array<std::bitset<256>, kLongest + 1> first_letters;  // by length
        Index() {
            for (std::string_view n : Names)
                if (!n.empty() && n.size() <= kLongest)
                    first_letters[n.size()][static_cast<unsigned char>(n.front())] = true;
        }
    };
    static const Index index;
    if (name.empty() || name.size() > kLongest ||
        !index.first_letters[name.size()][static_cast<unsigned char>(name.front())])
        return false;
    return std::find(std::begin(Names), std::end(Names), name) != std::end(Names);
}

}  // namespace ostrel::core::shell_scan
