// The baseline the stream decoder benchmarks measure against (the least any reader of an SSE body does), and
// the loops they share to feed a body to a decoder in chunks.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/stream_parser.hpp"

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

// `body` pushed through a fresh line splitter `chunk` bytes at a time; the count of lines it gave.
template <class Decoder = ostrel::api::SseByteDecoder>
std::size_t lines_in_chunks(std::string_view body, std::size_t chunk) {
    Decoder bytes;
    std::vector<std::string_view> lines;
    std::size_t count = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        lines.clear();
        bytes.push(body.substr(at, chunk), lines);
        count += lines.size();
    }
    return count;
}

// `body` pushed through the line splitter `chunk` bytes at a time into `handler`; the count of stream items.
inline std::size_t sse_items_in_chunks(ostrel::api::SseLineHandler& handler, std::string_view body,
                                       std::size_t chunk) {
    ostrel::api::SseByteDecoder bytes;
    std::vector<std::string_view> lines;
    std::vector<ostrel::api::StreamItem> items;
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        lines.clear();
        bytes.push(body.substr(at, chunk), lines);
        for (auto line : lines) {
            handler.on_line(line, items);
            events += items.size();
            items.clear();
        }
    }
    handler.on_end(items);
    return events + items.size();
}

}  // namespace tolm::bench
