// The reader over any bytes: it returns a set or an error, never reads past its input, never hangs, and a
// set it returns answers every question. An input starting with 1, 2 or 3 is that version's inflated body,
// compressed here, so that mutations reach the rules and not only the zlib stream; any other input is a
// whole file. A file the reader takes must stop being taken without its last byte.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/ruleset/ruleset.hpp"

namespace {

std::vector<std::uint8_t> file_of(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || data[0] < 1 || data[0] > 3)
        return std::vector<std::uint8_t>(data, data + size);
    // One compressor for every input: setting one up costs more than compressing a small body.
    static z_stream zs = [] {
        z_stream z{};
        if (deflateInit(&z, Z_BEST_SPEED) != Z_OK)
            std::abort();
        return z;
    }();
    deflateReset(&zs);
    std::vector<std::uint8_t> file(4 + deflateBound(&zs, size - 1));
    file[0] = 'S', file[1] = 'R', file[2] = 'S', file[3] = data[0];
    zs.next_in = const_cast<Bytef*>(data + 1);
    zs.avail_in = static_cast<uInt>(size - 1);
    zs.next_out = file.data() + 4;
    zs.avail_out = static_cast<uInt>(file.size() - 4);
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        std::abort();
    file.resize(file.size() - zs.avail_out);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolm::ruleset;
    const auto file = file_of(data, size);
    auto set = decode(file);
    if (!set.ok()) {
        if (set.error().message().empty())
            std::abort();
        return 0;
    }
    (void)set->unsupported_item();

    // Names made of the input's own bytes walk the trie along the labels a mutated file holds.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> names = {"example.com", "www.google.com", "a", "."};
    for (std::size_t at = 0; at < bytes.size() && names.size() < 12; at += 1 + bytes.size() / 8)
        names.push_back(bytes.substr(at, 64));
    std::vector<Address> addresses(3);
    addresses[1].v6 = addresses[2].v6 = true;
    for (std::size_t i = 0; i < 16 && i < size; ++i)
        addresses[0].bytes[i] = addresses[1].bytes[i] = data[size - 1 - i];
    addresses[2].bytes[10] = addresses[2].bytes[11] = 0xff;  // IPv4-mapped
    std::copy(addresses[0].bytes.begin(), addresses[0].bytes.begin() + 4, addresses[2].bytes.begin() + 12);
    for (auto name : names) {
        for (std::uint16_t port : {0, 80, 443, 65535})
            (void)set->matches(Connection{name, addresses, port, port == 80 ? "udp" : "tcp"});
    }

    if (decode(std::span(file).first(file.size() - 1)).ok())
        std::abort();
    return 0;
}
