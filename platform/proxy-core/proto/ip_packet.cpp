/*
 * Reads, rewrites and builds IPv4 packets directly in byte spans. Parsing checks every length the
 * other functions later index by, so a Packet is only meaningful together with the bytes it was
 * read from. Rewriting does not sum the packet again: it corrects the stored checksums by the
 * difference between the old endpoints in the Packet and the new ones. Building a UDP packet sums
 * everything from scratch instead, which is why its checksum fields are filled last.
 */
#include "platform/proxy-core/proto/ip_packet.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tolm::proxycore::proto::ip {
namespace {

constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kTcpMinHeader = 20;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// One pass can leave a new carry, hence the loop: 0x1ffff becomes 0x10000 and then 1.
std::uint32_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The one's-complement sum of big-endian 16-bit words (an odd last byte padded with zero).
std::uint32_t sum_words(std::span<const std::uint8_t> b, std::uint32_t sum = 0) {
    // The 32-bit sum is folded only at the end. The 32768 words of a 64 KiB packet add up to less
    // than 2^31, so the carries are not lost on the way.
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2)
        sum += get16(b, i);
    if (i < b.size())
        sum += static_cast<std::uint32_t>(b[i]) << 8;
    return fold(sum);
}

// A checksum field updated for one 16-bit word that changed from `from` to `to` (RFC 1624, equation 3).
std::uint16_t adjusted(std::uint16_t check, std::uint16_t from, std::uint16_t to) {
    // The operator ~ works on a promoted int, so each result is cut back to 16 bits before it is
    // added. With check 0x1234 and a word going from 1 to 3, the sum is 0xedcb + 0xfffe + 3 =
    // 0x1edcc, which folds to 0xedcd and gives 0x1232: the word grew by 2 and the checksum fell by
    // 2.
    std::uint32_t sum = static_cast<std::uint16_t>(~check);
    sum += static_cast<std::uint16_t>(~from);
    sum += to;
    return static_cast<std::uint16_t>(~fold(sum));
}

// A 32-bit address is two words of the sum, so it is corrected one half at a time.
std::uint16_t adjusted32(std::uint16_t check, std::uint32_t from, std::uint32_t to) {
    check = adjusted(check, static_cast<std::uint16_t>(from >> 16), static_cast<std::uint16_t>(to >> 16));
    return adjusted(check, static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to));
}

// Everything but TCP gets the UDP offset, which holds because parse lets only these two protocols
// through.
std::size_t transport_check_offset(std::uint8_t protocol) {
    return protocol == kTcp ? 16 : 6;
}

}  // namespace

std::optional<TransportChecksum> offload_checksum(std::span<const std::uint8_t> header,
                                                  const Packet& packet) {
    constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
    if (header.size() < kOffloadHeaderSize)
        return std::nullopt;
    if ((header[0] & kNeedsChecksum) == 0)
        return TransportChecksum::whole;
    // The device keeps the header's numbers in the host's byte order.
    std::uint16_t start = 0, offset = 0;
    // Copied out rather than read through a cast pointer, since the header bytes need not be
    // aligned for 16-bit access.
    std::memcpy(&start, header.data() + 6, sizeof start);
    std::memcpy(&offset, header.data() + 8, sizeof offset);
    // The start counts from the first byte of the IP packet and the offset from that start. A TCP
    // packet without IP options must therefore say 20 and 16.
    if (start != packet.transport_offset || offset != transport_check_offset(packet.protocol))
        return std::nullopt;
    return TransportChecksum::partial;
}

std::optional<Packet> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20 || (bytes[0] >> 4) != 4)
        return std::nullopt;
    // The low nibble counts 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes, and larger
    // values mean IP options follow.
    const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    const std::size_t total = get16(bytes, 2);
    if (header < 20 || total < header || total > bytes.size())
        return std::nullopt;
    // More fragments, or a fragment offset: only whole packets carry both ports.
    if ((get16(bytes, 6) & 0x3fff) != 0)
        return std::nullopt;
    Packet p;
    p.protocol = bytes[9];
    p.length = total;
    p.transport_offset = header;
    p.source.address = get32(bytes, 12);
    p.destination.address = get32(bytes, 16);
    const std::size_t room = total - header;
    if (p.protocol == kTcp) {
        if (room < kTcpMinHeader)
            return std::nullopt;
        // The high nibble is again a count of 32-bit words, so 8 stands for 32 bytes with options.
        // The room check above keeps this read, and the flags byte after it, inside the packet.
        const std::size_t tcp_header = static_cast<std::size_t>(bytes[header + 12] >> 4) * 4;
        if (tcp_header < kTcpMinHeader || tcp_header > room)
            return std::nullopt;
        p.tcp_flags = bytes[header + 13];
    } else if (p.protocol == kUdp) {
        // The lower bound matters to udp_payload, which subtracts the 8 header bytes from this
        // length without checking again.
        if (room < kUdpHeader || get16(bytes, header + 4) < kUdpHeader || get16(bytes, header + 4) > room)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Both protocols begin with the source and destination ports, so one read serves them.
    p.source.port = get16(bytes, header);
    p.destination.port = get16(bytes, header + 2);
    return p;
}

