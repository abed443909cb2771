// The sniffers over any bytes: an answer once given (Done or Error) is the one every longer run of the same
// bytes gets too, so a connection whose first bytes came in pieces is routed as if they had come at once; a
// domain is never an address literal, never upper case, never ends with a dot. And a ClientHello built
// around the input as its server name, sent in records of any size, gives that name once whole and "need
// more" at every cut before.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy-core/proto/sniff.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "testing/fuzz_check.hpp"

namespace sniff = tolm::proxycore::proto::sniff;
using tolm::proxycore::proto::ParseStatus;
using tolm::proxycore::proto::Target;

using tolm::testing::fuzz_check;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Sniffer = sniff::Sniffed (*)(std::span<const std::uint8_t>);

void check_domain(const std::string& domain) {
    fuzz_check(domain.empty() || domain.back() != '.');
    fuzz_check(!Target{domain, 0}.host_is_ip());
    fuzz_check(std::none_of(domain.begin(), domain.end(), [](unsigned char c) { return std::isupper(c); }));
}

// The cuts looked at: every one of the first 160 bytes (where every field of a small message lies), a spread
// of the rest and the last bytes.
std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < size && k < 160; ++k)
        out.push_back(k);
    for (std::size_t k = 160; k < size; k += size / 61 + 1)
        out.push_back(k);
    for (std::size_t k = size > 168 ? size - 8 : 160; k < size; ++k)
        out.push_back(k);
    return out;
}

void check_prefixes(std::span<const std::uint8_t> bytes, Sniffer sniffer) {
    const sniff::Sniffed whole = sniffer(bytes);
    check_domain(whole.domain);
    for (std::size_t k : cuts(bytes.size())) {
        const sniff::Sniffed part = sniffer(bytes.first(k));
        if (part.status == ParseStatus::NeedMore)
            continue;
        fuzz_check(part.status == whole.status && part.domain == whole.domain &&
                   part.protocol == whole.protocol);
    }
}

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// A ClientHello naming `name`, in handshake records of `record` bytes each.
Bytes client_hello(const std::string& name, std::size_t record, bool other_extension) {
    Bytes ext;
    if (other_extension)
        ext = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
    put16(ext, 0);
    put16(ext, name.size() + 5);
    put16(ext, name.size() + 3);
    ext.push_back(0);
    put16(ext, name.size());
    ext.insert(ext.end(), name.begin(), name.end());
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x11);
    body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes message = {0x01, 0x00};
    put16(message, body.size());
    message.insert(message.end(), body.begin(), body.end());
    Bytes out;
    for (std::size_t at = 0; at < message.size(); at += record) {
        const std::size_t n = std::min(record, message.size() - at);
        out.insert(out.end(), {0x16, 0x03, 0x01});
        put16(out, n);
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_prefixes(bytes, sniff::tls);
    check_prefixes(bytes, sniff::http);
    for (int want = 1; want < 4; ++want) {
        const sniff::Sniffed any = sniff::any(bytes, want & 1, want & 2);
        const sniff::Sniffed tls = sniff::tls(bytes), http = sniff::http(bytes);
        if (any.status == ParseStatus::Done)
            fuzz_check((any.protocol == "http" && (want & 1) && http.status == ParseStatus::Done) ||
                       (any.protocol == "tls" && (want & 2) && tls.status == ParseStatus::Done));
        else
            fuzz_check(any.status == (((want & 1) && http.status == ParseStatus::NeedMore) ||
                                              ((want & 2) && tls.status == ParseStatus::NeedMore)
                                          ? ParseStatus::NeedMore
                                          : ParseStatus::Error));
    }

    if (size < 1 || size > 256)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Bytes hello = client_hello(name, 1 + data[0] % 64 + (data[0] >= 128 ? 16384 : 0), data[0] & 1);
    const sniff::Sniffed s = sniff::tls(hello);
    fuzz_check(s.status == ParseStatus::Done && s.protocol == "tls");
    std::string expected = name;
    while (!expected.empty() && expected.back() == '.')
        expected.pop_back();
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fuzz_check(s.domain == (Target{expected, 0}.host_is_ip() ? std::string() : expected));
    for (std::size_t k : cuts(hello.size()))
        fuzz_check(sniff::tls(std::span(hello).first(k)).status == ParseStatus::NeedMore);
    return 0;
}
