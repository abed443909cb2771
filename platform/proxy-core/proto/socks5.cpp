/*
 * Reads a client's greeting and request from the front of a buffer and builds the server's
 * answers. The parsers keep no state: a result starts as NeedMore, so a caller tries again from
 * the same first byte once more has arrived, and `consumed` is set only on Done. The address
 * inside a request is left to parse_address.
 */
#include "platform/proxy-core/proto/socks5.hpp"

#include <fmt/format.h>

namespace tolm::proxycore::proto::socks5 {

Greeting parse_greeting(std::span<const std::uint8_t> b) {
    Greeting g;
    if (b.size() < 2)
        return g;
    if (b[0] != kVersion) {
        g.status = ParseStatus::Error;
        g.error = fmt::format("not SOCKS5 (version byte {})", b[0]);
        return g;
    }
    std::size_t n = b[1];
    if (n == 0) {
        g.status = ParseStatus::Error;
        g.error = "no authentication methods offered";
        return g;
    }
    // The methods must all be there before any is judged: 05 02 00 02 is whole at 2 + 2 = 4 bytes.
    if (b.size() < 2 + n)
        return g;
    for (std::size_t i = 0; i < n; ++i) {
        if (b[2 + i] == kNoAuth)
            g.offers_no_auth = true;
    }
    g.consumed = 2 + n;
    g.status = ParseStatus::Done;
    return g;
}

std::vector<std::uint8_t> encode_method_choice(bool accept) {
    return {kVersion, accept ? kNoAuth : kNoAcceptableMethod};
}

Request parse_request(std::span<const std::uint8_t> b) {
    Request r;
    if (b.size() < 4)
        return r;
    if (b[0] != kVersion || b[2] != 0x00) {
        r.status = ParseStatus::Error;
        r.error = "malformed request header";
        return r;
    }
    r.command = b[1];
    auto addr = parse_address(b.subspan(3));
    if (addr.status == ParseStatus::NeedMore)
        return r;
    if (addr.status == ParseStatus::Error) {
        r.status = ParseStatus::Error;
        r.error = addr.error;
        r.error_reply = Reply::AddressTypeNotSupported;
        return r;
    }
    // Checked only once the address is complete, so an unknown address type is reported ahead of
    // an unsupported command.
    if (r.command != kCmdConnect) {
        r.status = ParseStatus::Error;
        r.error = fmt::format("command {} not supported", r.command);
        r.error_reply = Reply::CommandNotSupported;
        return r;
    }
    if (addr.target.port == 0) {
        r.status = ParseStatus::Error;
        r.error = "port 0";
        r.error_reply = Reply::NotAllowed;
        return r;
    }
    r.target = std::move(addr.target);
    // The address form starts at byte 3, so an IPv4 request takes 3 + 7 = 10 bytes.
    r.consumed = 3 + addr.consumed;
    r.status = ParseStatus::Done;
    return r;
}

std::vector<std::uint8_t> encode_reply(Reply reply) {
    return {kVersion, static_cast<std::uint8_t>(reply), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

}  // namespace tolm::proxycore::proto::socks5
