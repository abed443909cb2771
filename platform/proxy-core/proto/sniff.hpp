// The host name a TCP client names in its first bytes, for routing a TUN connection by domain: the Host
// header of an HTTP/1 request and the server name of a TLS ClientHello. Pure functions over bytes that may
// still be incomplete.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore::proto::sniff {

struct Sniffed {
    // NeedMore: the bytes so far could still become a request of a sniffed protocol; Error: they cannot.
    ParseStatus status = ParseStatus::NeedMore;
    std::string protocol;  // "http" or "tls" when Done
    std::string domain;    // lower case, without a port or a trailing dot; empty when none was named
};

Sniffed http(std::span<const std::uint8_t> bytes);
Sniffed tls(std::span<const std::uint8_t> bytes);

// Tries the protocols asked for; Done with the first that recognises the bytes, NeedMore while one still
// may, Error when none can.
Sniffed any(std::span<const std::uint8_t> bytes, bool want_http, bool want_tls);

}  // namespace tolm::proxycore::proto::sniff
