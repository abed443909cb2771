#include "src/public_http/fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/test_ca.hpp"

namespace tolm::public_http {
namespace {

using testing::ScriptedResponse;

TEST(PublicHttp, PublicAddressTable) {
    // ::1:0:0 is a row just outside ::/96: its 1 lands in byte 11, so neither the ::/96 test nor
    // the mapped test (0xFF in bytes 10 and 11) matches and the address passes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8.8.8.8", true},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"172.15.255.255", true},
        {"172.32.0.0", true},
        {"172.16.0.0", false},
        {"192.0.5.1", false},
        {"192.88.99.1", false},
        {"192.88.98.1", true},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"203.0.113.9", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"169.254.1.1", false},
        {"::", false},
        {"::1", false},
        {"::ffff:192.168.1.1", false},
        {"::ffff:8.8.8.8", true},
        {"fd00::1", false},
        {"fec0::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"64:ff9b::1", false},
        {"2002::1", false},
        {"2606:4700::1", true},
        {"::2", false},  // ::/96, IPv4-compatible
        {"::127.0.0.1", false},
        {"::8.8.8.8", false},
        {"::1:0:0", true},
        {"not-an-ip", false},
    };
    for (const auto& [ip, want] : cases)
        EXPECT_EQ(is_public_ip(ip), want) << ip;
}

// Rows follow the order of the checks in get: parsing, scheme, credentials, literal host, then
// look-up. None of them gets as far as opening a connection.
TEST(PublicHttp, RefusedBeforeAnyConnection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a url", "地址无效"},
        {"http://example.com/x", "只允许 HTTPS 地址"},
        {"ftp://example.com/x", "只允许 HTTPS 地址"},
        {"https://user@example.com/", "地址里不能包含用户名或密码"},
        {"https://user:pw@example.com/", "地址里不能包含用户名或密码"},
        {"https://127.0.0.1/", "地址指向内网或保留地址，已拒绝"},
        {"https://10.1.2.3/", "地址指向内网或保留地址，已拒绝"},
        {"https://[::1]/", "地址指向内网或保留地址，已拒绝"},
        {"https://[fe80::1]/", "地址指向内网或保留地址，已拒绝"},
        {"https://[::ffff:192.168.1.1]/", "地址指向内网或保留地址，已拒绝"},
        {"https://[::127.0.0.1]/", "地址指向内网或保留地址，已拒绝"},
        {"https://mixed.test/", "域名解析到内网或保留地址，已拒绝"},
        {"https://nothing.test/", "域名没有解析到任何地址"},
        {"https://broken.test/", "域名解析失败：no such host"},
    };
    // Shows where a URL was refused: a literal host that reached the resolver would push the count
    // past 3 even if the final error looked right.
    int lookups = 0;
    FetchOptions options;
    options.resolver = [&](const std::string& host, std::uint16_t,
                           std::chrono::milliseconds) -> base::Result<std::vector<std::string>, std::string> {
        ++lookups;
        // The private address comes second, so a check of the first answer alone would let this
        // host through.
        if (host == "mixed.test")
            return std::vector<std::string>{"93.184.216.34", "10.0.0.1"};
        if (host == "nothing.test")
            return std::vector<std::string>{};
        return base::err(std::string("no such host"));
    };
    for (const auto& [url, want] : cases) {
        auto r = get(url, std::nullopt, 1024, options);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), want) << url;
    }
    EXPECT_EQ(lookups, 3);  // only the three names got as far as a look-up

    // Other spellings of a loopback address never get through, however the host is written.
    for (const std::string url :
         {"https://0x7f000001/", "https://2130706433/", "https://127.1/", "https://localhost/"}) {
        auto r = get(url, std::nullopt, 1024);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_NE(r.error().find("内网或保留地址"), std::string::npos) << url << ": " << r.error();
    }
}

// The loopback servers are reached through an injected policy; nothing else can widen it.
class PublicHttpServer : public ::testing::Test {
  protected:
    // The certificate covers both the name and the literal, since tests fetch by either and TLS
    // verification stays on.
    PublicHttpServer() : ca_({"pinned.test", "127.0.0.1"}), server_(ca_) {
        options_.ca_file = ca_.ca_file().string();
        options_.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1" || is_public_ip(ip); };
    }
    base::Result<PublicResponse, std::string> fetch(const std::string& path,
                                                    std::optional<std::string> etag = {},
                                                    std::uint64_t cap = 1 << 20) {
        return get(server_.url(path), etag, cap, options_);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

    // Members are built in this order, and server_ takes ca_, so ca_ has to be declared first.
    testing::TestCa ca_;
    testing::ScriptedHttpServer server_;
    FetchOptions options_;
};

TEST_F(PublicHttpServer, FetchesWithHeadersAndPinnedAddress) {
    server_.on("GET", "/doc", [](const testing::RecordedRequest&) {
        auto r = ScriptedResponse::text(200, "body");
        r.headers.emplace_back("ETag", "\"v1\"");
        return r;
    });
    auto r = fetch("/doc");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->etag, "\"v1\"");
    auto req = server_.requests().at(0);
    EXPECT_EQ(req.header("Accept"), std::string(kAccept));
    EXPECT_EQ(req.header("If-None-Match"), std::nullopt);
    EXPECT_EQ(req.header("User-Agent"), std::nullopt);

