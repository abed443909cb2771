/*
 * Runs the HTTP client against servers started on this machine and compares what the caller gets
 * with what the server saw. A typical client test scripts answers, sends a request and then reads
 * the server's record, so answers must be registered first and records read last. Scripted servers
 * cover ordinary exchanges, while raw ones write exact bytes where framing or head parsing
 * matters. Stream tests pull pieces through two helpers, one expecting a proper end and one a
 * failure. Failures are told apart by HttpErrorCode, and in_body says whether they belong to the
 * body phase. URL parsing, host lookup and fixed texts need no server.
 */
#include "base/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/http2_server.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::base {
namespace {

using namespace std::chrono_literals;
using testing::Piece;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

// Everything but the address keeps its default, so a test sets just the fields it is about. Tests
// that leave the method alone rely on that default being GET, which their "GET" routes need.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

TEST(HttpText, ReasonPhrasesAndErrorTexts) {
    EXPECT_EQ(http_reason_phrase(200), "OK");
    EXPECT_EQ(http_reason_phrase(304), "Not Modified");
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
    // A status without a known phrase gives an empty text, so callers must be ready to show the
    // number alone.
    EXPECT_EQ(http_reason_phrase(599), "");
    EXPECT_EQ(HttpError({HttpErrorCode::connect_failed, "refused"}).message(), "connection failed: refused");
    // With no detail the message is the kind's text alone, without the ": " that joins the two in
    // the line before.
    EXPECT_EQ(HttpError({HttpErrorCode::timeout, ""}).message(), "timed out");
}

// One POST checked from both ends: the caller's view of status, body and headers, then the
// server's view of what was sent.
TEST(HttpClientTest, SendsRequestAndReadsResponse) {
    ScriptedHttpServer server;
    auto answer = ScriptedResponse::json(201, R"({"ok":true})");
    answer.headers = {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}};
    server.on("POST", "/items", answer);

    HttpRequest req = get(server.url("/items?x=1"));
    req.method = "POST";
    req.body = "payload";
    req.headers = {{"X-Token", "abc"}};
    auto res = HttpClient().send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"ok":true})");
    // The server sent "X-Reply"; asking for it in lower case shows that header lookup ignores
    // case.
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_FALSE(res->truncated);

    auto seen = server.requests();
    // A fatal check, because the lines below index seen[0] and would read past the end of an empty
    // record.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/items");
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_EQ(seen[0].header("X-Token"), "abc");
    // Nothing the caller did not ask for: no form content type, no Expect, no User-Agent.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    // curl may add "Expect: 100-continue" and a form content type to a POST by itself, so the
    // client has to suppress them for these checks to hold.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
}

// An HTTP error status is an answer like any other: 404 comes back as a response with its body,
// and the error side of the result is left for requests that got no usable answer.
TEST(HttpClientTest, MethodsAndErrorStatusesComeBackAsResponses) {
    ScriptedHttpServer server;
    // The handler echoes method and body, so the reply itself proves what arrived: PUT with "v"
    // must read "PUT:v". It also makes "HEAD:" for a HEAD request, yet the client must hand back
    // an empty body there, since an answer to HEAD carries none.
    server.on("*", "/thing", [](const testing::RecordedRequest& r) {
        return ScriptedResponse::text(r.method == "DELETE" ? 404 : 200, r.method + ":" + r.body);
    });
    struct Case {
        std::string method, body;
        int status;
        std::string reply;
    };
    for (const auto& c : std::vector<Case>{{"GET", "", 200, "GET:"},
                                           {"PUT", "v", 200, "PUT:v"},
                                           {"PATCH", "p", 200, "PATCH:p"},
                                           {"DELETE", "", 404, "DELETE:"},
                                           {"HEAD", "", 200, ""}}) {
        HttpRequest req = get(server.url("/thing"));
        req.method = c.method;
        req.body = c.body;
        auto res = HttpClient().send(req);
        ASSERT_TRUE(res) << c.method << ": " << res.error().message();
        EXPECT_EQ(res->status, c.status) << c.method;
        EXPECT_EQ(res->body, c.reply) << c.method;
    }
}

// Checks are made before anything is sent. The server is up and would answer "hi", so a request
// that slipped through would show up as a success and in the final count.
TEST(HttpClientTest, RefusesInvalidRequestsBeforeSending) {
    ScriptedHttpServer server;
    server.on("GET", "/", ScriptedResponse::text(200, "hi"));
    struct Case {
        HttpHeaders headers;
        std::string method;
        std::string url;
        HttpErrorCode code;
    };
    const std::string url = server.url("/");
    // The length 7 in the third case is needed: built from the bare literal, the string would stop
    // at the NUL and be the valid value "sec". The file and ftp addresses are well-formed URLs and
    // are refused for their scheme, with the same code as text that is no URL at all.
    const std::vector<Case> cases = {
        {{{"X-Key", "secret\r\nX-Injected: 1"}}, "GET", url, HttpErrorCode::invalid_header},
        {{{"X-Key", "secret\nvalue"}}, "GET", url, HttpErrorCode::invalid_header},
        {{{"X-Key", std::string("sec\0ret", 7)}}, "GET", url, HttpErrorCode::invalid_header},
        {{{"Bad Name", "v"}}, "GET", url, HttpErrorCode::invalid_header},
        {{{"Bad:Name", "v"}}, "GET", url, HttpErrorCode::invalid_header},
        {{{"", "v"}}, "GET", url, HttpErrorCode::invalid_header},
        {{}, "GE T", url, HttpErrorCode::invalid_method},
        {{}, "GET", "not a url", HttpErrorCode::invalid_url},
        {{}, "GET", "file:///etc/passwd", HttpErrorCode::invalid_url},
        {{}, "GET", "ftp://127.0.0.1/", HttpErrorCode::invalid_url},
    };
    for (const auto& c : cases) {
        HttpRequest req = get(c.url);
        req.method = c.method;
        req.headers = c.headers;
        // A new client for each case, so no case can be affected by the one before it.
        auto res = HttpClient().send(req);
        ASSERT_FALSE(res) << c.url;
        EXPECT_EQ(res.error().code, c.code) << res.error().message();
        // The first two cases carry "secret" in the refused value. An error message may name the
        // problem but must not quote the value, because messages end up in logs.
        EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << "header values must not leak";
    }
    // One server stands behind the whole table, so this single count covers every case.
    EXPECT_EQ(server.request_count(), 0u);
    // The other side of the rule: a tab and bytes above 0x7f are allowed in a value, so tightening
    // the check to plain printable ASCII would break this line.
    EXPECT_TRUE(is_valid_header_value("tab\tand obs-text \xc3\xa9"));
}

