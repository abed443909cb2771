// The helper's wire format over any bytes. What decodes encodes again, in no more bytes than it came in,
// and that encoding decodes to the same dictionary; no message is a part of a longer one (a cut one is
// refused); a frame is its encoding behind its length. A dictionary built from the input encodes and
// decodes back to itself, and the readers answer what was set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"
#include "testing/fuzz_check.hpp"
#include "tun/xpc/message.hpp"

namespace xpc = tolm::tun::xpc;

using tolm::testing::fuzz_check;

namespace {

void check_frame(const xpc::Dictionary& dict) {
    const xpc::Bytes encoded = xpc::encode(dict);
    const auto decoded = xpc::decode(encoded);
    fuzz_check(decoded && *decoded == dict);
    const auto framed = xpc::frame(dict);
    fuzz_check(framed.has_value() == (encoded.size() <= xpc::kMaxMessageBytes));
    if (framed) {
        fuzz_check(framed->size() == 4 + encoded.size());
        fuzz_check((std::size_t{(*framed)[0]} << 24 | std::size_t{(*framed)[1]} << 16 |
                    std::size_t{(*framed)[2]} << 8 | (*framed)[3]) == encoded.size());
        fuzz_check(std::equal(encoded.begin(), encoded.end(), framed->begin() + 4));
    }
    for (const auto& [key, value] : dict) {
        // (The readers look a key up as the setters write it: a key holding a NUL byte is no key to them.)
        if (std::holds_alternative<std::string>(value) && key.find('\0') == std::string::npos) {
            const auto text = xpc::get_string(dict, key);
            fuzz_check(text && tolm::base::utf8::is_valid(*text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto decoded = xpc::decode(bytes);
    if (decoded) {
        fuzz_check(xpc::encode(*decoded).size() <= size);
        check_frame(*decoded);
        for (std::size_t k : {std::size_t{0}, size / 2, size - 1})
            if (k < size)
                fuzz_check(!xpc::decode(bytes.first(k)));
    } else {
        fuzz_check(!decoded.error().empty());
    }

    // The input as entries: a kind byte, a key length, the key, a value length, the value.
    xpc::Dictionary dict;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const std::uint8_t kind = data[pos] % 4;
        const std::size_t key_length = std::min<std::size_t>(data[pos + 1] % 16, size - pos - 2);
        const std::string key(reinterpret_cast<const char*>(data) + pos + 2, key_length);
        pos += 2 + key_length;
        const std::size_t value_length =
            pos < size ? std::min<std::size_t>(data[pos] % 64, size - pos - 1) : 0;
        const std::string_view value(reinterpret_cast<const char*>(data) + pos + 1,
                                     pos < size ? value_length : 0);
        pos += 1 + value_length;
        if (kind == 0)
            xpc::dict_set_bool(dict, key, value.size() % 2);
        else if (kind == 1)
            xpc::dict_set_int64(dict, key, static_cast<std::int64_t>(std::hash<std::string_view>{}(value)));
        else if (kind == 2)
            xpc::dict_set_string(dict, key, value);
        else
            xpc::dict_set_data(dict, key, xpc::Bytes(value.begin(), value.end()));
    }
    check_frame(dict);
    (void)xpc::describe(dict);
    return 0;
}
