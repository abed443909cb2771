// The pure wire pieces of the TUN inbound: IPv4 packets rewritten with their checksums kept right, the
// names a client's first bytes ask for, and DNS questions and empty answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy-core/proto/dns_message.hpp"
#include "platform/proxy-core/proto/dns_test_support.hpp"
#include "platform/proxy-core/proto/ip_packet.hpp"
#include "platform/proxy-core/proto/sniff.hpp"

namespace tolm::proxycore::proto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Adds the carries above 16 bits back in, as one's complement addition needs. One pass may leave a
// new carry, hence the loop: 0x1ffff gives 0x10000, which then gives 1.
std::uint32_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Adds the bytes in [from, to) as big-endian 16-bit words. An odd last byte counts as the high
// half of a word padded with zero, and the byte at `to` is never read. `sum` lets a caller carry
// in a sum already begun, such as that of the pseudo header.
std::uint32_t sum16(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to,
                    std::uint32_t sum = 0) {
    for (std::size_t i = from; i < to; i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
    return fold(sum);
}

// A checksum that verifies sums to 0xffff over what it covers.
bool ip_checksum_ok(const std::vector<std::uint8_t>& p) {
    // The fixed 20 bytes hold for headers without options, which is what tcp_packet writes.
    return sum16(p, 0, 20) == 0xffff;
}

// TCP and UDP checksums also cover a pseudo header that is not in the packet as such. It is put
// together here from the two addresses at bytes 12 to 19, the protocol number and the length of
// the segment. The packet must hold at least its 20-byte IP header, or the subtraction wraps
// round.
bool transport_checksum_ok(const std::vector<std::uint8_t>& p, std::uint8_t protocol) {
    const std::size_t length = p.size() - 20;
    std::uint32_t pseudo = sum16(p, 12, 20) + protocol + static_cast<std::uint32_t>(length);
    return sum16(p, 20, p.size(), fold(pseudo)) == 0xffff;
}

// An IPv4 TCP packet with valid checksums: 10.1.2.3:40000 -> 203.0.113.10:443, SYN, with a payload.
std::vector<std::uint8_t> tcp_packet(std::uint8_t flags, std::string_view payload) {
    // 20 bytes of IP header and 20 of TCP header come before the payload. Starting from zeros
    // matters: the checksum fields at 10 and 36 must count as zero while their own sums are taken.
    std::vector<std::uint8_t> p(40 + payload.size(), 0);
    // Version 4 in the high half, and a header length of 5 words of 4 bytes, that is 20, in the
    // low half.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    // The "don't fragment" flag, with a fragment offset of zero.
    p[6] = 0x40;
    p[8] = 64;
    p[9] = ip::kTcp;
    const std::uint8_t src[] = {10, 1, 2, 3}, dst[] = {203, 0, 113, 10};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    p[20] = 40000 >> 8;
    p[21] = 40000 & 0xff;
    p[22] = 443 >> 8;
    p[23] = 443 & 0xff;
    // The TCP header length, also in words of 4 bytes, sits in the high half of this byte: 5 words
    // are 20 bytes without options.
    p[32] = 5 << 4;
    p[33] = flags;
    p[34] = 0xff;
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    // Taken after the other header fields are written, since a later change to one of them would
    // make it stale. Storing the complement is what brings the sum over the finished header to
    // 0xffff.
    const std::uint16_t ip_sum = static_cast<std::uint16_t>(~sum16(p, 0, 20));
    p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
    p[11] = static_cast<std::uint8_t>(ip_sum);
    // The TCP checksum covers the payload too, so it comes after the copy. It does not depend on
    // the IP checksum, as only the addresses, protocol and length of the IP side enter it.
    std::uint32_t pseudo = sum16(p, 12, 20) + ip::kTcp + static_cast<std::uint32_t>(p.size() - 20);
    const std::uint16_t tcp_sum = static_cast<std::uint16_t>(~sum16(p, 20, p.size(), fold(pseudo)));
    p[36] = static_cast<std::uint8_t>(tcp_sum >> 8);
    p[37] = static_cast<std::uint8_t>(tcp_sum);
    return p;
}

// The payload has 17 bytes, so the last word of the TCP sum is a padded one. The packet's own
// checksums are verified first, so that a failure after the rewrite points at ip::rewrite and not
// at the helper. Both addresses and both ports change, which touches the IP sum through the
// addresses and the TCP sum through all four.
TEST(IpPacket, ReadsTcpAndRewritesItWithValidChecksums) {
    auto p = tcp_packet(ip::kTcpSyn, "hello, odd length");
    ASSERT_TRUE(ip_checksum_ok(p) && transport_checksum_ok(p, ip::kTcp));
    auto parsed = ip::parse(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->protocol, ip::kTcp);
    EXPECT_EQ(ip::to_text(parsed->source.address), "10.1.2.3");
    EXPECT_EQ(parsed->source.port, 40000);
    EXPECT_EQ(ip::to_text(parsed->destination.address), "203.0.113.10");
    EXPECT_EQ(parsed->destination.port, 443);
    EXPECT_EQ(parsed->tcp_flags, ip::kTcpSyn);

    const ip::Endpoint from{*ip::from_text("172.19.0.2"), 10007}, to{*ip::from_text("172.19.0.1"), 55123};
    ip::rewrite(p, *parsed, from, to);
    EXPECT_TRUE(ip_checksum_ok(p));
    EXPECT_TRUE(transport_checksum_ok(p, ip::kTcp));
    auto again = ip::parse(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source, from);
    EXPECT_EQ(again->destination, to);
}

// The offload header a TUN device puts before a packet: flags, then (after the segmentation fields) where the
// checksum to finish starts and where its field sits, in the host's byte order.
std::vector<std::uint8_t> offload_header(bool needs_checksum, std::uint16_t start, std::uint16_t offset) {
    std::vector<std::uint8_t> h(ip::kOffloadHeaderSize, 0);
    h[0] = needs_checksum ? 1 : 0;
    std::memcpy(h.data() + 6, &start, sizeof start);
    std::memcpy(h.data() + 8, &offset, sizeof offset);
    return h;
}

TEST(IpPacket, RewritesAPartialChecksumSoThatTheKernelFinishesItRight) {
    // As the kernel hands a packet over with the checksum left to finish: the field holds the pseudo
    // header's sum only.
    auto p = tcp_packet(ip::kTcpAck, "segment data, odd length");
    // Not complemented, unlike a finished checksum: the field holds a plain running sum that
    // whoever finishes it adds the segment to.
    const std::uint16_t pseudo = static_cast<std::uint16_t>(
        fold(sum16(p, 12, 20) + ip::kTcp + static_cast<std::uint32_t>(p.size() - 20)));
    p[36] = static_cast<std::uint8_t>(pseudo >> 8);
    p[37] = static_cast<std::uint8_t>(pseudo);
    auto parsed = ip::parse(p);
    ASSERT_TRUE(parsed);
    // Summing starts at byte 20, where the TCP header begins, and the field lies 16 bytes further
    // on, at 20 + 16 = 36.
    ASSERT_EQ(ip::offload_checksum(offload_header(true, 20, 16), *parsed), ip::TransportChecksum::partial);

    const ip::Endpoint from{*ip::from_text("172.19.0.2"), 10007}, to{*ip::from_text("172.19.0.1"), 55123};
    // The mode has to be passed on, because a change of address moves a plain sum and a
    // complemented one in opposite directions. The ports lie in the part still to be summed, so
    // they must not be counted in the partial field.
    ip::rewrite(p, *parsed, from, to, ip::TransportChecksum::partial);
    EXPECT_TRUE(ip_checksum_ok(p));
    // Finishing it as the kernel does (summing from the TCP header on) gives the whole packet's checksum.
    const std::uint16_t finished = static_cast<std::uint16_t>(~sum16(p, 20, p.size()));
    p[36] = static_cast<std::uint8_t>(finished >> 8);
    p[37] = static_cast<std::uint8_t>(finished);
    EXPECT_TRUE(transport_checksum_ok(p, ip::kTcp));
    auto again = ip::parse(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source, from);
    EXPECT_EQ(again->destination, to);
}

// The checksum field lies 16 bytes into a TCP header but 6 into a UDP header, so the same offload
// header can be right for one packet and wrong for the other. With the flag clear, the start and
// offset of zero do not matter. The last case is a header of 4 bytes, too short to hold those
// fields at all.
TEST(IpPacket, TakesOnlyOffloadHeadersWhoseChecksumItCanKeepRight) {
    const auto tcp = ip::parse(tcp_packet(ip::kTcpAck, "x"));
    const auto udp = ip::parse(ip::udp_packet({1, 2}, {3, 53}, bytes_of("q")));
    ASSERT_TRUE(tcp && udp);
    struct Case {
        std::vector<std::uint8_t> header;
        const ip::Packet& packet;
        std::optional<ip::TransportChecksum> expected;
    };
    const Case cases[] = {
        {offload_header(false, 0, 0), *tcp, ip::TransportChecksum::whole},
        {offload_header(true, 20, 16), *tcp, ip::TransportChecksum::partial},
        {offload_header(true, 20, 6), *udp, ip::TransportChecksum::partial},
        {offload_header(true, 20, 6), *tcp, std::nullopt},   // not the TCP checksum field
        {offload_header(true, 24, 16), *tcp, std::nullopt},  // not from the TCP header on
        {std::vector<std::uint8_t>(4, 0), *tcp, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip::offload_checksum(c.header, c.packet), c.expected);
}

TEST(IpPacket, BuildsUdpAndRefusesWhatItCannotTranslate) {
    const ip::Endpoint server{*ip::from_text("198.51.100.53"), 53},
        client{*ip::from_text("172.19.0.1"), 5353};
    auto p = ip::udp_packet(server, client, bytes_of("answer"));
    EXPECT_TRUE(ip_checksum_ok(p));
    EXPECT_TRUE(transport_checksum_ok(p, ip::kUdp));
    auto parsed = ip::parse(p);
    ASSERT_TRUE(parsed);
    auto payload = ip::udp_payload(p, *parsed);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "answer");

    // Each packet below starts as a good one and has a single property spoiled, so each refusal
    // has its own cause.
    auto fragment = tcp_packet(ip::kTcpAck, "x");
    fragment[6] = 0x20;  // more fragments
    auto v6 = tcp_packet(ip::kTcpAck, "x");
    // Version 6 in the high half of the first byte.
    v6[0] = 0x60;
    auto truncated = tcp_packet(ip::kTcpAck, "xyz");
    // The buffer ends at 30 bytes while the total length field still says 43, and the cut falls
    // inside the TCP header.
    truncated.resize(30);
    auto icmp = tcp_packet(ip::kTcpAck, "x");
    // Protocol 1 is ICMP, which has no ports to rewrite.
    icmp[9] = 1;
    for (const auto& bad : {fragment, v6, truncated, icmp})
        EXPECT_FALSE(ip::parse(bad));
}

// Builds a TLS ClientHello from the inside out, since each layer starts with the length of what it
// holds: the server_name extension, the hello body, the handshake message, then one record.
// `other` is placed ahead of the name, so by default a reader has to step over an extension to
// find it; passing {} leaves the name as the only one.
std::vector<std::uint8_t> client_hello(const std::string& name,
                                       // supported_versions before the server name
                                       std::vector<std::uint8_t> other = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03,
                                                                          0x04}) {
    std::vector<std::uint8_t> ext = {0x00, 0x00};  // server_name
    // The list entry is a type byte, two length bytes and the name; the extension adds two more
    // bytes for the list's own length. For "example.com" the name is 11 bytes, the list 14 and the
    // extension's data 16.
    const std::size_t list = name.size() + 3;
    ext.push_back(static_cast<std::uint8_t>((list + 2) >> 8));
    ext.push_back(static_cast<std::uint8_t>(list + 2));
    ext.push_back(static_cast<std::uint8_t>(list >> 8));
    ext.push_back(static_cast<std::uint8_t>(list));
    ext.push_back(0);
    ext.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    ext.push_back(static_cast<std::uint8_t>(name.size()));
    ext.insert(ext.end(), name.begin(), name.end());
    std::vector<std::uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0xaa);                  // random
    body.push_back(0);                                  // no session id
    body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // one cipher suite
    body.insert(body.end(), {0x01, 0x00});              // null compression
    const std::size_t extensions = other.size() + ext.size();
    body.push_back(static_cast<std::uint8_t>(extensions >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions));
    body.insert(body.end(), other.begin(), other.end());
    body.insert(body.end(), ext.begin(), ext.end());
    // Message type 1 is ClientHello. Its length takes three bytes, the top one zero here because
    // the body stays below 64 KiB.
    std::vector<std::uint8_t> hs = {0x01, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                    static_cast<std::uint8_t>(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    // Type 0x16 marks a handshake record.
    std::vector<std::uint8_t> record = {0x16, 0x03, 0x01, static_cast<std::uint8_t>(hs.size() >> 8),
                                        static_cast<std::uint8_t>(hs.size())};
    record.insert(record.end(), hs.begin(), hs.end());
    return record;
}

TEST(Sniff, FindsTheTlsServerNameAndWaitsForTheRest) {
    auto hello = client_hello("Video.Example.COM");
    auto s = sniff::any(hello, true, true);
    EXPECT_EQ(s.status, ParseStatus::Done);
    EXPECT_EQ(s.protocol, "tls");
    EXPECT_EQ(s.domain, "video.example.com");
    // The cuts fall after the first byte, right after the 5-byte record header, inside the 32
    // random bytes and inside the name.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{40}, hello.size() - 3})
        EXPECT_EQ(sniff::tls(std::span(hello.data(), cut)).status, ParseStatus::NeedMore) << cut;
    // 0x17 is application data, so the first byte already rules out a ClientHello and there is
    // nothing to wait for.
    EXPECT_EQ(sniff::tls(bytes_of("\x17\x03\x03")).status, ParseStatus::Error);
    // TLS is not looked for when only HTTP is wanted.
    EXPECT_EQ(sniff::any(hello, true, false).status, ParseStatus::Error);
}

// Every cut of every field of a ClientHello is a wait for more, never an answer without the name.
TEST(Sniff, AClientHelloCutAnywhereWaitsForTheRest) {
    const auto hello = client_hello("example.com", {});
    // Pins the layout that the fixed offsets further down rely on: 5 bytes of record header, 4 of
    // handshake header, 43 of body up to the extensions, and 20 for the server_name extension.
    ASSERT_EQ(hello.size(), 72u);
    for (std::size_t cut = 0; cut < hello.size(); ++cut)
        EXPECT_EQ(sniff::tls(std::span(hello.data(), cut)).status, ParseStatus::NeedMore) << cut;
    EXPECT_EQ(sniff::tls(hello).domain, "example.com");

    // The same message in records of 7 bytes each.
    std::vector<std::uint8_t> split;
    // Starts at 5 to leave out the old record header. The other 67 bytes make nine records of 7
    // and one of 4, so the handshake header shares the first record with the start of the body,
    // and the name is spread over several records.
    for (std::size_t at = 5; at < hello.size(); at += 7) {
        const std::size_t n = std::min<std::size_t>(7, hello.size() - at);
        split.insert(split.end(), {0x16, 0x03, 0x01, 0x00, static_cast<std::uint8_t>(n)});
        split.insert(split.end(), hello.begin() + static_cast<long>(at),
                     hello.begin() + static_cast<long>(at + n));
    }
    for (std::size_t cut = 0; cut < split.size(); ++cut)
        EXPECT_EQ(sniff::tls(std::span(split.data(), cut)).status, ParseStatus::NeedMore) << cut;
    EXPECT_EQ(sniff::tls(split).domain, "example.com");

    // Lengths that overrun the field around them can never become a ClientHello.
    auto name_too_long = hello;
    // Low byte of the name length, 11 before. A name of 12 needs a list of 15, but the list says
    // 14.
    name_too_long[60] = 12;
    auto list_too_long = hello;
    // Low byte of the list length, 14 before. A list of 15 needs 17 bytes of extension data, but
    // there are 16.
    list_too_long[57] = 15;
    auto empty_record = std::vector<std::uint8_t>{0x16, 0x03, 0x01, 0x00, 0x00};
    for (const auto& bad : {name_too_long, list_too_long, empty_record})
        EXPECT_EQ(sniff::tls(bad).status, ParseStatus::Error);
}

// An address literal names no domain, with or without a trailing dot.
TEST(Sniff, AnAddressWithATrailingDotIsNoDomain) {
    // The status is Done with an empty domain, not NeedMore: the name was found and is merely no
    // domain, so waiting for more bytes would gain nothing.
    for (const char* host : {"1.2.3.4.", "2001:db8::1.", "1.2.3.4"}) {
        EXPECT_EQ(sniff::tls(client_hello(host)).domain, "") << host;
        EXPECT_EQ(sniff::tls(client_hello(host)).status, ParseStatus::Done) << host;
    }
    const auto http = sniff::http(bytes_of("GET / HTTP/1.1\r\nHost: [2001:db8::1.]:80\r\n\r\n"));
    EXPECT_EQ(http.status, ParseStatus::Done);
    EXPECT_EQ(http.domain, "");
    // A real name survives the same trimming: only its dot and its capitals go.
    EXPECT_EQ(sniff::tls(client_hello("Example.COM.")).domain, "example.com");
}

// The header name matches in any case, and the port and a final dot are dropped from the host.
// "Host: exa" has to wait because its line has not ended, so the name could still grow. "GE" may
// yet become a GET, whereas the SSH banner can be neither HTTP nor TLS and fails at once.
TEST(Sniff, FindsTheHttpHostWithoutItsPort) {
    struct Case {
        const char* bytes;
        ParseStatus status;
        const char* domain;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: Example.org:8080\r\nAccept: */*\r\n\r\n", ParseStatus::Done,
         "example.org"},
        {"POST / HTTP/1.1\r\nhost: api.example.org.\r\n\r\n", ParseStatus::Done, "api.example.org"},
        {"GET / HTTP/1.1\r\nHost: 203.0.113.10\r\n\r\n", ParseStatus::Done, ""},
        {"GET / HTTP/1.1\r\nHost: exa", ParseStatus::NeedMore, ""},
        {"GE", ParseStatus::NeedMore, ""},
        {"SSH-2.0-OpenSSH\r\n", ParseStatus::Error, ""},
    };
    for (const auto& c : cases) {
        auto s = sniff::any(bytes_of(c.bytes), true, true);
        EXPECT_EQ(s.status, c.status) << c.bytes;
        EXPECT_EQ(s.domain, c.domain) << c.bytes;
    }
}

TEST(DnsMessage, ReadsTheQuestionAndAnswersEmpty) {
    auto q = dns::test_query(0xbeef, "Target.Example", dns::kTypeAaaa, true);
    auto question = dns::parse_query(q);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->id, 0xbeef);
    EXPECT_EQ(question->name, "target.example");
    EXPECT_EQ(question->type, dns::kTypeAaaa);

    auto a = dns::empty_answer(q, *question, dns::kServFail);
    // The answer stops where the question ends, so whatever the query carried after it is cut off.
    // The count of additional records must then be zero, which byte 11 checks below.
    EXPECT_EQ(a.size(), question->end);
    EXPECT_EQ(dns::message_id(a), 0xbeef);
    EXPECT_EQ(a[2], 0x81);  // QR, RD kept
    EXPECT_EQ(a[3], 0x82);  // RA, SERVFAIL
    EXPECT_EQ(a[11], 0);    // no additional record

    auto answer_bit = q;
    // The top bit of byte 2 marks a message as a response, which is no query.
    answer_bit[2] |= 0x80;
    auto pointer = q;
    // Byte 12 is the first after the fixed header, where the name's first label length belongs;
    // 0xc0 makes it a compression pointer. The third bad message is 11 bytes long, one short of
    // that header.
    pointer[12] = 0xc0;
    for (const auto& bad : {answer_bit, pointer, std::vector<std::uint8_t>(q.begin(), q.begin() + 11)})
        EXPECT_FALSE(dns::parse_query(bad));
}

}  // namespace
}  // namespace tolm::proxycore::proto