// Three failures at three stages: no connection, no answer in time, and options that cannot work
// at all.
TEST(HttpClientTest, TransportFailuresMapToErrorKinds) {
    ScriptedHttpServer server;
    server.on("GET", "/slow", ScriptedResponse::stall());
    // No server is started on this port, so connecting to it is refused at once instead of running
    // into a timeout.
    const auto closed_port = testing::free_port();

    auto refused = HttpClient().send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HttpErrorCode::connect_failed) << refused.error().message();

    HttpRequest slow = get(server.url("/slow"));
    // The server accepts the request and then says nothing, so this limit is what ends it. Since
    // no head ever came, in_body must be false; the same error code during the body would have it
    // true.
    slow.total_timeout = 300ms;
    auto timed_out = HttpClient().send(slow);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, HttpErrorCode::timeout) << timed_out.error().message();
    EXPECT_FALSE(timed_out.error().in_body);

    HttpClientOptions bad_ca;
    bad_ca.ca_file = "/nonexistent/ca.pem";
    // create looks at the options without a request, so a CA file that does not exist is reported
    // here and not as a TLS failure on the first send.
    auto client = HttpClient::create(bad_ca);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, HttpErrorCode::invalid_option);
}

// A body that stops early must not pass for a complete one. Both routes send the same six bytes,
// and only the announced length differs.
TEST(HttpClientTest, BodyShorterThanAnnouncedIsAnError) {
    ScriptedHttpServer server;
    // The pieces are sent 30 ms apart without chunked coding. No length is set by hand, and the
    // server then announces the sum of the pieces, the "6" checked below.
    auto whole = ScriptedResponse::chunks({{"abc", 0ms}, {"def", 30ms}});
    whole.chunked = false;
    server.on("GET", "/whole", whole);
    auto cut = whole;
    // Six bytes come where 100 were promised, so the connection's end leaves 94 missing.
    cut.declared_length = 100;
    server.on("GET", "/cut", cut);

    auto ok = HttpClient().send(get(server.url("/whole")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "abcdef");
    EXPECT_EQ(ok->header("Content-Length"), "6");

    auto short_body = HttpClient().send(get(server.url("/cut")));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().code, HttpErrorCode::receive_failed) << short_body.error().message();
    // The head had been read in full before the failure, which is what in_body records.
    EXPECT_TRUE(short_body.error().in_body);
}

// Covers both ways of meeting the limit: fail gives an error and no body, truncate gives the first
// bytes and sets the flag. A body of exactly the limit is within it in fail mode, so 1000 bytes
// pass at 1000 and fail at 999.
TEST(HttpClientTest, BodyLimit) {
    ScriptedHttpServer server;
    const std::string body(1000, 'x');
    server.on("GET", "/fixed", ScriptedResponse::text(200, body));
    // With a limit of 500 the cut falls inside a piece, not between two, so truncation has to keep
    // part of what it was just handed.
    server.on("GET", "/chunked", ScriptedResponse::chunks(testing::split_at(body, {300, 700}, 0ms)));
    // Announces less than it sends would be a broken server; this one announces nothing and streams more.
    auto undeclared = ScriptedResponse::chunks({{body, 0ms}, {"y", 20ms}});
    server.on("GET", "/growing", undeclared);
    // Announces far more than the cap and then sends nothing: only a refusal at the head ends the request.
    ScriptedResponse lying;
    lying.chunked = false;
    lying.declared_length = 5'000'000;
    lying.stall_after = true;
    server.on("GET", "/declared-huge", lying);

    struct Case {
        std::string path;
        std::uint64_t cap;
        BodyLimitMode mode;
        std::optional<HttpErrorCode> error;
        std::size_t size;
        bool truncated;
    };
    // "/growing" fills its limit of 1000 exactly with the first piece and breaks it with the
    // single byte that follows 20 ms later, so reaching the limit must not yet count as the end.
    // "/declared-huge" must fail on the announced length alone.
    const std::vector<Case> cases = {
        {"/fixed", 1000, BodyLimitMode::fail, std::nullopt, 1000, false},
        {"/fixed", 999, BodyLimitMode::fail, HttpErrorCode::too_large, 0, false},
        {"/chunked", 1000, BodyLimitMode::fail, std::nullopt, 1000, false},
        {"/chunked", 999, BodyLimitMode::fail, HttpErrorCode::too_large, 0, false},
        {"/growing", 1000, BodyLimitMode::fail, HttpErrorCode::too_large, 0, false},
        {"/chunked", 500, BodyLimitMode::truncate, std::nullopt, 500, true},
        {"/fixed", 999, BodyLimitMode::truncate, std::nullopt, 999, true},
        {"/declared-huge", 100, BodyLimitMode::fail, HttpErrorCode::too_large, 0, false},
    };
    for (const auto& c : cases) {
        HttpRequest req = get(server.url(c.path));
        req.max_body_bytes = c.cap;
        req.body_limit_mode = c.mode;
        auto res = HttpClient().send(req);
        const std::string label = c.path + " cap " + std::to_string(c.cap);
        if (c.error) {
            ASSERT_FALSE(res) << label;
            EXPECT_EQ(res.error().code, *c.error) << label << ": " << res.error().message();
            // True even for "/declared-huge", where no body byte was sent: a length over the limit
            // counts as a body failure although the head revealed it.
            EXPECT_TRUE(res.error().in_body) << label;
        } else {
            ASSERT_TRUE(res) << label << ": " << res.error().message();
            // The expected bodies are all prefixes of the same thousand characters, so the case
            // needs to name only a size.
            EXPECT_EQ(res->body, body.substr(0, c.size)) << label;
            EXPECT_EQ(res->truncated, c.truncated) << label;
        }
    }
}