    // A name resolves through the checked answer only, and TLS still checks the name.
    options_.resolver = [](const std::string& host, std::uint16_t,
                           std::chrono::milliseconds) -> base::Result<std::vector<std::string>, std::string> {
        EXPECT_EQ(host, "pinned.test");
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto pinned =
        get("https://pinned.test:" + std::to_string(server_.port()) + "/doc", std::nullopt, 100, options_);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_EQ(pinned->body, "body");
}

TEST_F(PublicHttpServer, Redirects) {
    // Builds a chain: "/r1" gives "/r" plus the character after '1', so /r1 leads to /r2, /r2 to
    // /r3, and /r3 to /final. That is three redirects, exactly the limit; /r0 puts a fourth in
    // front.
    for (const std::string p : {"/r1", "/r2", "/r3"})
        server_.on("GET", p,
                   ScriptedResponse::redirect(302, p == "/r3" ? "/final" : p.substr(0, 2) + char(p[2] + 1)));
    server_.on("GET", "/r0", ScriptedResponse::redirect(301, "/r1"));
    server_.on("GET", "/final", ScriptedResponse::text(200, "done"));
    auto three = fetch("/r1", "\"tag\"");
    ASSERT_TRUE(three.ok()) << three.error();
    EXPECT_EQ(three->body, "done");
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].header("If-None-Match"), "\"tag\"");
    EXPECT_EQ(reqs[1].header("If-None-Match"), std::nullopt);

    // Hops 0 to 3 request /r0, /r1, /r2 and /r3; the redirect from /r3 is refused, so /final is
    // not asked for.
    auto four = fetch("/r0");
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(four.error(), "重定向次数过多");

    // Nothing needs to listen on port 1, as the scheme is refused before a connection.
    server_.on("GET", "/to-http", ScriptedResponse::redirect(302, "http://127.0.0.1:1/x"));
    server_.on("GET", "/no-location", ScriptedResponse::text(302, ""));
    server_.on("GET", "/300", ScriptedResponse::redirect(300, origin() + "/final"));
    // A relative target: "final" resolves against /305 and becomes /final. 300 and 305 are covered
    // because decide follows any 3xx other than 304.
    server_.on("GET", "/305", ScriptedResponse::redirect(305, "final"));
    server_.on("GET", "/to-private", ScriptedResponse::redirect(307, "https://10.0.0.1/"));
    EXPECT_EQ(fetch("/to-http").error(), "只允许 HTTPS 地址");
    EXPECT_EQ(fetch("/no-location").error(), "重定向缺少 Location");
    EXPECT_EQ(fetch("/to-private").error(), "地址指向内网或保留地址，已拒绝");
    EXPECT_EQ(fetch("/300")->body, "done");
    EXPECT_EQ(fetch("/305")->body, "done");
}

TEST_F(PublicHttpServer, NotModifiedAndStatuses) {
    server_.on("GET", "/same", ScriptedResponse::text(304, ""));
    server_.on("GET", "/same-tagged", [](const testing::RecordedRequest&) {
        auto r = ScriptedResponse::text(304, "");
        r.headers.emplace_back("ETag", "\"new\"");
        return r;
    });
    auto same = fetch("/same", "\"old\"");
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(same->status, 304);
    // This 304 had no tag of its own, so the one that was sent comes back; in the next check the
    // server's new tag wins.
    EXPECT_EQ(same->etag, "\"old\"");
    EXPECT_EQ(fetch("/same-tagged", "\"old\"")->etag, "\"new\"");
    EXPECT_EQ(fetch("/missing").error(), "远程返回 HTTP 404 Not Found");
}

