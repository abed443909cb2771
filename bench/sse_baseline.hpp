// The baseline the stream decoder benchmarks measure against: the least any reader of an SSE body does.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/json.hpp"

namespace tolm::bench {

// memchr to each line end and a JSON parse of each "data: " line; the count of lines that parsed.
inline std::size_t bare_lines_and_json(std::string_view body) {
    const char* at = body.data();
    const char* end = body.data() + body.size();
    std::size_t parsed = 0;
    while (at < end) {
        const auto* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (nl == nullptr)
            break;
        std::string_view line(at, static_cast<std::size_t>(nl - at));
        if (line.starts_with("data: "))
            parsed += tolm::base::parse_json(line.substr(6)).has_value();
        at = nl + 1;
    }
    return parsed;
}

}  // namespace tolm::bench