// The Packet must describe the bytes as they are now, because its old endpoints are what the
// checksums are corrected from. Afterwards it is out of date, and a second rewrite needs a fresh
// parse.
void rewrite(std::span<std::uint8_t> bytes, const Packet& packet, Endpoint source, Endpoint destination,
             TransportChecksum checksum) {
    std::uint16_t ip_check = get16(bytes, 10);
    ip_check = adjusted32(ip_check, packet.source.address, source.address);
    ip_check = adjusted32(ip_check, packet.destination.address, destination.address);
    put16(bytes, 10, ip_check);
    put32(bytes, 12, source.address);
    put32(bytes, 16, destination.address);

    const std::size_t t = packet.transport_offset;
    const std::size_t check_at = t + transport_check_offset(packet.protocol);
    std::uint16_t check = get16(bytes, check_at);
    if (checksum == TransportChecksum::partial) {
        // Only the pseudo header's sum is there, uncomplemented; the ports are summed with the rest when the
        // checksum is finished.
        check = static_cast<std::uint16_t>(~check);
        check = adjusted32(check, packet.source.address, source.address);
        check = adjusted32(check, packet.destination.address, destination.address);
        put16(bytes, check_at, static_cast<std::uint16_t>(~check));
        put16(bytes, t, source.port);
        put16(bytes, t + 2, destination.port);
        return;
    }
    // Noted before the adjustments, which would turn the zero that means "no checksum" into an
    // ordinary number.
    const bool unchecked_udp = packet.protocol == kUdp && check == 0;
    // The transport checksum covers the addresses (through the pseudo header) and the ports.
    check = adjusted32(check, packet.source.address, source.address);
    check = adjusted32(check, packet.destination.address, destination.address);
    check = adjusted(check, packet.source.port, source.port);
    check = adjusted(check, packet.destination.port, destination.port);
    // A computed zero would read as "no checksum" in UDP; 0xffff is the other form of zero in
    // one's-complement arithmetic.
    if (packet.protocol == kUdp && check == 0)
        check = 0xffff;
    put16(bytes, t, source.port);
    put16(bytes, t + 2, destination.port);
    if (!unchecked_udp)
        put16(bytes, check_at, check);
}

// Both length fields are 16 bits wide, so the payload may be at most 65535 - 28 = 65507 bytes.
std::vector<std::uint8_t> udp_packet(Endpoint source, Endpoint destination,
                                     std::span<const std::uint8_t> payload) {
    const std::size_t udp_length = kUdpHeader + payload.size();
    std::vector<std::uint8_t> out(20 + udp_length, 0);
    std::span<std::uint8_t> b(out);
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(out.size()));
    put16(b, 6, 0x4000);  // don't fragment
    b[8] = 64;
    b[9] = kUdp;
    put32(b, 12, source.address);
    put32(b, 16, destination.address);
    // Summed once the other header fields are in place and while the checksum field itself is
    // still zero.
    put16(b, 10, static_cast<std::uint16_t>(~sum_words(b.subspan(0, 20))));
    put16(b, 20, source.port);
    put16(b, 22, destination.port);
    put16(b, 24, static_cast<std::uint16_t>(udp_length));
    std::copy(payload.begin(), payload.end(), out.begin() + 28);
    // The pseudo header: both addresses, the protocol and the UDP length.
    std::uint32_t sum = sum_words(b.subspan(12, 8));
    sum += kUdp;
    sum += static_cast<std::uint32_t>(udp_length);
    // Covers the UDP header and payload with the checksum field still zero, carrying on from the
    // pseudo header's sum.
    std::uint16_t check = static_cast<std::uint16_t>(~sum_words(b.subspan(20), fold(sum)));
    put16(b, 26, check == 0 ? 0xffff : check);
    return out;
}

// The size comes from the UDP length field and not from the end of the packet, so trailing bytes
// are left out. The result is a view into the given bytes and lives no longer than they do. Only a
// packet parsed as UDP may be passed.
std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> bytes, const Packet& packet) {
    const std::size_t length = get16(bytes, packet.transport_offset + 4);
    return bytes.subspan(packet.transport_offset + kUdpHeader, length - kUdpHeader);
}

std::string to_text(std::uint32_t address) {
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::optional<std::uint32_t> from_text(const std::string& text) {
    in_addr a{};
    // inet_pton answers 1 only when the whole text is a dotted IPv4 address.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

}  // namespace tolm::proxycore::proto::ip