// Without a policy the 302 is handed to the caller as it came. With one, the client follows, asks
// the callback before each hop and stops at the limit.
TEST(HttpClientTest, RedirectsAreReturnedUnlessFollowed) {
    ScriptedHttpServer server;
    server.on("GET", "/a", ScriptedResponse::redirect(302, "/b"));
    server.on("GET", "/b", ScriptedResponse::redirect(301, "c"));  // relative to /b
    server.on("GET", "/c", ScriptedResponse::redirect(307, server.url("/d")));
    server.on("GET", "/d", ScriptedResponse::text(200, "done"));

    auto plain = HttpClient().send(get(server.url("/a")));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->header("Location"), "/b");

    std::vector<std::string> hops;
    HttpRequest req = get(server.url("/a"));
    // A default RedirectDecision allows the hop. The callback takes hops by reference, so the
    // vector has to live as long as the request is used.
    req.redirects = RedirectPolicy{
        3, [&](const RedirectHop& hop) {
            hops.push_back(std::to_string(hop.number) + " " + std::to_string(hop.status) + " " + hop.to_url);
            return RedirectDecision{};
        }};
    auto followed = HttpClient().send(req);
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->body, "done");
    EXPECT_EQ(followed->url, server.url("/d"));
    EXPECT_EQ(followed->redirects_followed, 3);
    // The callback sees full addresses, whatever form Location had: "/b" and "c" are resolved
    // against the page that sent them. This comparison must come before the next send, which uses
    // the same callback and appends to the same vector.
    EXPECT_EQ(hops, (std::vector<std::string>{"1 302 " + server.url("/b"), "2 301 " + server.url("/c"),
                                              "3 307 " + server.url("/d")}));

    // The chain needs three hops, so a limit of two fails when /c redirects once more. The answer
    // of the last allowed hop is not returned in its place.
    req.redirects->max_redirects = 2;
    auto too_many = HttpClient().send(req);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code, HttpErrorCode::too_many_redirects);

    req.redirects = RedirectPolicy{5, [](const RedirectHop& hop) {
                                       RedirectDecision d;
                                       // Hop 1 to /b is allowed and hop 2 to /c is refused, so the
                                       // server sees /a and /b and nothing more. The reason given
                                       // here must come back as the error's detail.
                                       d.allow = hop.number < 2;
                                       d.reason = "not there";
                                       return d;
                                   }};
    // The server has counted the earlier sends of this test as well, so only the difference tells
    // what this one did.
    const auto before = server.request_count();
    auto refused = HttpClient().send(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HttpErrorCode::redirect_refused);
    EXPECT_EQ(refused.error().detail, "not there");
    EXPECT_EQ(server.request_count() - before, 2u) << "the refused hop must not be requested";
}

// Follows one POST through 303, 307 and 308 to see what each keeps. The two servers differ in
// port, which is enough to make them different origins.
TEST(HttpClientTest, RedirectRewritesMethodAndDropsCredentialsAcrossOrigins) {
    ScriptedHttpServer server;
    ScriptedHttpServer other;
    server.on("POST", "/see-other", ScriptedResponse::redirect(303, "/landing"));
    server.on("POST", "/temporary", ScriptedResponse::redirect(307, "/landing"));
    server.on("POST", "/away", ScriptedResponse::redirect(308, other.url("/landing")));
    // The landing pages take any method, so a wrongly kept or changed method still gets an answer
    // and is caught by the record, not by an error.
    server.on("*", "/landing", ScriptedResponse::text(200, "here"));
    other.on("*", "/landing", ScriptedResponse::text(200, "there"));

    auto post = [&](const std::string& path) {
        HttpRequest req = get(server.url(path));
        req.method = "POST";
        req.body = "data";
        req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}};
        // A default policy follows redirects without asking a callback, so what is kept or dropped
        // below is the client's own rule.
        req.redirects = RedirectPolicy{};
        return HttpClient().send(req);
    };
    ASSERT_TRUE(post("/see-other"));
    ASSERT_TRUE(post("/temporary"));
    auto away = post("/away");
    ASSERT_TRUE(away);
    EXPECT_EQ(away->body, "there");

    auto seen = server.requests();
    // Fatal, since the checks below pick entries by position: each redirect answered by this
    // server takes two places, and /away takes one because its landing page is on the other
    // server.
    ASSERT_EQ(seen.size(), 5u);        // /see-other, /landing, /temporary, /landing, /away
    EXPECT_EQ(seen[1].method, "GET");  // after 303
    EXPECT_EQ(seen[1].body, "");
    // Content-Type described the body, so it goes together with the body when 303 turns the POST
    // into a GET.
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer t");  // same origin keeps it
    EXPECT_EQ(seen[3].method, "POST");                       // after 307
    EXPECT_EQ(seen[3].body, "data");
    auto far = other.requests();
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0].method, "POST");
    EXPECT_EQ(far[0].body, "data");
    // 308 repeats the method and the body at the new address, but the credentials were meant for
    // the first origin and must not travel along.
    EXPECT_EQ(far[0].header("Authorization"), std::nullopt);
}

// Names under .test are reserved and do not resolve publicly, so the request can succeed only
// through the pinned addresses.
TEST(HttpClientTest, PinnedAddressesAndRedirectPins) {
    ScriptedHttpServer server;
    const std::string port = std::to_string(server.port());
    server.on("GET", "/start", ScriptedResponse::redirect(302, "http://second.pinned.test:" + port + "/end"));
    server.on("GET", "/end", ScriptedResponse::text(200, "pinned"));

    HttpClientOptions options;
    // This pin covers the first name alone. The redirect leads to a second name, which has to be
    // pinned in the decision for that hop.
    options.pinned = {{"first.pinned.test", server.port(), {"127.0.0.1"}}};
    HttpRequest req = get("http://first.pinned.test:" + port + "/start");
    req.redirects = RedirectPolicy{3, [&](const RedirectHop& hop) {
                                       RedirectDecision d;
                                       d.pinned = {{"second.pinned.test", server.port(), {"127.0.0.1"}}};
                                       // The callback must see the address as the caller wrote it,
                                       // with the name and not the pinned 127.0.0.1.
                                       EXPECT_EQ(hop.from_url, "http://first.pinned.test:" + port + "/start");
                                       return d;
                                   }};
    auto res = HttpClient(options).send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "pinned");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Pinning changes where the connection goes, not what is asked for: Host still carries the
    // name and port of each URL.
    EXPECT_EQ(seen[0].header("Host"), "first.pinned.test:" + port);
    EXPECT_EQ(seen[1].header("Host"), "second.pinned.test:" + port);
}

