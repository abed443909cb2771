#include "engine/tools/char_diff.hpp"

#include <algorithm>

namespace ostrel::tools {

namespace {

// The kept count; none when it is below `at_least` (the search stops as soon as that is certain).
template <class Char>
std::optional<std::size_t> common_run_elements(const Char* a, std::size_t a_size, const Char* b,
                                               std::size_t b_size, std::size_t at_least,
                                               std::chrono::steady_clock::time_point deadline) {
    // Common ends cost nothing to keep and shorten the search.
    std::size_t prefix = 0;
    while (prefix < a_size && prefix < b_size && a[prefix] == b[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < a_size - prefix && suffix < b_size - prefix &&
           a[a_size - 1 - suffix] == b[b_size - 1 - suffix])
        ++suffix;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a_size - prefix - suffix);
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(b_size - prefix - suffix);
    if (n == 0 || m == 0)
        return prefix + suffix >= at_least ? std::optional(prefix + suffix) : std::nullopt;
    const Char* x = a + prefix;
    const Char* y = b + prefix;

    // v[k + offset]: the furthest x reached on diagonal k (k = x - y) with d edits. Each step reads only
    // what the step before wrote (the first reads v[1 + offset]), so a buffer kept between calls serves: the
    // closest-region scan runs this for every line of a file.
    const std::ptrdiff_t max = n + m;
    const std::ptrdiff_t offset = max + 1;
    // d edits keep (n + m - d) / 2 of the middle: more edits than this keep fewer than `at_least`.
    const std::size_t ends = prefix + suffix;
    const std::ptrdiff_t most_edits =
        at_least <= ends ? max : max - 2 * static_cast<std::ptrdiff_t>(at_least - ends);
    thread_local std::vector<std::ptrdiff_t> buffer;
    if (buffer.size() < static_cast<std::size_t>(2 * max + 3))
        buffer.resize(static_cast<std::size_t>(2 * max + 3));
    std::ptrdiff_t* v = buffer.data();
    v[1 + offset] = 0;
    for (std::ptrdiff_t d = 0; d <= max; ++d) {
        if (d > most_edits)
            return std::nullopt;
        if ((d & 63) == 63 && std::chrono::steady_clock::now() > deadline)
            return prefix + suffix;
        for (std::ptrdiff_t k = -d; k <= d; k += 2) {
            std::ptrdiff_t px;
            if (k == -d || (k != d && v[k - 1 + offset] < v[k + 1 + offset]))
                px = v[k + 1 + offset];  // a step down: an insertion
            else
                px = v[k - 1 + offset] + 1;  // a step right: a deletion
            std::ptrdiff_t py = px - k;
            while (px < n && py < m && x[px] == y[py]) {
                ++px;
                ++py;
            }
            v[k + offset] = px;
            if (px >= n && py >= m)
                return prefix + suffix + static_cast<std::size_t>((n + m - d) / 2);
        }
    }
    return prefix + suffix;
}

}  // namespace

std::size_t common_characters(const std::u32string& a, const std::u32string& b,
                              std::chrono::steady_clock::time_point deadline) {
    return *common_run_elements(a.data(), a.size(), b.data(), b.size(), 0, deadline);
}

std::optional<std::size_t> common_characters_at_least(const std::u32string& a, const std::u32string& b,
                                                      std::size_t at_least,
                                                      std::chrono::steady_clock::time_point deadline) {
    return common_run_elements(a.data(), a.size(), b.data(), b.size(), at_least, deadline);
}

std::optional<std::size_t> common_ascii_characters_at_least(std::string_view a, std::string_view b,
                                                            std::size_t at_least,
                                                            std::chrono::steady_clock::time_point deadline) {
    return common_run_elements(a.data(), a.size(), b.data(), b.size(), at_least, deadline);
}

}  // namespace ostrel::tools
