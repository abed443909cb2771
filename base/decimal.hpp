// Reading unsigned decimal numbers the way the system's texts write them: ASCII digits with one optional
// leading "+", and nothing else (no blank, no sign "-", no empty text), within the type's range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolm::base {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// Hexadecimal digits (either case, no prefix, no sign, not empty) within `max`: "1F90" is 8080.
std::optional<std::uint64_t> parse_hex(std::string_view text, std::uint64_t max);

// A port or any other unsigned 16-bit number: "+8080" is 8080, "70000", " 80" and "80x" are nothing.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace tolm::base
