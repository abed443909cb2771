/*
 * Checks the wire formats of the proxy core against fixed byte strings and against themselves. The
 * address, SOCKS5 and HTTP tests feed whole, cut and malformed input and expect Done, NeedMore or
 * Error. The Shadowsocks tests seal random data and open it again, over many ways of splitting the
 * stream, in place as well as copying, and with processor instructions switched on and off. Those
 * tests take the cipher name as a parameter, and small fixture classes choose which methods each
 * of them runs for.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <tuple>

#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/crypto/chacha_poly.hpp"
#include "platform/proxy-core/proto/http_head.hpp"
#include "platform/proxy-core/proto/http_proxy.hpp"
#include "platform/proxy-core/proto/shadowsocks.hpp"
#include "platform/proxy-core/proto/socks5.hpp"
#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore::proto {
namespace {

// Takes ints so that test data can be written as plain numbers without casts; each value is cut to
// its low byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Address, RoundTripsEveryKindAndWaitsForWholeAddress) {
    // One sample for each encoding, dotted IPv4, IPv6 and host name, with the IPv4 samples also
    // touching the ends of the port and octet ranges.
    for (const Target& t : {Target{"1.2.3.4", 80}, Target{"0.0.0.0", 1}, Target{"255.10.199.100", 65535},
                            Target{"::1", 443}, Target{"example.com", 8080}}) {
        auto enc = encode_address(t);
        // Each proper prefix, the empty one included, has to ask for more bytes instead of failing
        // or giving a shortened address.
        for (std::size_t cut = 0; cut < enc.size(); ++cut)
            EXPECT_EQ(parse_address(std::span(enc.data(), cut)).status, ParseStatus::NeedMore)
                << t.host << cut;
        auto r = parse_address(enc);
        ASSERT_EQ(r.status, ParseStatus::Done);
        EXPECT_EQ(r.target, t);
        EXPECT_EQ(r.consumed, enc.size());
    }
    // An unknown address type is an error at once, although the bytes are also too few for an
    // address.
    EXPECT_EQ(parse_address(bytes({0x05, 1, 2})).status, ParseStatus::Error);
    // The type is a host name of length 0, followed by a complete port: the empty name itself is
    // what gets refused.
    EXPECT_EQ(parse_address(bytes({0x03, 0, 0, 80})).status, ParseStatus::Error);
}

TEST(Address, SplitsHostAndPort) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        int port;
    };
    // The failing rows each break one rule: no port, port zero, a port one above 65535, an IPv6
    // address without brackets whose last colon is ambiguous, an empty host, and a port with a
    // letter in it.
    const Case cases[] = {
        {"example.com:443", true, "example.com", 443},
        {"[::1]:80", true, "::1", 80},
        {"127.0.0.1:9090", true, "127.0.0.1", 9090},
        {"example.com", false, "", 0},
        {"example.com:0", false, "", 0},
        {"example.com:65536", false, "", 0},
        {"::1:80", false, "", 0},
        {":80", false, "", 0},
        {"host:8x", false, "", 0},
    };
    for (const auto& c : cases) {
        Target t;
        EXPECT_EQ(split_host_port(c.in, t), c.ok) << c.in;
        // Refused rows leave host and port as fillers, so the target is compared only after a
        // successful split.
        if (c.ok) {
            EXPECT_EQ(t, (Target{c.host, static_cast<std::uint16_t>(c.port)})) << c.in;
        }
    }
}

TEST(Socks5, ParsesGreetingAndConnectRequest) {
    // Version 5, then a count of two methods, 2 (user name and password) and 0 (no
    // authentication). The offer of 0 must be found although it is not first.
    auto g = socks5::parse_greeting(bytes({5, 2, 2, 0}));
    ASSERT_EQ(g.status, ParseStatus::Done);
    EXPECT_TRUE(g.offers_no_auth);
    EXPECT_EQ(g.consumed, 4u);
    EXPECT_FALSE(socks5::parse_greeting(bytes({5, 1, 2})).offers_no_auth);
    // Two methods are announced but one has arrived, so the greeting is unfinished even though it
    // already offers 0.
    EXPECT_EQ(socks5::parse_greeting(bytes({5, 2, 0})).status, ParseStatus::NeedMore);
    EXPECT_EQ(socks5::parse_greeting(bytes({4, 1, 0})).status, ParseStatus::Error);

    // Version 5, command 1 (CONNECT), a reserved zero, address type 3 (host name) and the name's
    // length, 11 for "example.com".
    auto req = bytes({5, 1, 0, 3, 11});
    for (char c : std::string("example.com"))
        req.push_back(static_cast<std::uint8_t>(c));
    // The port goes out high byte first: 0x01bb is 256 + 187 = 443.
    req.push_back(0x01);
    req.push_back(0xbb);
    auto r = socks5::parse_request(req);
    ASSERT_EQ(r.status, ParseStatus::Done);
    EXPECT_EQ(r.target, (Target{"example.com", 443}));
    EXPECT_EQ(r.consumed, req.size());
    EXPECT_EQ(socks5::parse_request(std::span(req.data(), req.size() - 1)).status, ParseStatus::NeedMore);
}

TEST(Socks5, RefusesWhatItCannotServeWithTheMatchingReply) {
    struct Case {
        std::vector<std::uint8_t> in;
        socks5::Reply reply;
    };
    // Each request is complete and has a single thing wrong with it, so the reply can only come
    // from that: the command, then the address type 9, then port 0.
    const Case cases[] = {
        {bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), socks5::Reply::CommandNotSupported},  // BIND
        {bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), socks5::Reply::CommandNotSupported},  // UDP ASSOCIATE
        {bytes({5, 1, 0, 9, 127, 0, 0, 1, 0, 80}), socks5::Reply::AddressTypeNotSupported},
        {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), socks5::Reply::NotAllowed},
    };
    for (const auto& c : cases) {
        auto r = socks5::parse_request(c.in);
        EXPECT_EQ(r.status, ParseStatus::Error);
        EXPECT_EQ(r.error_reply, c.reply);
    }
    EXPECT_EQ(socks5::encode_reply(socks5::Reply::Succeeded), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(HttpProxy, ConnectAndAbsoluteRequests) {
    auto c =
        http::parse_proxy_request("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nTLS");
    ASSERT_EQ(c.status, ParseStatus::Done);
    EXPECT_TRUE(c.is_connect);
    EXPECT_EQ(c.target, (Target{"example.com", 443}));
    // The count stops after the blank line. The "TLS" behind it stands for tunnel bytes a client
    // sent early, which must be left for the relay.
    EXPECT_EQ(c.consumed,
              std::string("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n").size());

    auto g = http::parse_proxy_request(
        "GET http://example.com:8080/a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nProxy-Connection: "
        "keep-alive\r\n"
        "Proxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n");
    ASSERT_EQ(g.status, ParseStatus::Done);
    EXPECT_FALSE(g.is_connect);
    EXPECT_EQ(g.target, (Target{"example.com", 8080}));
    // Both Proxy- fields are gone, the remaining lines keep their order and spelling, and the
    // Connection field comes last. The target has shrunk to path and query.
    EXPECT_EQ(g.forward_head,
              "GET /a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // Everything optional is missing here, so the port, the path and the Host field all have to be
    // filled in: 80, "/" and the authority from the target.
    auto bare = http::parse_proxy_request("GET http://example.com HTTP/1.0\r\n\r\n");
    ASSERT_EQ(bare.status, ParseStatus::Done);
    EXPECT_EQ(bare.target, (Target{"example.com", 80}));
    EXPECT_EQ(bare.forward_head, "GET / HTTP/1.0\r\nHost: example.com\r\nConnection: close\r\n\r\n");

    // The last header line is complete, but the blank line that ends the head is not there yet.
    EXPECT_EQ(http::parse_proxy_request("GET http://example.com/ HTTP/1.1\r\nHost: x\r\n").status,
              ParseStatus::NeedMore);
}

TEST(HttpProxy, RefusesMalformedOrUnproxiableRequests) {
    const char* cases[] = {
        "GET /local HTTP/1.1\r\nHost: x\r\n\r\n",              // origin form: not a proxy request
        "GET https://example.com/ HTTP/1.1\r\n\r\n",           // TLS must come through CONNECT
        "CONNECT example.com HTTP/1.1\r\n\r\n",                // no port
        "GET http://u:p@example.com/ HTTP/1.1\r\n\r\n",        // credentials in the URL
        "GET http://example.com/ HTTP/2.0\r\n\r\n",            // not HTTP/1.x
        "GET http://example.com/ HTTP/1.1\r\nBroken\r\n\r\n",  // header without a colon
        "G(T http://example.com/ HTTP/1.1\r\n\r\n",
        // What RFC 9112 asks a server to refuse rather than forward as it came.
        "GET http://example.com/ HTTP/1.1\r\nHost : example.com\r\n\r\n",  // white space before the colon
        "GET http://example.com/ HTTP/1.1\r\nX(y): 1\r\n\r\n",             // a name that is no token
        "GET http://example.com/ HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n",     // a folded line
        "GET http://example.com/ HTTP/1.1\r\nX: 1\nY: 2\r\n\r\n",          // a bare LF inside a line
        "GET http://example.com/ HTTP/1.1\r\nX: 1\rY: 2\r\n\r\n",          // a bare CR
        "GET http://example.com/ HTTP/1.1\nHost: example.com\r\n\r\n",     // ...also in the request line
        "GET http://example.com/a b HTTP/1.1\r\n\r\n",                     // white space in the target
    };
    for (const char* c : cases)
        EXPECT_EQ(http::parse_proxy_request(c).status, ParseStatus::Error) << c;
    using namespace std::string_literals;
    // The s suffix makes a std::string that knows its length; as a plain C string the request
    // would end at the NUL and the test would see only an unfinished head.
    EXPECT_EQ(http::parse_proxy_request("GET http://example.com/ HTTP/1.1\r\nX: a\0b\r\n\r\n"s).status,
              ParseStatus::Error);  // NUL
    // Refused as soon as the bytes can no longer begin a head, not once its end arrives.
    for (const char* c : {"GET http://example.com/ HTTP/1.1\r\nHost ", "GET http://example.com/ HTTP/1.1\n",
                          "GET  /", "GET / HTTP/2"})
        EXPECT_EQ(http::parse_proxy_request(c).status, ParseStatus::Error) << c;
    // This head has no end and is already past the limit, so waiting for more could not help and
    // it must fail instead of growing further.
    std::string huge = "GET http://example.com/ HTTP/1.1\r\nX: " + std::string(http::kMaxHead, 'a');
    EXPECT_EQ(http::parse_proxy_request(huge).status, ParseStatus::Error);
}

// Header names are written in one case and looked up in another, and the Authorization value has
// extra spaces on both sides that must not show in the result.
TEST(HttpHead, SplitsRequestLineAndHeadersAndWaitsForTheBlankLine) {
    std::string text =
        "PUT /proxies/proxy HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nAuthorization:  Bearer t0p \r\n"
        "content-length: 17\r\n\r\n{\"name\":\"node\"}";
    auto h = http::parse_request_head(text, 1024);
    ASSERT_EQ(h.status, ParseStatus::Done);
    EXPECT_EQ(h.method, "PUT");
    EXPECT_EQ(h.target, "/proxies/proxy");
    EXPECT_EQ(h.version, "HTTP/1.1");
    EXPECT_EQ(h.header("authorization"), "Bearer t0p");
    EXPECT_EQ(h.header("Content-Length"), "17");
    EXPECT_FALSE(h.header("Connection").has_value());
    EXPECT_EQ(text.substr(h.consumed), "{\"name\":\"node\"}");

    // The head ends at consumed, so every shorter cut lacks at least the last byte of the blank
    // line.
    for (std::size_t cut = 0; cut < h.consumed; ++cut)
        EXPECT_EQ(http::parse_request_head(text.substr(0, cut), 1024).status, ParseStatus::NeedMore) << cut;
    // The same text is fine with a limit of 1024; here the head is longer than 40 bytes, so the
    // limit alone makes it fail.
    EXPECT_EQ(http::parse_request_head(text, 40).status, ParseStatus::Error);
    // No line end has come, yet 100 bytes without one already exceed the limit.
    EXPECT_EQ(http::parse_request_head(std::string(100, 'a'), 40).status, ParseStatus::Error);
}

TEST(HttpHead, DecodesPathsAndQueryValues) {
    // Escapes are read with hex digits of either case. The second argument decides whether a plus
    // sign means a space, as it does in query values but not in paths.
    EXPECT_EQ(http::percent_decode("node%2D1%2fx", false), "node-1/x");
    EXPECT_EQ(http::percent_decode("a+b", false), "a+b");
    EXPECT_EQ(http::percent_decode("a+b", true), "a b");
    // A lone percent sign, an escape cut short and digits that are not hex make the whole text
    // fail; nothing is passed through half decoded.
    for (const char* broken : {"%", "%2", "%zz", "a%g1"})
        EXPECT_FALSE(http::percent_decode(broken, false).has_value()) << broken;

    std::string_view q = "timeout=3000&url=http%3A%2F%2F127.0.0.1%3A8080%2Fgenerate_204&flag&empty=";
    EXPECT_EQ(http::query_value(q, "url"), "http://127.0.0.1:8080/generate_204");
    EXPECT_EQ(http::query_value(q, "timeout"), "3000");
    // A name without an equals sign counts as present with an empty value, just like "empty=", and
    // so differs from a missing name, which gives no value at all.
    EXPECT_EQ(http::query_value(q, "flag"), "");
    EXPECT_EQ(http::query_value(q, "empty"), "");
    EXPECT_FALSE(http::query_value(q, "missing").has_value());
    // The name is found here, but its value cannot be decoded, and that too gives no value.
    EXPECT_FALSE(http::query_value("url=%zz", "url").has_value());
}

// The parameter is the cipher's name; the lists at the end of the tests decide which names each
// fixture gets.
class ShadowsocksFraming : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksFraming, RoundTripsAcrossAnySplitOfTheStream) {
    auto info = shadowsocks::find_cipher(GetParam()).value();
    auto key = shadowsocks::password_key("secret", info.key_len);
    std::vector<std::uint8_t> plain(100000);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));

    shadowsocks::Sealer sealer(info, key);
    std::vector<std::uint8_t> wire;
    // Two calls on one sealer make one stream: the second call carries on from the first and adds
    // no second salt, which the size check below relies on.
    sealer.seal(std::span(plain.data(), 10), wire);
    sealer.seal(std::span(plain.data() + 10, plain.size() - 10), wire);  // several full chunks
    // AEAD: salt + chunks of at most 0x3fff bytes, each with two tags and a sealed length; stream: IV + bytes
    std::size_t chunks = 1 + (plain.size() - 10 + shadowsocks::kMaxPayload - 1) / shadowsocks::kMaxPayload;
    // The 10 bytes make one chunk, and the other 99990 need seven of at most 16383 bytes, so an
    // AEAD method adds its framing 8 times. A stream cipher adds just the IV.
    EXPECT_EQ(wire.size(),
              info.salt_len + plain.size() + (info.aead ? chunks * (2 + 2 * shadowsocks::kTagLen) : 0));

    // Single bytes split every field of the framing, 18 is the size of a sealed length (2 bytes
    // and a 16-byte tag), and 70000 puts several chunks into one call.
    for (std::size_t piece : {1u, 7u, 18u, 4096u, 70000u}) {
        // Each piece size needs its own opener, because an opener moves on with the stream and
        // cannot start over at the salt.
        shadowsocks::Opener opener(info, key);
        std::vector<std::uint8_t> out;
        for (std::size_t off = 0; off < wire.size(); off += piece) {
            std::size_t n = std::min(piece, wire.size() - off);
            ASSERT_TRUE(opener.open(std::span(wire.data() + off, n), out)) << opener.error();
        }
        // The pieces covered the whole stream, so nothing may be left waiting inside the opener.
        EXPECT_FALSE(opener.mid_chunk());
        EXPECT_EQ(out, plain) << "piece " << piece;
    }
}

// The relays seal the client's bytes where they were read and open the server's bytes where they arrived;
// both must put the same bytes on the wire and take the same bytes off it as the copying forms.
TEST_P(ShadowsocksFraming, InPlaceFormsMatchTheCopyingOnes) {
    namespace ss = shadowsocks;
    auto info = ss::find_cipher(GetParam()).value();
    auto key = ss::password_key("secret", info.key_len);
    // Both sealers get the same salt, since with different ones their output could not be compared
    // byte for byte.
    std::vector<std::uint8_t> salt(info.salt_len, 0x5a);
    std::vector<std::uint8_t> plain(3 * ss::kMaxPayload + 1000);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));

    ss::Sealer copying(info, key, salt), in_place(info, key, salt);
    std::vector<std::uint8_t> expected, wire;
    // The longest input is three full chunks and 1000 bytes, which takes four slots, plus room for
    // the salt.
    std::vector<std::uint8_t> frame(4 * (ss::kMaxPayload + ss::kChunkOverhead) + info.salt_len);
    // Three frames in a row on the same sealers: several chunks with a short last one, a single
    // byte, and exactly one full chunk. Any drift in their state between calls would show in the
    // later frames.
    for (std::size_t len : {plain.size(), std::size_t{1}, std::size_t{ss::kMaxPayload}}) {
        std::span<const std::uint8_t> part(plain.data(), len);
        copying.seal(part, expected);
        // The plaintext is laid out the way seal_in_place expects it: one slot for each chunk, at
        // the offset the sealer itself names, which leaves room for what goes in front of it.
        for (std::size_t off = 0, slot = 0; off < len; off += ss::kMaxPayload, ++slot)
            std::copy_n(part.data() + off, std::min(ss::kMaxPayload, len - off),
                        frame.data() + in_place.payload_offset(slot));
        // The result is the number of wire bytes now at the start of the frame; the rest of the
        // buffer is not part of the stream.
        std::size_t n = in_place.seal_in_place(frame, len);
        wire.insert(wire.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Stops the test on a mismatch, because the second half opens this same wire data.
    ASSERT_EQ(wire, expected);

    // Opening in place, fed in uneven pieces the way a socket delivers them: whatever an unfinished chunk
    // left behind leads the next read.
    std::vector<std::uint8_t> want(plain);
    // The expected plaintext follows the three lengths sealed above: all of it, then its first
    // byte, then its first full chunk.
    want.insert(want.end(), plain.begin(), plain.begin() + 1);
    want.insert(want.end(), plain.begin(), plain.begin() + ss::kMaxPayload);
    // 16417 is 16383 + 34, the size of a full AEAD chunk with its sealed length and two tags. 5
    // and 18 bytes leave chunks unfinished over many reads, and 40000 can hold more than one.
    for (std::size_t piece : {5u, 18u, 16417u, 40000u}) {
        ss::Opener opener(info, key);
        std::vector<std::uint8_t> buf, out;
        for (std::size_t off = 0; off < wire.size(); off += piece) {
            buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(off),
                       wire.begin() + static_cast<std::ptrdiff_t>(std::min(off + piece, wire.size())));
            std::size_t opened = 0, used = 0;
            ASSERT_TRUE(opener.open_in_place(buf, opened, used)) << opener.error();
            // The plaintext is written to the front of the buffer it came from, so it cannot be
            // longer than the bytes used up.
            ASSERT_LE(opened, used);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(opened));
            // Only the used bytes are dropped. What stays is the start of an unfinished chunk, and
            // the next piece must follow it directly.
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        }
        EXPECT_TRUE(buf.empty());
        EXPECT_FALSE(opener.mid_chunk());
        // Compared inside EXPECT_TRUE so that a failure does not print both long vectors.
        EXPECT_TRUE(out == want) << "piece " << piece;
    }
}

// Only the AEAD methods can tell: a stream cipher opens anything.
class ShadowsocksAeadFraming : public ShadowsocksFraming {};

TEST_P(ShadowsocksAeadFraming, RejectsWrongKeyAndTamperedBytes) {
    auto info = shadowsocks::find_cipher(GetParam()).value();
    auto key = shadowsocks::password_key("secret", info.key_len);
    shadowsocks::Sealer sealer(info, key);
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> plain(300, 'x');
    sealer.seal(plain, wire);

    std::vector<std::uint8_t> out;
    shadowsocks::Opener wrong(info, shadowsocks::password_key("other", info.key_len));
    // The wrong password gives a different key, so opening already fails at the first tag.
    EXPECT_FALSE(wrong.open(wire, out));
    EXPECT_FALSE(wrong.error().empty());
    EXPECT_FALSE(wrong.open(wire, out)) << "a failed stream stays failed";

    // For the AEAD methods the salt is as long as the key, so key_len is the first byte after it.
    // The three places are the sealed length, the sixth byte of the sealed payload (past the
    // 2-byte length and its tag) and the last byte of the payload's tag.
    for (std::size_t at : {info.key_len, info.key_len + 2 + shadowsocks::kTagLen + 5, wire.size() - 1}) {
        auto bad = wire;
        bad[at] ^= 0x01;
        shadowsocks::Opener opener(info, key);
        out.clear();
        EXPECT_FALSE(opener.open(bad, out)) << "flipped byte " << at;
        // The data is one chunk of 300 bytes, so a bad tag anywhere in it must leave the output
        // without any plaintext.
        EXPECT_TRUE(out.empty());
    }
}

// The AES methods go through the processor's instructions where it has them and through the crypto library
// where it does not: both put the same bytes on the wire, and each opens what the other sealed.
class ShadowsocksAesFraming : public ShadowsocksFraming {};

TEST_P(ShadowsocksAesFraming, ProcessorInstructionsAndTheCryptoLibraryAgree) {
    namespace ss = shadowsocks;
    // Without the instructions both rounds would run the same code and the comparison would prove
    // nothing.
    if (!crypto::aes_instructions())
        GTEST_SKIP() << "this processor has no AES instructions";
    auto info = ss::find_cipher(GetParam()).value();
    auto key = ss::password_key("secret", info.key_len);
    std::vector<std::uint8_t> salt(info.salt_len, 0x3c);
    std::vector<std::uint8_t> plain(2 * ss::kMaxPayload + 77);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    std::vector<std::uint8_t> wire[2];
    for (bool cpu : {true, false}) {
        crypto::use_aes_instructions(cpu);
        ss::Sealer sealer(info, key, salt);
        // Lengths 1 and 15 stop inside a 16-byte AES block and then complete it, which tests how a
        // stream cipher carries on within a block. The long part after them spans three chunks.
        for (std::size_t len : {std::size_t{1}, std::size_t{15}, plain.size()})
            sealer.seal(std::span(plain.data(), len), wire[cpu]);
    }
    EXPECT_TRUE(wire[true] == wire[false]);
    for (bool cpu : {true, false}) {
        crypto::use_aes_instructions(cpu);
        ss::Opener opener(info, key);
        std::vector<std::uint8_t> out;
        // The index is inverted on purpose: each implementation opens what the other one sealed.
        ASSERT_TRUE(opener.open(wire[!cpu], out)) << opener.error();
        EXPECT_EQ(out.size(), 1 + 15 + plain.size());
        // The 1 and 15 bytes of the short calls come first, so the long plaintext begins at 16.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 16));
    }
    // The switch belongs to no sealer or opener, so it is turned back on for the tests that run
    // after this one.
    crypto::use_aes_instructions(true);
}

// Stream-cipher connections share their key's round keys: connections under two passwords, opened in turn,
// each still open only with their own key.
TEST_P(ShadowsocksAesFraming, ConnectionsUnderTwoKeysInTurnKeepTheirOwn) {
    namespace ss = shadowsocks;
    auto info = ss::find_cipher(GetParam()).value();
    const auto first = ss::password_key("first", info.key_len),
               second = ss::password_key("second", info.key_len);
    const std::vector<std::uint8_t> plain(3000, 0x41);
    // Going back and forth between the two keys for several rounds would reveal round keys kept
    // from the other password.
    for (int round = 0; round < 3; ++round) {
        ss::Sealer a(info, first), b(info, second);
        std::vector<std::uint8_t> wire_a, wire_b;
        a.seal(plain, wire_a);
        b.seal(plain, wire_b);
        ss::Opener right_a(info, first), right_b(info, second), wrong(info, second);
        std::vector<std::uint8_t> out_a, out_b, out_wrong;
        ASSERT_TRUE(right_a.open(wire_a, out_a));
        ASSERT_TRUE(right_b.open(wire_b, out_b));
        EXPECT_EQ(out_a, plain) << round;
        EXPECT_EQ(out_b, plain) << round;
        // An AEAD method would refuse the wrong key. A stream cipher has no tag to check, so
        // opening succeeds and only the garbled result shows that the key was different.
        if (!info.aead) {
            ASSERT_TRUE(wrong.open(wire_a, out_wrong));
            EXPECT_NE(out_wrong, plain) << round;
        }
    }
}

// The ChaCha methods seal and open with the core's own AVX2 code where the processor has AVX2 and with
// libsodium's AEAD functions where it does not: the same bytes on the wire either way, each opening what the
// other sealed (several chunks at once, each opened down over the framing before it).
class ShadowsocksChachaFraming : public ShadowsocksFraming {};

TEST_P(ShadowsocksChachaFraming, Avx2AndLibsodiumAgree) {
    namespace ss = shadowsocks;
    // As with the AES test, a processor without the feature would only compare one implementation
    // with itself.
    if (!crypto::avx2())
        GTEST_SKIP() << "this processor has no AVX2";
    auto info = ss::find_cipher(GetParam()).value();
    auto key = ss::password_key("secret", info.key_len);
    std::vector<std::uint8_t> salt(info.salt_len, 0x5a);
    std::vector<std::uint8_t> plain(2 * ss::kMaxPayload + 77);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    std::vector<std::uint8_t> wire[2];
    for (bool cpu : {true, false}) {
        crypto::use_avx2(cpu);
        ss::Sealer sealer(info, key, salt);
        // One byte, then exactly one 64-byte ChaCha block, then two full chunks and a short one;
        // the long plaintext therefore starts at 1 + 64 = 65 in the opened data.
        for (std::size_t len : {std::size_t{1}, std::size_t{64}, plain.size()})
            sealer.seal(std::span(plain.data(), len), wire[cpu]);
    }
    EXPECT_TRUE(wire[true] == wire[false]);
    for (bool cpu : {true, false}) {
        crypto::use_avx2(cpu);
        ss::Opener opener(info, key);
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(opener.open(wire[!cpu], out)) << opener.error();
        EXPECT_EQ(out.size(), 1 + 64 + plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 65));
    }
    crypto::use_avx2(true);
}

// A TEST_P body runs only for the names listed for its own fixture, so a new cipher has to be
// added to each list that fits it. This list holds both AEAD and stream methods.
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksFraming,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-ctr",
                                           "aes-192-ctr", "aes-256-ctr"));
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksAesFraming,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ctr",
                                           "aes-192-ctr", "aes-256-ctr"));
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksChachaFraming,
                         ::testing::Values("chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"));
// The CTR methods are left out, as they have no tag that could reject a wrong key or a changed
// byte.
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksAeadFraming,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"));

TEST(Shadowsocks, KnowsTheClassicMethodsAndDerivesTheClassicKey) {
    // Names must match exactly: other letter case or a leading space is not forgiven, and the
    // empty name does not fall back to a default.
    for (const char* m : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305", "rc4-md5",
                          "AES-128-GCM", " aes-128-ctr", "none", ""})
        EXPECT_FALSE(shadowsocks::find_cipher(m).has_value()) << m;
    auto ctr = shadowsocks::find_cipher("aes-192-ctr").value();
    // The last element tells a stream cipher from an AEAD method; for CTR the salt length is that
    // of the 16-byte IV, whatever the key size.
    EXPECT_EQ(std::tuple(ctr.key_len, ctr.salt_len, ctr.aead), std::tuple(24u, 16u, false));
    auto x = shadowsocks::find_cipher("xchacha20-ietf-poly1305").value();
    EXPECT_EQ(std::tuple(x.key_len, x.salt_len, x.aead), std::tuple(32u, 32u, true));
    // MD5("password") followed by MD5(MD5("password") + "password"), cut to the key length.
    auto key = shadowsocks::password_key("password", 32);
    auto hex = [](const std::vector<std::uint8_t>& b) {
        std::string s;
        for (auto x : b)
            s += fmt::format("{:02x}", x);
        return s;
    };
    // The first 32 hex digits are the MD5 of "password" and the rest is the second digest. The
    // 16-byte key below is therefore just the first half of this one.
    EXPECT_EQ(hex(key), "5f933566e6a2287587256507907203492b95990a9151374abd8ff8c5a7a0fe08");
    EXPECT_EQ(hex(shadowsocks::password_key("password", 16)), "5f933566e6a228758725650790720349");
}

}  // namespace
}  // namespace tolm::proxycore::proto
