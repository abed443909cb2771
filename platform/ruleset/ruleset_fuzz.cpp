// The reader over any bytes: it returns a set or an error, never reads past its input, never hangs, and a
// set it returns answers every question. An input starting with 1, 2 or 3 is that version's inflated body,
// compressed here, so that mutations reach the rules and not only the zlib stream; any other input is a
// whole file. A file the reader takes must stop being taken without its last byte. And a rule set written
// from the input (exact names, suffixes with and without their leading dot, keywords, IPv4 and IPv6 blocks
// of any prefix) matches, written in either version and read back, and compiled in memory, exactly the
// names and addresses its entries say: names and addresses made from the entries themselves (each entry,
// names below and beside it, addresses at a block's edges and just past them) and from the input.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ruleset/ruleset.hpp"
#include "testing/fuzz_check.hpp"

using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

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

using namespace tolm::ruleset;

std::string name_of(FuzzInput& in) {
    static constexpr std::string_view kLabels[] = {"a",   "b", "cn",     "com", "example",
                                                   "x-1", "0", "google", "api"};
    std::string name(kLabels[in.below(std::size(kLabels))]);
    for (std::size_t n = in.below(4); n > 0; --n)
        name = std::string(kLabels[in.below(std::size(kLabels))]) + "." + name;
    return name;
}

Cidr cidr_of(FuzzInput& in) {
    Cidr c;
    c.v6 = in.flag();
    const std::size_t bytes = c.v6 ? 16 : 4;
    c.prefix = static_cast<std::uint8_t>(in.below(8 * bytes + 1));
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t kept = std::min<std::size_t>(8, c.prefix > 8 * i ? c.prefix - 8 * i : 0);
        c.addr[i] = static_cast<std::uint8_t>(in.byte() & (0xff00 >> kept));
    }
    return c;
}

// What the entries say, read off them directly.
bool in_block(const Cidr& c, const Address& a) {
    Address plain = a;
    if (a.v6 && std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a.bytes[10] == 0xff && a.bytes[11] == 0xff) {
        plain.v6 = false;
        std::copy(a.bytes.begin() + 12, a.bytes.end(), plain.bytes.begin());
    }
    if (plain.v6 != c.v6)
        return false;
    for (std::size_t bit = 0; bit < c.prefix; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((plain.bytes[bit / 8] & mask) != (c.addr[bit / 8] & mask))
            return false;
    }
    return true;
}

bool says(const RuleSet& set, const Connection& c) {
    const std::string_view name = c.domain;
    const auto suffix = [&](std::string_view s) {
        if (s.starts_with('.'))  // every name that ends with it
            return name.ends_with(s);
        return name == s ||
               (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.');
    };
    if (!name.empty() &&
        (std::find(set.domain.begin(), set.domain.end(), name) != set.domain.end() ||
         std::any_of(set.domain_suffix.begin(), set.domain_suffix.end(), suffix) ||
         std::any_of(set.domain_keyword.begin(), set.domain_keyword.end(),
                     [&](const std::string& k) { return name.find(k) != std::string_view::npos; })))
        return true;
    for (const Address& a : c.destinations)
        for (const Cidr& block : set.ip_cidr)
            if (in_block(block, a))
                return true;
    return false;
}

void check_written_set(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    RuleSet set;
    for (std::size_t n = in.below(6); n > 0; --n) {
        switch (in.below(4)) {
            case 0:
                set.domain.push_back(name_of(in));
                break;
            case 1:
                set.domain_suffix.push_back((in.flag() ? "." : "") + name_of(in));
                break;
            case 2:
                set.domain_keyword.push_back(name_of(in).substr(0, 1 + in.below(6)));
                break;
            default:
                set.ip_cidr.push_back(cidr_of(in));
                break;
        }
    }
    fuzz_check(validate(set).ok());
    std::vector<Matcher> matchers = {compile(set)};
    for (std::uint8_t version : {1, 2}) {
        auto read = decode(encode(set, version));
        fuzz_check(read.ok());
        matchers.push_back(*read);
    }

    // Names from the entries (each, below it, beside it, cut short) and from the input.
    std::vector<std::string> names = {"", name_of(in), name_of(in)};
    for (const auto* list : {&set.domain, &set.domain_suffix, &set.domain_keyword}) {
        for (const std::string& entry : *list) {
            const std::string bare = entry.starts_with('.') ? entry.substr(1) : entry;
            for (const std::string& name : {bare, "www." + bare, "x" + bare, bare + ".org", "." + bare,
                                            bare.substr(1), "a" + entry + "z"})
                names.push_back(name);
        }
    }
    // Addresses at each block's edges and just past them, as given and IPv4-mapped.
    std::vector<Address> addresses(2);
    addresses[1].v6 = true;
    for (std::size_t i = 0; i < 16; ++i)
        addresses[0].bytes[i] = addresses[1].bytes[i] = in.byte();
    for (const Cidr& c : set.ip_cidr) {
        const std::size_t bytes = c.v6 ? 16 : 4;
        Address low{c.addr, c.v6};
        Address high = low;
        for (std::size_t bit = c.prefix; bit < 8 * bytes; ++bit)
            high.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        Address below = low, above = high;
        for (std::size_t i = bytes; i-- > 0 && below.bytes[i]-- == 0;) {
        }
        for (std::size_t i = bytes; i-- > 0 && ++above.bytes[i] == 0;) {
        }
        for (const Address& a : {low, high, below, above}) {
            addresses.push_back(a);
            if (!a.v6) {
                Address mapped{{}, true};
                mapped.bytes[10] = mapped.bytes[11] = 0xff;
                std::copy(a.bytes.begin(), a.bytes.begin() + 4, mapped.bytes.begin() + 12);
                addresses.push_back(mapped);
            }
        }
    }
    for (const std::string& name : names) {
        for (std::size_t at = 0; at <= addresses.size(); ++at) {
            // The name alone, then with each address.
            const Connection c{name, std::span(addresses).subspan(at == 0 ? 0 : at - 1, at == 0 ? 0 : 1), 443,
                               "tcp"};
            const bool want = says(set, c);
            for (const Matcher& m : matchers)
                fuzz_check(m.matches(c) == want);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_written_set(data, size);
    const auto file = file_of(data, size);
    auto set = decode(file);
    if (!set.ok()) {
        fuzz_check(!set.error().message().empty());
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

    fuzz_check(!decode(std::span(file).first(file.size() - 1)).ok());
    return 0;
}
