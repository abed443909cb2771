#include "engine/tools/char_diff.hpp"

#include <algorithm>

namespace ostrel::tools {

std::size_t common_characters(const std::u32string& a, const std::u32string& b,
                              std::chrono::steady_clock::time_point deadline) {
    // Common ends cost nothing to keep and shorten the search.
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size() - prefix - suffix);
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(b.size() - prefix - suffix);
    if (n == 0 || m == 0)
        return prefix + suffix;
    const char32_t* x = a.data() + prefix;
    const char32_t* y = b.data() + prefix;

    // v[k + offset]: the furthest x reached on diagonal k (k = x - y) with d edits.
    const std::ptrdiff_t max = n + m;
    const std::ptrdiff_t offset = max + 1;
    std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 3), 0);
    for (std::ptrdiff_t d = 0; d <= max; ++d) {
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

}  // namespace ostrel::tools