// With a known end required, the Content-Length headers must be one number, every copy and list item equal;
// a chunked body ends at its last chunk whatever length stands beside it. Anything else fails the read
// before a byte of the body is handed on.
TEST(HttpClientTest, AKnownEndTakesOnlyOneDeclaredLength) {
    testing::TestCa ca({"127.0.0.1"});
    testing::RawTlsServer server(ca);
    const std::string body = "ss://one\nss://two\nss://three\n";
    const std::string whole = std::to_string(body.size());
    const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    HttpClientOptions known;
    known.ca_file = ca.ca_file().string();
    known.require_known_end = true;
    struct Case {
        std::string head;  // the header lines after the status line
        std::string sent;
        bool whole;  // false: a failed read
    };
    // "29, 29" and two equal headers agree and pass, even with the name in another case. "29,"
    // fails because nothing follows the comma. The last case passes despite "9abc", since the
    // chunks mark the end by themselves.
    const std::vector<Case> cases = {
        {"Content-Length: " + whole + "\r\n", body, true},
        {"Content-Length: " + whole + ", " + whole + "\r\n", body, true},
        {"Content-Length: " + whole + "\r\ncontent-length: " + whole + "\r\n", body, true},
        {"Content-Length: 9abc\r\n", body, false},
        {"Content-Length: 9, " + whole + "\r\n", body, false},
        {"Content-Length: " + whole + "\r\nContent-Length: 9\r\n", body, false},
        {"Content-Length: " + whole + ",\r\n", body, false},
        {"Transfer-Encoding: chunked\r\nContent-Length: 9abc\r\n", chunked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // The server closes TLS in the orderly way, so the shutdown gives no sign of a cut and the
        // verdict has to come from the headers.
        server.answer("HTTP/1.1 200 OK\r\n" + c.head + "Connection: close\r\n\r\n" + c.sent,
                      testing::RawTlsServer::End::close_notify);
        auto r = HttpClient(known).send(get(server.base_url() + "/list"));
        if (c.whole) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->body, body);
        } else {
            if (r) {
                ADD_FAILURE() << "took " << r->body.size() << " bytes for the whole";
                // Goes on to the next case instead of reading r.error(), which a successful result
                // does not have.
                continue;
            }
            EXPECT_EQ(r.error().code, HttpErrorCode::receive_failed) << r.error().message();
            EXPECT_TRUE(r.error().in_body);
        }
    }
}

// A line that begins with "HTTP/" is a status line only at the start of a head (the answer's, or the one
// after an interim 1xx head); anywhere else it is a field (curl refuses a line without a colon, so these have
// one), and what came before it stays. Each answer comes from a local server that writes it out byte for
// byte.
TEST(HttpClientTest, AStatusLineOnlyStartsAHead) {
    struct Case {
        std::string answer;
        int status;
        std::string body;
        std::optional<std::string> kept;  // a field seen before the "HTTP/" line, still there
    };
    // In the first case the second "HTTP/" line becomes a field named "HTTP/1.1 404 Not Found"
    // with an empty value, and the status stays 200. In the third, taking "100 Continue:" for an
    // interim head would throw away the Content-Length before it. The fourth has a real interim
    // head, whose fields must go.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nX-Kept: 1\r\nHTTP/1.1 404 Not Found:\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
         "1"},
        {"HTTP/1.1 200 OK\r\nX-Kept: 1\r\nHTTP/x: y\r\nContent-Length: 2\r\n\r\nok", 200, "ok", "1"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nHTTP/1.1 100 Continue:\r\n\r\nok", 200, "ok", std::nullopt},
        {"HTTP/1.1 100 Continue\r\nX-Gone: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
         "ok", std::nullopt},
        // Followed, this was a redirect to itself until "too many redirects".
        {"HTTP/1.1 200 OK\r\nX-Kept: 1\r\nHTTP/1.1 301 Moved:\r\nLocation: /again\r\nContent-Length: "
         "2\r\n\r\nok",
         200, "ok", "1"},
        // A bare CR inside a value is a space.
        {"HTTP/1.1 200 OK\r\nX-Kept: 1\rHTTP/1.1 500 No\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
         "1 HTTP/1.1 500 No"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        testing::RawHttpRecorder server(c.answer);
        HttpRequest req = get(server.base_url() + "/a");
        // Redirects are followed on purpose: if the 301 line were taken for a status, the client
        // would go to /again, and the count of hops below would no longer be zero.
        req.redirects = RedirectPolicy{3, [](const RedirectHop&) { return RedirectDecision{}; }};
        auto r = HttpClient().send(req);
        if (!r) {
            ADD_FAILURE() << r.error().message();
            continue;
        }
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->redirects_followed, 0);
        if (c.kept)
            EXPECT_EQ(r->header("X-Kept"), *c.kept);
        // X-Gone occurs only in the interim head of one case, but checking it everywhere costs
        // nothing and shows that those fields never reach the final answer.
        EXPECT_EQ(r->header("X-Gone"), std::nullopt);
    }

    // Under require_known_end, an ambiguous Content-Length before such a line is still refused.
    testing::RawHttpRecorder server(
        "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\nHTTP/1.1 200 OK:\r\n\r\nhello!");
    HttpClientOptions known;
    known.require_known_end = true;
    auto r = HttpClient(known).send(get(server.base_url() + "/list"));
    // The items 5 and 6 differ, so declared_length reports a header present with no usable length.
    // If the later "HTTP/" line cleared the fields, that conflict would be forgotten and the read
    // would pass.
    ASSERT_FALSE(r) << "took " << r->body.size() << " bytes for the whole";
    EXPECT_EQ(r.error().code, HttpErrorCode::receive_failed) << r.error().message();
}

