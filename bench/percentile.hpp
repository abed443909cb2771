// What the latency benchmarks tell of the times they take: milliseconds since a moment, and a percentile of
// a series (the value below which that share of them lies; 0 for none).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tolm::bench {

inline double ms_since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace tolm::bench
