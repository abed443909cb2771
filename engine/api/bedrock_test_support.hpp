// Test-only: AWS event-stream frames as a real server writes them (both CRC-32 checksums filled in), for the
// Bedrock stream tests and benchmark. Include from tests and benchmarks only.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::api::test {

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
inline std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
    static const auto kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return table;
    }();
    crc = ~crc;
    for (unsigned char b : bytes)
        crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// One header of string type (7).
inline std::string string_header(std::string_view name, std::string_view value) {
    std::string out;
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back(7);
    out.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(value.size() & 0xFF));
    out += value;
    return out;
}

// A frame around raw header bytes and a payload, with both checksums.
inline std::string raw_frame(std::string_view headers, std::string_view payload) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
    put_be32(out, static_cast<std::uint32_t>(headers.size()));
    put_be32(out, crc32(out));
    out += headers;
    out += payload;
    put_be32(out, crc32(out));
    return out;
}

// An event frame as ConverseStream sends it: ":event-type", ":content-type" and ":message-type" headers.
inline std::string event_frame(std::string_view event_type, const nlohmann::json& payload) {
    return raw_frame(string_header(":event-type", event_type) +
                         string_header(":content-type", "application/json") +
                         string_header(":message-type", "event"),
                     payload.dump());
}

// An exception frame: ":exception-type" and ":message-type" "exception".
inline std::string exception_frame(std::string_view exception_type, const nlohmann::json& payload) {
    return raw_frame(string_header(":exception-type", exception_type) +
                         string_header(":content-type", "application/json") +
                         string_header(":message-type", "exception"),
                     payload.dump());
}

}  // namespace ostrel::api::test
