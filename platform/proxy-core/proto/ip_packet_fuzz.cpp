// The IPv4 reader and rewriter over any bytes. A packet read lies inside the bytes; rewritten to endpoints
// taken from the input it reads back with those endpoints and nothing else changed, and checksums that
// held before still hold, also when the transport checksum is left partial for the device to finish. A UDP
// packet built around the input reads back with its endpoints and payload and valid checksums.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/proxy-core/proto/ip_packet.hpp"
#include "testing/fuzz_check.hpp"

namespace ip = tolm::proxycore::proto::ip;

using tolm::testing::fuzz_check;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

std::uint32_t sum16(std::span<const std::uint8_t> b, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < b.size(); i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    return fold(sum);
}

std::uint32_t pseudo_sum(std::span<const std::uint8_t> p, const ip::Packet& packet) {
    return fold(sum16(p.subspan(12, 8)) + packet.protocol +
                static_cast<std::uint32_t>(packet.length - packet.transport_offset));
}

bool header_ok(std::span<const std::uint8_t> p, const ip::Packet& packet) {
    return sum16(p.first(packet.transport_offset)) == 0xffff;
}

std::size_t check_at(const ip::Packet& packet) {
    return packet.transport_offset + (packet.protocol == ip::kTcp ? 16 : 6);
}

bool transport_ok(std::span<const std::uint8_t> p, const ip::Packet& packet) {
    if (packet.protocol == ip::kUdp && p[check_at(packet)] == 0 && p[check_at(packet) + 1] == 0)
        return true;  // sent without a checksum
    const auto segment = p.subspan(packet.transport_offset, packet.length - packet.transport_offset);
    return sum16(segment, pseudo_sum(p, packet)) == 0xffff;
}

// What the device does with a partial checksum: the field holds the pseudo header's sum, and the sum of
// the whole segment from the transport header on, complemented, replaces it.
Bytes finished(Bytes p, const ip::Packet& packet) {
    const auto segment =
        std::span(p).subspan(packet.transport_offset, packet.length - packet.transport_offset);
    const auto check = static_cast<std::uint16_t>(~sum16(segment));
    p[check_at(packet)] = static_cast<std::uint8_t>(check >> 8);
    p[check_at(packet) + 1] = static_cast<std::uint8_t>(check);
    return p;
}

std::uint32_t get32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 12 bytes name new endpoints; the rest is the packet.
    if (size < 12)
        return 0;
    const ip::Endpoint source{get32(data), static_cast<std::uint16_t>(data[4] << 8 | data[5])};
    const ip::Endpoint destination{get32(data + 6), static_cast<std::uint16_t>(data[10] << 8 | data[11])};
    const Bytes original(data + 12, data + size);
    if (original.size() > 60000)
        return 0;

    const auto udp = ip::udp_packet(source, destination, original);
    const auto built = ip::parse(udp);
    fuzz_check(built && built->protocol == ip::kUdp && built->source == source &&
               built->destination == destination);
    fuzz_check(built->length == udp.size() && header_ok(udp, *built) && transport_ok(udp, *built));
    const auto payload = ip::udp_payload(udp, *built);
    fuzz_check(std::equal(payload.begin(), payload.end(), original.begin(), original.end()));

    const auto packet = ip::parse(original);
    if (!packet)
        return 0;
    fuzz_check(packet->protocol == ip::kTcp || packet->protocol == ip::kUdp);
    fuzz_check(packet->transport_offset >= 20 && packet->length <= original.size());
    fuzz_check(packet->transport_offset + (packet->protocol == ip::kTcp ? 20 : 8) <= packet->length);
    if (packet->protocol == ip::kUdp) {
        const auto p = ip::udp_payload(original, *packet);
        fuzz_check(p.data() >= original.data() + packet->transport_offset + 8 &&
                   p.data() + p.size() <= original.data() + packet->length);
    }

    Bytes rewritten = original;
    ip::rewrite(rewritten, *packet, source, destination);
    const auto again = ip::parse(rewritten);
    fuzz_check(again && again->source == source && again->destination == destination);
    fuzz_check(again->protocol == packet->protocol && again->length == packet->length &&
               again->transport_offset == packet->transport_offset && again->tcp_flags == packet->tcp_flags);
    for (std::size_t i = 0; i < original.size(); ++i) {
        const bool address = i >= 12 && i < 20,
                   port = i >= packet->transport_offset && i < packet->transport_offset + 4;
        const bool checksum = i == 10 || i == 11 || i == check_at(*packet) || i == check_at(*packet) + 1;
        fuzz_check(address || port || checksum || rewritten[i] == original[i]);
    }
    fuzz_check(header_ok(original, *packet) == header_ok(rewritten, *again));
    fuzz_check(transport_ok(original, *packet) == transport_ok(rewritten, *again));

    // Left partial: the field holds the pseudo header's sum; finished after the rewrite, it is whole.
    Bytes partial = original;
    const auto pseudo = static_cast<std::uint16_t>(pseudo_sum(partial, *packet));
    partial[check_at(*packet)] = static_cast<std::uint8_t>(pseudo >> 8);
    partial[check_at(*packet) + 1] = static_cast<std::uint8_t>(pseudo);
    ip::rewrite(partial, *packet, source, destination, ip::TransportChecksum::partial);
    const auto moved = ip::parse(partial);
    fuzz_check(moved && moved->source == source && moved->destination == destination);
    const Bytes whole = finished(partial, *moved);
    fuzz_check(
        sum16(std::span(whole).subspan(moved->transport_offset, moved->length - moved->transport_offset),
              pseudo_sum(whole, *moved)) == 0xffff);

    Bytes header(ip::kOffloadHeaderSize, 0);
    std::copy_n(data, std::min<std::size_t>(size, header.size()), header.begin());
    const auto offload = ip::offload_checksum(header, *packet);
    if (offload == ip::TransportChecksum::partial) {
        std::uint16_t start = 0;
        std::memcpy(&start, header.data() + 6, sizeof start);
        fuzz_check(start == packet->transport_offset);
    }
    return 0;
}
