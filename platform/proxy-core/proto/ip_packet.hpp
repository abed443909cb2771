// IPv4 packets as a TUN device hands them over: the addresses and ports of a TCP or UDP packet, rewriting
// them in place with the checksums kept right, and building the UDP packet of an answer. Pure functions over
// bytes; addresses and ports are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolm::proxycore::proto::ip {

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

// An IPv4 address as the number a.b.c.d reads as (a·2^24 + ...), and a port.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Packet {
    std::uint8_t protocol = 0;  // kTcp or kUdp
    Endpoint source;
    Endpoint destination;
    std::size_t transport_offset = 0;  // where the TCP or UDP header begins
    std::size_t length = 0;            // the IP total length (bytes beyond it are padding)
    std::uint8_t tcp_flags = 0;        // TCP only
};

inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpRst = 0x04;

// The packet when it is an unfragmented IPv4 TCP or UDP packet whose headers are whole; nothing otherwise
// (IPv6, other protocols, fragments, truncated or inconsistent headers).
std::optional<Packet> parse(std::span<const std::uint8_t> bytes);

// Whether a packet's TCP or UDP checksum is whole, or left for the receiver to finish: then the field holds
// only the sum of the pseudo header (not complemented), and the rest is summed from the transport header on
// when the packet is delivered.
enum class TransportChecksum { whole, partial };

// Gives the packet new addresses and ports and adjusts the IP header checksum and the TCP or UDP checksum
// to match (a UDP packet sent without a checksum stays without one).
void rewrite(std::span<std::uint8_t> bytes, const Packet& packet, Endpoint source, Endpoint destination,
             TransportChecksum checksum = TransportChecksum::whole);

// The header a TUN device with offloads puts before every packet, both ways (the kernel's virtio_net_hdr):
// it says whether the transport checksum is partial and, for a TCP packet larger than the MTU, the segment
// size the kernel cuts it into when it has to. A packet keeps its header when rewritten in place.
inline constexpr std::size_t kOffloadHeaderSize = 10;

// The checksum state `header` gives the packet; nothing when the header asks for a checksum to be finished
// anywhere but in the packet's own TCP or UDP checksum field, which a rewrite could not keep right.
std::optional<TransportChecksum> offload_checksum(std::span<const std::uint8_t> header, const Packet& packet);

// An IPv4 UDP packet (time to live 64, checksums set) carrying `payload`.
std::vector<std::uint8_t> udp_packet(Endpoint source, Endpoint destination,
                                     std::span<const std::uint8_t> payload);

// The UDP payload of a parsed UDP packet.
std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> bytes, const Packet& packet);

// "a.b.c.d"; and back (nothing when the text is not a dotted IPv4 address).
std::string to_text(std::uint32_t address);
std::optional<std::uint32_t> from_text(const std::string& text);

}  // namespace tolm::proxycore::proto::ip
