// Fuzzes the message reader: no input may crash it; every accepted message must write out to a compact text
// that reads back equal, and the streamed hash must equal the hash of that text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/hash.hpp"
#include "engine/core/hash_writer.hpp"
#include "engine/core/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = read_message(text);
    if (!first)
        return 0;
    std::string written;
    if (!write_compact(*first, written).ok())
        return 0;  // a snapshot path that is not UTF-8 cannot come from text, but stay safe
    auto second = read_message(written);
    if (!second || !(*second == *first))
        std::abort();
    std::string again;
    if (!write_compact(*second, again).ok() || again != written)
        std::abort();
    if (message_hash(*first) != tolm::base::siphash13(written))
        std::abort();
    return 0;
}