TEST_F(PublicHttpServer, BodyCap) {
    const std::string body(1000, 'b');
    // The same 1000 bytes go out in two pieces of 500, once with chunked off and once on. At a cap
    // of 999 a running count would reach 1000 with the second piece, which is over.
    auto declared = ScriptedResponse::chunks({{body.substr(0, 500)}, {body.substr(500)}});
    declared.chunked = false;
    server_.on("GET", "/declared", declared);
    server_.on("GET", "/streamed", ScriptedResponse::chunks({{body.substr(0, 500)}, {body.substr(500)}}));
    // Announces the whole body and then sends none of it: only a refusal at the head ends this fetch
    // before the time limit.
    ScriptedResponse stalled;
    stalled.chunked = false;
    stalled.declared_length = body.size();
    stalled.stall_after = true;
    server_.on("GET", "/declared-stalled", stalled);
    // Waiting for the body would end in the timeout text after the default 10 s, so this exact
    // message shows that the declared length alone was enough.
    auto refused = fetch("/declared-stalled", std::nullopt, 999);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "响应超过上限（999 字节）");

    for (const std::string path : {"/declared", "/streamed"}) {
        auto exact = fetch(path, std::nullopt, 1000);
        ASSERT_TRUE(exact.ok()) << path << ": " << exact.error();
        EXPECT_EQ(exact->body, body);
        auto over = fetch(path, std::nullopt, 999);
        ASSERT_FALSE(over.ok()) << path;
        EXPECT_EQ(over.error(), "响应超过上限（999 字节）");
    }
}

TEST_F(PublicHttpServer, TransportFailuresNameTheOrigin) {
    options_.time_limit = std::chrono::milliseconds(300);
    auto stalled = ScriptedResponse::chunks({{"part"}});
    stalled.stall_after = true;
    server_.on("GET", "/stall", stalled);
    auto r = fetch("/stall");
    ASSERT_FALSE(r.ok());
    // The stall comes after part of the body, yet it reads as a timeout, because
    // describe_send_error tests the timeout code before in_body.
    EXPECT_EQ(r.error(), "请求超时（" + origin() + "）");

    const auto closed = testing::free_port();
    auto refused =
        get("https://127.0.0.1:" + std::to_string(closed) + "/path?q=1", std::nullopt, 10, options_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "连接失败（https://127.0.0.1:" + std::to_string(closed) + "）");
}

// A body that only the connection's end delimits is whole only when TLS ended with close_notify: a TCP close
// without it may be a cut anywhere in the body. A framed body is whole whatever follows it.
TEST(PublicHttpEnd, ACloseWithoutCloseNotifyFailsAnUnframedBody) {
    testing::TestCa ca({"127.0.0.1"});
    testing::RawTlsServer server(ca);
    FetchOptions options;
    options.ca_file = ca.ca_file().string();
    options.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
    const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string body = "ss://aes-128-gcm:pw@h:1#one\n";
    // Neither a length nor chunking, so the end of the connection is the only mark of where the
    // body stops.
    const std::string unframed =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
    const std::string framed = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    const std::string http10 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
    // A chunk size is written in hex, hence {:x}: the 28 bytes of body become 1c. The zero chunk
    // then marks the end.
    const std::string chunked = fmt::format(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        body.size(), body);
    struct Case {
        std::string answer;
        testing::RawTlsServer::End end;
        std::optional<std::string> error;  // nothing: the whole body arrives
    };
    // Changing only the ending changes the result for the unframed answer but not for the framed
    // one; framed and chunked bodies survive a cut because their end was already known.
    const std::vector<Case> cases = {
        {unframed, testing::RawTlsServer::End::close_notify, std::nullopt},
        {unframed, testing::RawTlsServer::End::cut, "响应读取失败（" + origin + "）"},
        {http10, testing::RawTlsServer::End::cut, "响应读取失败（" + origin + "）"},
        {framed, testing::RawTlsServer::End::cut, std::nullopt},
        {framed, testing::RawTlsServer::End::close_notify, std::nullopt},
        {chunked, testing::RawTlsServer::End::cut, std::nullopt},
    };
    for (const auto& c : cases) {
        server.answer(c.answer, c.end);
        auto r = get(server.base_url() + "/sub", std::nullopt, 1 << 20, options);
        // Names the row by its response head and its ending, as the same head appears with both
        // endings.
        const std::string label = c.answer.substr(0, c.answer.find("\r\n\r\n")) +
                                  (c.end == testing::RawTlsServer::End::cut ? " / cut" : " / close_notify");
        if (c.error) {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error(), *c.error) << label;
        } else {
            ASSERT_TRUE(r.ok()) << label << ": " << r.error();
            EXPECT_EQ(r->body, body) << label;
        }
    }
}

TEST(PublicHttpDecide, Table) {
    EXPECT_EQ(decide(304, std::nullopt).kind, Decision::Kind::NotModified);
    // decide does not parse the location, so "x" is enough; get resolves it later.
    EXPECT_EQ(decide(308, "x").kind, Decision::Kind::Redirect);
    EXPECT_EQ(decide(399, std::nullopt).error, "重定向缺少 Location");
    EXPECT_EQ(decide(204, std::nullopt).kind, Decision::Kind::Success);
    EXPECT_EQ(decide(500, std::nullopt).error, "远程返回 HTTP 500 Internal Server Error");
}

}  // namespace
}  // namespace tolm::public_http
