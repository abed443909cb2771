// A character-level diff (Myers' O(ND) algorithm) reduced to what the edit tools need from it: how many
// characters the two texts keep in common. The search is bounded by a deadline; past it the answer is the
// coarser alignment that keeps only the common prefix and suffix.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tools {

// The number of characters a shortest edit script from `a` to `b` keeps (their longest common subsequence),
// or, once `deadline` has passed, the length of their common prefix plus common suffix.
std::size_t common_characters(const std::u32string& a, const std::u32string& b,
                              std::chrono::steady_clock::time_point deadline);
// The same when only a count of at least `at_least` is of use: none for a smaller count, found out as soon
// as the search has tried more edits than that count allows. Past the deadline the coarser count comes
// back as above, whatever it is.
std::optional<std::size_t> common_characters_at_least(const std::u32string& a, const std::u32string& b,
                                                      std::size_t at_least,
                                                      std::chrono::steady_clock::time_point deadline);
// The same for two texts of ASCII characters only, whose bytes are their characters (no decoding needed).
std::optional<std::size_t> common_ascii_characters_at_least(std::string_view a, std::string_view b,
                                                            std::size_t at_least,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace ostrel::tools
