// Fuzzes the settings reader: no input may crash it, and every accepted text must write out to a text that
// reads back to the same record and writes out the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ostrel::core::Settings;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = Settings::parse_file(text, "fuzz.json");
    if (!first)
        return 0;
    std::string written = first->to_text();
    auto second = Settings::parse_file(written, "fuzz.json");
    if (!second || !(*second == *first) || second->to_text() != written)
        std::abort();
    return 0;
}
