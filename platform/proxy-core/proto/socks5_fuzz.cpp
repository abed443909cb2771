// The SOCKS5 greeting, request and the address form (also the Shadowsocks request header) over any bytes.
// What a reader consumes lies inside the bytes; a whole message waits for more at every shorter run and
// reads the same with anything after it; an address read writes back as the same bytes, and one written
// from a host and port taken from the input reads back as that host and port.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy-core/proto/socks5.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "testing/fuzz_check.hpp"

namespace proto = tolm::proxycore::proto;
namespace socks5 = tolm::proxycore::proto::socks5;
using proto::ParseStatus;

using tolm::testing::fuzz_check;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every shorter run waits for more; the bytes up to the end read the same as all of them.
template <class Parse, class Same>
void check_whole(std::span<const std::uint8_t> bytes, Parse parse, Same same) {
    const auto whole = parse(bytes);
    if (whole.status != ParseStatus::Done) {
        fuzz_check(whole.consumed == 0);
        for (std::size_t k = 0; k < std::min<std::size_t>(bytes.size(), 300); ++k)
            fuzz_check(parse(bytes.first(k)).status != ParseStatus::Done);
        return;
    }
    fuzz_check(whole.consumed > 0 && whole.consumed <= bytes.size());
    for (std::size_t k = 0; k < whole.consumed; ++k)
        fuzz_check(parse(bytes.first(k)).status == ParseStatus::NeedMore);
    const auto exact = parse(bytes.first(whole.consumed));
    fuzz_check(exact.status == ParseStatus::Done && exact.consumed == whole.consumed && same(exact, whole));
}

bool is_ip(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_whole(bytes, socks5::parse_greeting,
                [](const auto& a, const auto& b) { return a.offers_no_auth == b.offers_no_auth; });
    check_whole(bytes, socks5::parse_request,
                [](const auto& a, const auto& b) { return a.target == b.target; });
    check_whole(bytes, proto::parse_address,
                [](const auto& a, const auto& b) { return a.target == b.target; });

    const auto greeting = socks5::parse_greeting(bytes);
    if (greeting.status == ParseStatus::Done)
        fuzz_check(greeting.offers_no_auth ==
                   (std::find(bytes.begin() + 2, bytes.begin() + static_cast<long>(greeting.consumed),
                              socks5::kNoAuth) != bytes.begin() + static_cast<long>(greeting.consumed)));
    const auto request = socks5::parse_request(bytes);
    if (request.status == ParseStatus::Done) {
        fuzz_check(request.command == socks5::kCmdConnect && request.target.port != 0);
        fuzz_check(request.consumed == 3 + proto::parse_address(bytes.subspan(3)).consumed);
    }

    const auto address = proto::parse_address(bytes);
    if (address.status == ParseStatus::Done && !(bytes[0] == 0x03 && is_ip(address.target.host))) {
        const Bytes written = proto::encode_address(address.target);
        fuzz_check(
            std::equal(written.begin(), written.end(), bytes.begin(), bytes.begin() + address.consumed));
    }

    // The input as a host name (or literal) and a port.
    if (size >= 2 && size <= 257) {
        const proto::Target target{std::string(reinterpret_cast<const char*>(data) + 2, size - 2),
                                   static_cast<std::uint16_t>(data[0] << 8 | data[1])};
        if (!target.host.empty() && target.host.find('\0') == std::string::npos) {
            const Bytes written = proto::encode_address(target);
            const auto read = proto::parse_address(written);
            fuzz_check(read.status == ParseStatus::Done && read.consumed == written.size());
            fuzz_check(read.target.port == target.port);
            fuzz_check(is_ip(target.host) ? proto::encode_address(read.target) == written
                                          : read.target == target);
        }
    }
    return 0;
}