// Over HTTP/2 curl takes a stream reset with NO_ERROR for the end of the body, wherever it comes; a client
// that must know the end asks for HTTP/1.1, which tells every end from a cut (here a server offering both
// protocols), and so cannot talk to a server that speaks HTTP/2 alone.
TEST(HttpClientTest, AKnownEndIsAskedForOverHttp1) {
    testing::TestCa ca;
    testing::Http2TlsServer server(ca);
    testing::Http2TlsServer h2_only(ca, "127.0.0.1", 0, false);
    const std::string body = "ss://one\nss://two\nss://three\n";
    using End = testing::Http2TlsServer::End;
    // After the body and the kind of end come the number of bytes sent before a reset and the
    // reset code, as the assignments further down show. Nine bytes again stop right after the
    // first line.
    const testing::Http2TlsServer::Answer whole{200, {}, body, End::whole, 0, 0};
    const testing::Http2TlsServer::Answer framed{
        200, {{"content-length", std::to_string(body.size())}}, body, End::whole, 0, 0};
    const testing::Http2TlsServer::Answer reset{200, {}, body, End::reset, 9, 0};
    auto reset_framed = framed;
    reset_framed.end = End::reset;
    reset_framed.sent = 9;
    auto reset_error = reset;
    reset_error.reset_code = 2;  // INTERNAL_ERROR
    HttpClientOptions plain;
    plain.ca_file = ca.ca_file().string();
    HttpClientOptions known = plain;
    known.require_known_end = true;
    struct Case {
        const char* name;
        // Options and answers are held by reference, so they must be named variables that outlive
        // the table; a temporary put here would dangle.
        const HttpClientOptions& options;
        const testing::Http2TlsServer::Answer& answer;
        std::optional<std::string> body;  // nothing: a failed read
        std::string protocol;
    };
    // The second case records what the plain client accepts: 9 of 29 bytes taken as the whole
    // body. A declared length or another reset code turns the same cut into an error. With a known
    // end required, all cases go over HTTP/1.1 and both cuts fail.
    const std::vector<Case> cases = {
        {"whole", plain, whole, body, "h2"},
        {"reset with NO_ERROR", plain, reset, body.substr(0, 9), "h2"},
        {"reset with NO_ERROR, length declared", plain, reset_framed, std::nullopt, "h2"},
        {"reset with INTERNAL_ERROR", plain, reset_error, std::nullopt, "h2"},
        {"known end: whole", known, whole, body, "http/1.1"},
        {"known end: framed", known, framed, body, "http/1.1"},
        {"known end: reset", known, reset, std::nullopt, "http/1.1"},
        {"known end: reset, length declared", known, reset_framed, std::nullopt, "http/1.1"},
    };
    for (const auto& c : cases) {
        server.answer(c.answer);
        // The same answer is read once as a whole and once piece by piece, because both ways must
        // agree on where the body ends.
        for (const bool streamed : {false, true}) {
            const std::string label = std::string(c.name) + (streamed ? ", streamed" : "");
            // Counted before the request, so the check afterwards also catches a silent second
            // attempt over another protocol or connection.
            const std::size_t before = server.requests();
            std::string got;
            std::optional<HttpError> failure;
            if (!streamed) {
                auto r = HttpClient(c.options).send(get(server.base_url() + "/list"));
                if (r)
                    got = r->body;
                else
                    failure = r.error();
            } else if (auto stream = HttpClient(c.options).open_stream(get(server.base_url() + "/list"))) {
                for (;;) {
                    auto piece = stream->next_chunk(10s);
                    // With a cut body the error comes only after the bytes that did arrive, so got
                    // may already hold some of them when failure is set.
                    if (!piece) {
                        failure = piece.error();
                        break;
                    }
                    if (piece->kind == StreamRead::Kind::end)
                        break;
                    got += piece->bytes;
                }
            } else {
                // The stream may also fail to open, which counts the same as a failure while
                // reading it.
                failure = stream.error();
            }
            ASSERT_EQ(server.requests(), before + 1) << label;
            EXPECT_EQ(server.protocols().back(), c.protocol) << label;
            if (c.body) {
                // The message after the check is evaluated only when the check fails, and just
                // then failure holds a value to read.
                EXPECT_FALSE(failure) << label << ": " << failure->message();
                EXPECT_EQ(got, *c.body) << label;
            } else {
                // Fatal, because the lines below look into failure.
                ASSERT_TRUE(failure) << label << ": took " << got.size() << " bytes for the whole";
                EXPECT_EQ(failure->code, HttpErrorCode::receive_failed)
                    << label << ": " << failure->message();
                EXPECT_TRUE(failure->in_body) << label;
            }
        }
    }
    h2_only.answer(whole);
    // The client that needs a known end does not offer HTTP/2, so the two share no protocol. The
    // connection ends in the handshake, hence the tls code and a request count of zero.
    auto refused = HttpClient(known).send(get(h2_only.base_url() + "/list"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HttpErrorCode::tls) << refused.error().message();
    EXPECT_EQ(h2_only.requests(), 0u);
    // The same server and certificate work for the plain client, so the refusal above came from
    // the choice of protocol and nothing else.
    auto spoken = HttpClient(plain).send(get(h2_only.base_url() + "/list"));
    ASSERT_TRUE(spoken) << spoken.error().message();
    EXPECT_EQ(spoken->body, body);
}

// One certificate is tried with the right authority, with none that knows it, with a wrong one and
// under a wrong name. Only the first may pass, also when the connection is routed elsewhere.
TEST(HttpClientTest, TlsIsVerifiedAgainstTheGivenCa) {
    testing::TestCa ca;
    testing::TestCa stranger;
    ScriptedHttpServer server(ca);
    server.on("GET", "/", ScriptedResponse::text(200, "secure"));

    HttpClientOptions trusted;
    trusted.ca_file = ca.ca_file().string();
    auto ok = HttpClient(trusted).send(get(server.url("/")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "secure");

    // A service name routed to the test server keeps its own name for the certificate check.
    HttpClientOptions routed = trusted;
    // A request for localhost on port 443 is sent to the test server's real port. The URL needs no
    // port, and the certificate is checked against "localhost".
    routed.connect_to = {{"localhost", 443, "127.0.0.1", server.port()}};
    auto via_connect_to = HttpClient(routed).send(get("https://localhost/"));
    ASSERT_TRUE(via_connect_to) << via_connect_to.error().message();
    EXPECT_EQ(via_connect_to->body, "secure");

    HttpClientOptions wrong_ca;
    wrong_ca.ca_file = stranger.ca_file().string();
    HttpClientOptions wrong_name = trusted;
    // This client trusts the right authority, so the name is the only thing left to fail. The pin
    // is needed to get as far as the handshake, since the name would not resolve.
    wrong_name.pinned = {{"not-in-cert.test", server.port(), {"127.0.0.1"}}};
    const std::string wrong_name_url = "https://not-in-cert.test:" + std::to_string(server.port()) + "/";
    struct Case {
        HttpClientOptions options;
        std::string url;
    };
    for (const auto& c : std::vector<Case>{{{}, server.url("/")},  // system CAs do not know the test CA
                                           {wrong_ca, server.url("/")},
                                           {wrong_name, wrong_name_url}}) {
        auto res = HttpClient(c.options).send(get(c.url));
        ASSERT_FALSE(res) << c.url;
        // An unknown issuer and a wrong name give the same code; callers cannot tell them apart by
        // the code alone.
        EXPECT_EQ(res.error().code, HttpErrorCode::tls) << res.error().message();
    }
}

// A client given a connection pool sends a run of requests over one kept connection (copies of the client
// too); without one, every request opens its own. The pool is refused where a full handshake must check a
// pinned leaf or an extra root.
TEST(HttpClientTest, AConnectionPoolKeepsConnectionsOpen) {
    testing::TestCa ca;
    ScriptedHttpServer server(ca, 100);
    server.on("GET", "/", ScriptedResponse::text(200, "kept"));
    HttpClientOptions fresh;
    fresh.ca_file = ca.ca_file().string();
    HttpClientOptions pooled = fresh;
    pooled.connection_pool = make_connection_pool();
    // The order matters for the checks below: the first three requests come from the client
    // without a pool, the last three from the one with it.
    for (const auto& options : {fresh, pooled}) {
        const auto client = HttpClient::create(options);
        ASSERT_TRUE(client);
        for (int i = 0; i < 3; ++i) {
            // Each request is sent by a copy that is gone before the next one, so the kept
            // connection has to belong to the shared pool and not to a client object.
            const HttpClient copy = *client;
            auto res = copy.send(get(server.url("/")));
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->body, "kept");
        }
    }
    std::vector<int> ports;
    // The remote port is the client's end of the connection, so equal ports in consecutive
    // requests mean the same connection was used again.
    for (const auto& request : server.requests())
        ports.push_back(request.remote_port);
    ASSERT_EQ(ports.size(), 6u);
    // Neighbours are compared and the first is not held against the third, because the system may
    // hand out a port again once its connection is closed.
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    EXPECT_EQ(ports[3], ports[4]);
    EXPECT_EQ(ports[4], ports[5]);

    // Both start from the pooled options, so each adds just one setting that a pool does not go
    // with. The refusal comes from create, before any connection.
    HttpClientOptions pinned = pooled;
    pinned.pinned_leaf_sha256 = std::array<std::uint8_t, 32>{};
    HttpClientOptions extra = pooled;
    extra.extra_root_pem = ca.ca_pem();
    for (const auto& options : {pinned, extra}) {
        auto refused = HttpClient::create(options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, HttpErrorCode::invalid_option);
    }
}

// The file knows one authority and the extra root is the other. One client must reach both
// servers, so an extra root that replaced the file would fail on the second.
TEST(HttpClientTest, ExtraRootIsTrustedBesidesTheOthers) {
    testing::TestCa ca;
    testing::TestCa other;
    ScriptedHttpServer server(ca);
    ScriptedHttpServer other_server(other);
    server.on("GET", "/", ScriptedResponse::text(200, "extra"));
    other_server.on("GET", "/", ScriptedResponse::text(200, "file"));

    HttpClientOptions options;
    options.ca_file = other.ca_file().string();
    options.extra_root_pem = ca.ca_pem();
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client) << client.error().message();
    for (auto* s : {&server, &other_server}) {
        auto res = client->send(get(s->url("/")));
        ASSERT_TRUE(res) << res.error().message();
    }
    // The extra root takes part in the ordinary checks: a name the certificate lacks is still refused.
    HttpClientOptions wrong_name;
    // The name is pinned to the server so that the handshake takes place, and the issuer is known,
    // so only the name can be the cause of the refusal.
    wrong_name.extra_root_pem = ca.ca_pem();
    wrong_name.pinned = {{"not-in-cert.test", server.port(), {"127.0.0.1"}}};
    auto refused =
        HttpClient(wrong_name).send(get("https://not-in-cert.test:" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HttpErrorCode::tls);

    // Plain text and certificate markers around contents that are no certificate must both be
    // caught when the client is made, not at its first handshake.
    for (const std::string bad :
         {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        HttpClientOptions broken;
        broken.extra_root_pem = bad;
        auto made = HttpClient::create(broken);
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(made.error().code, HttpErrorCode::invalid_option);
    }
}

// With a pinned leaf the fingerprint alone decides: an unknown issuer and an address missing from
// the certificate no longer matter, but a different leaf is refused whatever else holds.
TEST(HttpClientTest, PinnedLeafReplacesChainAndNameChecks) {
    testing::TestCa ca({"agent.example"});
    ScriptedHttpServer server(ca);
    server.on("GET", "/", ScriptedResponse::text(200, "pinned"));
    // The certificate names neither 127.0.0.1 nor a CA this client knows.
    HttpClientOptions pinned;
    pinned.pinned_leaf_sha256 = ca.leaf_sha256();
    auto ok = HttpClient(pinned).send(get(server.url("/")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "pinned");

    // Flipping all eight bits of the first byte gives a different fingerprint whatever the
    // certificate is. The rest of the options stay as in the accepted request, which is the one
    // the server counts at the end.
    auto wrong = pinned;
    (*wrong.pinned_leaf_sha256)[0] ^= 0xff;
    auto refused = HttpClient(wrong).send(get(server.url("/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HttpErrorCode::tls);
    EXPECT_EQ(refused.error().detail, "server certificate does not match the pinned fingerprint");
    // The handshake failed, so no request (and none of its headers) reached the server.
    EXPECT_EQ(server.request_count(), 1u);
}

// A proxy is used when the options name one and at no other time, although curl by itself would
// look at the environment for both the proxy and its exceptions.
TEST(HttpClientTest, EnvironmentProxiesAreIgnoredAndGivenProxiesUsed) {
    ScriptedHttpServer target;
    ScriptedHttpServer proxy;
    target.on("GET", "/", ScriptedResponse::text(200, "direct"));
    proxy.on("GET", "*", ScriptedResponse::text(200, "via proxy"));

    {
        // Kept in a variable because url points into it; a pointer into the temporary would dangle
        // before ScopedEnv reads it.
        const std::string proxy_url = proxy.base_url();
        const char* url = proxy_url.c_str();
        ScopedEnv a("http_proxy", url), b("HTTP_PROXY", url), c("all_proxy", url), d("ALL_PROXY", url);
        auto res = HttpClient().send(get(target.url("/")));
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "direct");
        EXPECT_EQ(proxy.request_count(), 0u);
    }

    HttpClientOptions options;
    options.proxy = HttpProxy{HttpProxy::Kind::http, "127.0.0.1", proxy.port()};
    ScopedEnv no_proxy("no_proxy", "*");  // must not exempt anything from a proxy the caller chose
    // The name does not resolve, so this answer can only have come through the proxy, which is
    // given the name and not an address.
    auto res = HttpClient(options).send(get("http://upstream.test/some/path"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A plain http request to a proxy carries the full URL in its request line; a path alone would
    // not tell the proxy where to go.
    EXPECT_EQ(seen[0].target, "http://upstream.test/some/path");
}

// The client speaks SOCKS5 to a local Shadowsocks client, which is set up with a node of its own,
// and the target at the far end must see exactly one request.
TEST(HttpClientTest, Socks5ThroughShadowsocks) {
    testing::SsServer node;
    testing::SsLocal local(node);
    ScriptedHttpServer target;
    target.on("GET", "/probe", ScriptedResponse::text(204, ""));

    HttpClientOptions options;
    options.proxy = HttpProxy{HttpProxy::Kind::socks5, "127.0.0.1", local.port()};
    auto res = HttpClient(options).send(get(target.url("/probe")));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(target.request_count(), 1u);

    HttpClientOptions dead_proxy;
    // No proxy listens here, so the target is never reached although it is up and would answer.
    dead_proxy.proxy = HttpProxy{HttpProxy::Kind::socks5, "127.0.0.1", testing::free_port()};
    auto failed = HttpClient(dead_proxy).send(get(target.url("/probe")));
    ASSERT_FALSE(failed);
    // A dead SOCKS proxy may be reported as a failed connection or as a proxy failure. Code that
    // reacts to one of them should handle the other in the same way.
    EXPECT_TRUE(failed.error().code == HttpErrorCode::connect_failed ||
                failed.error().code == HttpErrorCode::proxy_failed)
        << failed.error().message();
}

// Reads up to the regular end and gives back everything received. An error or a 30 s silence is
// recorded as a test failure and the part read so far is returned, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string drain(HttpStream& stream, std::vector<std::size_t>* sizes = nullptr) {
    std::string all;
    for (;;) {
        auto r = stream.next_chunk(30s);
        if (!r) {
            ADD_FAILURE() << r.error().message();
            return all;
        }
        if (r->kind == StreamRead::Kind::end)
            return all;
        if (r->kind == StreamRead::Kind::deadline) {
            ADD_FAILURE() << "stalled";
            return all;
        }
        // A data piece must carry bytes; an empty one would leave the caller looping without
        // progress.
        EXPECT_FALSE(r->bytes.empty());
        if (sizes)
            sizes->push_back(r->bytes.size());
        all += r->bytes;
    }
}

// Pulls until the stream fails and gives the error kind (after checking it arose in the body).
HttpErrorCode drain_error(HttpStream& stream) {
    for (;;) {
        auto r = stream.next_chunk(30s);
        if (!r) {
            EXPECT_TRUE(r.error().in_body);
            return r.error().code;
        }
        // A regular end and a deadline are both wrong here. Returning other makes the caller's
        // comparison fail too, as it expects a definite kind.
        if (r->kind != StreamRead::Kind::data) {
            ADD_FAILURE() << "the stream ended without an error";
            return HttpErrorCode::other;
        }
    }
}

TEST(HttpStreamTest, DeliversPiecesAsTheyArrive) {
    ScriptedHttpServer server;
    const std::string events = "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n";
    // The first cut comes after 5 bytes, right behind "data:", so pieces do not line up with
    // events and the reader has to join them itself.
    server.on("POST", "/events", ScriptedResponse::sse(events, {5, 20, 30}, 50ms));

    HttpRequest req = get(server.url("/events"));
    req.method = "POST";
    req.headers = {{"Accept", "text/event-stream"}};
    auto stream = HttpClient().open_stream(req);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
    std::vector<std::size_t> sizes;
    EXPECT_EQ(drain(*stream, &sizes), events);
    // At least two and not an exact number, because the network may join pieces that were sent
    // apart.
    EXPECT_GE(sizes.size(), 2u) << "pieces sent apart must not wait for the whole body";
    // The end is lasting: asking again gives end once more instead of an error or a wait.
    auto again = stream->next_chunk(1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, StreamRead::Kind::end);
}

// Reads 8 MiB with a pause in the middle to see that order is kept and that a slow reader gets
// pieces of limited size.
TEST(HttpStreamTest, LargeBodyComesInBoundedChunks) {
    ScriptedHttpServer server;
    constexpr std::uint64_t kSize = 8 * 1024 * 1024;
    server.on("GET", "/big", ScriptedResponse::generated(kSize));
    auto stream = HttpClient().open_stream(get(server.url("/big")));
    ASSERT_TRUE(stream) << stream.error().message();
    std::uint64_t total = 0;
    std::size_t largest = 0;
    bool pattern_ok = true;
    for (;;) {
        auto r = stream->next_chunk(30s);
        ASSERT_TRUE(r) << r.error().message();
        if (r->kind == StreamRead::Kind::end)
            break;
        ASSERT_EQ(r->kind, StreamRead::Kind::data);
        for (std::size_t i = 0; i < r->bytes.size(); i += 4096) {
            // Samples one byte in 4096 and compares it with the generator at its place in the
            // whole body. The offset i counts within this piece, so total must be raised only
            // after the loop. The result is gathered in one flag to avoid thousands of separate
            // checks.
            pattern_ok = pattern_ok && r->bytes[i] == testing::generated_byte(total + i);
        }
        largest = std::max(largest, r->bytes.size());
        total += r->bytes.size();
        // The reader slows down between 2 MiB and 4 MiB, while the server keeps sending. Data
        // arriving meanwhile must not be gathered into one growing piece, which the limit of
        // 262144 bytes below would expose.
        if (total < kSize / 2 && total > kSize / 4)
            std::this_thread::sleep_for(1ms);  // a lagging consumer
    }
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(pattern_ok);
    EXPECT_LE(largest, 256u * 1024) << "unread data must pause the transfer, not pile up";
}

// Three ways for a wait to finish on a body that sends "first" and then falls silent with the
// connection open: the caller's deadline, the request's total limit and a cancel. Only the first
// leaves the stream alive.
TEST(HttpStreamTest, DeadlineStallTimeoutAndCancel) {
    ScriptedHttpServer server;
    auto stalled = ScriptedResponse::chunks({{"first", 0ms}});
    stalled.stall_after = true;
    server.on("GET", "/stall", stalled);

    // A deadline without data leaves the stream usable.
    auto stream = HttpClient().open_stream(get(server.url("/stall")));
    ASSERT_TRUE(stream) << stream.error().message();
    auto first = stream->next_chunk(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "first");
    // Twice, since a second deadline result shows that the first one did not end or break the
    // stream.
    for (int i = 0; i < 2; ++i) {
        auto waited = stream->next_chunk(100ms);
        ASSERT_TRUE(waited) << waited.error().message();
        EXPECT_EQ(waited->kind, StreamRead::Kind::deadline);
    }

    // The client's total time limit covers the body too.
    HttpRequest limited = get(server.url("/stall"));
    limited.total_timeout = 500ms;
    auto timed = HttpClient().open_stream(limited);
    ASSERT_TRUE(timed) << timed.error().message();
    // drain_error waits up to 30 s for each piece, far longer than the 500 ms limit, so it is the
    // limit that ends the read. The head came in time, so the failure belongs to the body.
    EXPECT_EQ(drain_error(*timed), HttpErrorCode::timeout);

    // A cancel from another thread wakes a wait without a deadline.
    CancellationToken token;
    auto cancellable = HttpClient().open_stream(get(server.url("/stall")), token);
    ASSERT_TRUE(cancellable);
    // Declared after token, which it uses by reference: if a check below leaves the test early,
    // the thread is joined before token goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    std::optional<HttpError> error;
    for (;;) {
        // Without an argument the wait has no deadline, so if the cancel failed to wake it,
        // nothing in this loop would.
        auto r = cancellable->next_chunk();
        if (!r) {
            error = r.error();
            break;
        }
        // "first" may arrive before the cancel; an end or a deadline must not.
        ASSERT_EQ(r->kind, StreamRead::Kind::data);
    }
    canceller.join();
    EXPECT_EQ(error->code, HttpErrorCode::cancelled);
    EXPECT_TRUE(error->in_body);
}

TEST(HttpClientTest, CancelBeforeAndDuringTheHead) {
    ScriptedHttpServer server;
    server.on("GET", "/never", ScriptedResponse::stall());
    CancellationToken already;
    already.cancel();
    // The token fired before the call, so send has to look at it at the start and not only while
    // waiting.
    auto before = HttpClient().send(get(server.url("/never")), already);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().code, HttpErrorCode::cancelled);

    CancellationToken token;
    std::jthread canceller([&] {
        // Waits for the server to have the request, so the cancel comes while the client is
        // waiting for the head and not before it has connected.
        server.wait_for_requests(1, 10s);
        token.cancel();
    });
    HttpRequest req = get(server.url("/never"));
    // Zero switches the total limit off; it does not mean an immediate timeout.
    req.total_timeout = 0ms;  // only the cancel can end it
    auto during = HttpClient().send(req, token);
    canceller.join();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().code, HttpErrorCode::cancelled);
}

TEST(UrlTest, ParsesPartsAndResolvesReferences) {
    struct Case {
        std::string text;
        std::string scheme, host;
        std::optional<std::uint16_t> port;
        std::uint16_t effective_port;
        bool has_user, has_password;
        std::string path;
    };
    // A missing port stays empty in port, while port_or_default fills in 443 for https and gives 0
    // for ftp, which has no default here. A URL without a path reads as "/", and an IPv6 host
    // keeps its brackets.
    for (const auto& c : std::vector<Case>{
             {"https://example.com/a?b=1", "https", "example.com", std::nullopt, 443, false, false, "/a"},
             {"http://user:pw@10.1.2.3:8080/", "http", "10.1.2.3", 8080, 8080, true, true, "/"},
             {"https://user@host.test", "https", "host.test", std::nullopt, 443, true, false, "/"},
             {"https://[::ffff:192.168.1.1]/x", "https", "[::ffff:192.168.1.1]", std::nullopt, 443, false,
              false, "/x"},
             {"ftp://files.test/f", "ftp", "files.test", std::nullopt, 0, false, false, "/f"},
         }) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->port_or_default(), c.effective_port) << c.text;
        EXPECT_EQ(url->user.has_value(), c.has_user) << c.text;
        EXPECT_EQ(url->password.has_value(), c.has_password) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
    // 99999 is refused because a port has 16 bits and ends at 65535. The others lack a scheme or a
    // host, or have a blank inside the host.
    for (const char* bad : {"", "not a url", "https://", "http://host:99999/", "https://a b/"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
    }

    // The base has a directory, a page and a query so that each reference shows what it replaces:
    // "next" takes the place of "page", "/root" of the whole path, and "//other.test/x" keeps only
    // the scheme. The query is gone in each.
    auto base = parse_url("https://example.com/dir/page?q=1");
    ASSERT_TRUE(base);
    EXPECT_EQ(resolve_url(*base, "/root")->text, "https://example.com/root");
    EXPECT_EQ(resolve_url(*base, "next")->text, "https://example.com/dir/next");
    EXPECT_EQ(resolve_url(*base, "//other.test/x")->text, "https://other.test/x");
    EXPECT_EQ(resolve_url(*base, "http://plain.test/")->scheme, "http");
}

TEST(ResolveHost, LoopbackNamesLiteralsAndCancel) {
    auto local = resolve_host("localhost", 80, 5s);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_FALSE(local->empty());
    // Which loopback addresses come back depends on the system, so one or both families are
    // accepted, but nothing outside them.
    for (const auto& a : *local)
        EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;

    auto literal = resolve_host("::1", 443, 5s);
    ASSERT_TRUE(literal);
    // An address literal comes back unchanged and as the only entry, so callers may pass names and
    // addresses alike.
    EXPECT_EQ(*literal, std::vector<std::string>{"::1"});

    CancellationToken token;
    token.cancel();
    auto cancelled = resolve_host("localhost", 80, 5s, token);
    // The lookup of a local name may win the race against the already fired token; both are sound.
    if (!cancelled) {
        EXPECT_EQ(cancelled.error().code, HttpErrorCode::cancelled);
    }

    auto empty = resolve_host("", 80, 5s);
    ASSERT_FALSE(empty);
    // An empty name is an error of its own and not an empty list, so a successful lookup need not
    // be confused with it.
    EXPECT_EQ(empty.error().code, HttpErrorCode::resolve_failed);
}

}  // namespace
}  // namespace tolm::base
