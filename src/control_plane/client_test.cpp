/*
 * Drives the control-plane client through real HTTPS exchanges with a scripted loopback server,
 * checking what is sent, how replies and transport failures become a CpError, and what is kept
 * locally. A fixture test registers a reply with server.on, makes a call through
 * ControlPlane::current() or the servers functions, then reads the recorded request or the error.
 * Registering a route again replaces its reply, which several tests rely on between calls.
 * Settings, session, reachability record and stores belong to the process, so the fixture resets
 * the account before a test and the settings after it.
 */
#include "src/control_plane/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/servers.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane {
namespace {

using nlohmann::json;
using testing::ScriptedResponse;

// One HTTPS control plane on loopback, trusted through the test CA, with the process's settings pointed at
// it for the test's life and a stored session whose access token is "tok-1".
class ControlPlaneTest : public ::testing::Test {
  protected:
    // reset_account comes first because it deletes the stored tokens, which use_session then
    // writes. The base URL deliberately ends in "//": the tests expect targets such as
    // "/v1/servers", so the client has to drop the extra slashes when it joins a path.
    ControlPlaneTest() : server(ca) {
        test::reset_account();
        test::use_session("tok-1");
        configure(ClientSettings{server.base_url() + "//", ca.ca_file().string()});
    }
    // This body runs before the members are destroyed, so the process's settings no longer name
    // the CA file or the server by the time those go away.
    ~ControlPlaneTest() override { configure({}); }

    // Sends with the token given outright and decodes as a separate step, so even a 401 in the
    // table is mapped from a single reply. A reply that decodes as a success yields an empty
    // CpError, which then fails the caller's comparisons too.
    CpError error_of(int status, std::string body) {
        // One exchange and the decoding of its reply, without the refresh a 401 would bring.
        server.on("GET", "/v1/x", ScriptedResponse::json(status, std::move(body)));
        // The last argument is left empty, as is the body; the fifth is the bearer token, which
        // send() takes as given.
        auto reply =
            ControlPlane::current()->send("GET", "/v1/x", std::nullopt, std::nullopt, "tok-1", std::nullopt);
        EXPECT_TRUE(reply) << status;
        auto got = decode_logged("GET", "/v1/x", reply->status, reply->body);
        EXPECT_FALSE(got) << status;
        return got ? CpError{} : got.error();
    }

    // Declared before the server because the server is constructed from it; members are built in
    // this order and destroyed in reverse.
    testing::TestCa ca;
    testing::ScriptedHttpServer server;
};

// Pins the request as the server sees it: joined target, bearer token, idempotency key and JSON
// body. It then covers two lenient cases, a success without content and a raw send without a
// token.
TEST_F(ControlPlaneTest, SendsTheTokenBodyAndKeyToTheJoinedUrl) {
    server.on("POST", "/v1/servers", ScriptedResponse::json(201, R"({"ok":true})"));
    auto client = ControlPlane::current();
    ASSERT_TRUE(client);
    auto got = client->post("/v1/servers", json{{"plan", "s"}}, "idem-1");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, json({{"ok", true}}));
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/v1/servers");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(req.header("Idempotency-Key"), "idem-1");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(json::parse(req.body), json({{"plan", "s"}}));

    // A 200 whose body is nothing but whitespace counts as a success with a null value, not as
    // malformed JSON.
    server.on("GET", "/v1/servers", ScriptedResponse::json(200, " \r\n "));
    auto blank = client->get("/v1/servers");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->is_null());

    // send() without a token carries no Authorization header; its status is not judged.
    server.on("GET", "/v1/issues", ScriptedResponse::json(404, "{}"));
    // The route was registered without a query, yet it serves "/v1/issues?q=x"; the recorded
    // target still has the query, so the client passed it on unchanged.
    auto plain =
        client->send("GET", "/v1/issues?q=x", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 404);
    EXPECT_EQ(server.requests().back().header("Authorization"), std::nullopt);
    EXPECT_EQ(server.requests().back().target, "/v1/issues?q=x");
}

// After a 401 the refused token is named to ensure_access, which refreshes; exactly one more exchange
// follows, whatever it answers.
TEST_F(ControlPlaneTest, A401IsRetriedOnceWithARefreshedToken) {
    // Counts refreshes across both halves of the test, so the second half expects 2 and not 1.
    int refreshes = 0;
    server.on("POST", "/v1/auth/refresh", [&](const testing::RecordedRequest&) {
        // The session starts at "tok-1" and refresh n hands out "tok-(n+1)": the first gives
        // "tok-2", the second "tok-3".
        ++refreshes;
        // 3,600,000 ms is one hour ahead, so the refreshed tokens are still current when the
        // repeated request uses them.
        const std::string later = base::format_rfc3339(base::now_ms() + 3'600'000);
        return ScriptedResponse::json(200, json{{"account_id", "acc_test"},
                                                {"device_id", "dev_test"},
                                                {"access_token", "tok-" + std::to_string(refreshes + 1)},
                                                {"access_expires_at", later},
                                                {"refresh_token", "rt"},
                                                {"refresh_expires_at", later}}
                                               .dump());
    });
    // Answers by the token it receives: "tok-1" gets a 401 and "tok-2" a 200. The call can succeed
    // only if the second exchange really carries the refreshed token.
    server.on("PATCH", "/v1/servers/s1", [](const testing::RecordedRequest& req) {
        return req.header("Authorization") == "Bearer tok-2" ? ScriptedResponse::json(200, R"({"ok":1})")
                                                             : ScriptedResponse::json(401, "");
    });
    auto renamed = ControlPlane::current()->patch("/v1/servers/s1", json{{"name", "n"}});
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(*renamed, json({{"ok", 1}}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(auth::load_tokens()->account_kind, "device");  // an empty kind keeps the stored one

    // Opened after the first call, so the line count below covers just the refused one.
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
    // From here the route refuses whatever token it gets. "tok-2" is turned down, a refresh brings
    // "tok-3", that is turned down as well, and the second 401 becomes the caller's error.
    server.on("PATCH", "/v1/servers/s1", ScriptedResponse::json(401, ""));
    auto refused = ControlPlane::current()->patch("/v1/servers/s1?x=secret#f", json{{"name", "n"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "PRECONDITION_FAILED");
    EXPECT_EQ(refused.error().message, "需要重新验证设备");
    // One more refresh than before: a second refusal in the same call does not start another one.
    EXPECT_EQ(refreshes, 2);
    const auto lines = capture.sink().records();
    // The 401 that led to the refresh leaves no warning of its own; the failure is logged once, at
    // the end. The logged path stops before "?x=secret#f", which keeps query values out of the
    // log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "控制面请求失败 op=api method=PATCH path=/v1/servers/s1 kind=status status=401 "
              "reason=auth_required retryable=true detail=-");
}

// Checks the mapping of an error reply to code, details, retryable flag and text. A code in the
// body outranks the status, as the rows with status 400 show; without a code the status decides,
// helped by a reason in the body as in the 409 row.
TEST_F(ControlPlaneTest, ErrorRepliesMapByCodeThenByStatus) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        json details;
        bool retryable;
        std::string message;
    };
    // Some rows differ in one detail. UNAUTHENTICATED with the reason token_invalid keeps its
    // code, but without a reason it becomes PRECONDITION_FAILED with auth_required. INTERNAL
    // replaces the upstream reason "db" by "internal". A blank message gives way to the default
    // text, while "说明" is kept even for the unknown code NOPE. In the 429 row shortfall_cents may
    // be -5, but a min_days of -1 is dropped.
    const Case cases[] = {
        {404, "", "NOT_FOUND", {{"reason", "server_gone"}}, false, "找不到这台服务器"},
        {500,
         "oops",
         "UPSTREAM_ERROR",
         {{"reason", "provider_unavailable"}, {"status", 500}},
         true,
         "服务器服务暂时不可用"},
        {401, "", "PRECONDITION_FAILED", {{"reason", "auth_required"}}, true, "需要重新验证设备"},
        {409,
         R"({"reason":"settle_insufficient"})",
         "PRECONDITION_FAILED",
         {{"reason", "settle_insufficient"}},
         false,
         "余额不足，服务器没有开通"},
        {418,
         "",
         "UPSTREAM_ERROR",
         {{"reason", "unexpected_status"}, {"status", 418}},
         false,
         "服务器服务返回了异常响应"},
        {400,
         R"({"code":"FORBIDDEN","message":"  "})",
         "PERMISSION_DENIED",
         {{"reason", "account_blocked"}},
         false,
         "这台设备已被停用"},
        {400,
         R"({"code":"INTERNAL","details":{"reason":"db"},"retryable":true})",
         "INTERNAL",
         {{"reason", "internal"}},
         true,
         "服务器服务内部错误"},
        {400,
         R"({"code":"UNAUTHENTICATED","details":{"reason":"token_invalid"}})",
         "UNAUTHENTICATED",
         {{"reason", "token_invalid"}},
         true,
         "需要登录后使用"},
        {400,
         R"({"code":"UNAUTHENTICATED"})",
         "PRECONDITION_FAILED",
         {{"reason", "auth_required"}},
         true,
         "需要登录后使用"},
        {400,
         R"({"code":"NOPE","message":"说明"})",
         "UPSTREAM_ERROR",
         {{"reason", "unexpected_code"}, {"upstream_code", "NOPE"}},
         false,
         "说明"},
        {429,
         R"({"code":"RATE_LIMITED","details":{"retry_after_seconds":30,"shortfall_cents":-5,"min_days":-1}})",
         "RATE_LIMITED",
         {{"reason", "rate_limited"}, {"retry_after_seconds", 30}, {"shortfall_cents", -5}},
         true,
         "操作太频繁，稍后再试"},
    };
    for (const auto& c : cases) {
        // Status and body are streamed into each expectation below, since a failure in the loop
        // would otherwise not tell which row it came from.
        const CpError e = error_of(c.status, c.body);
        EXPECT_EQ(e.code, c.code) << c.status << " " << c.body;
        EXPECT_EQ(e.details, c.details) << c.status << " " << c.body;
        EXPECT_EQ(e.retryable, c.retryable) << c.status << " " << c.body;
        EXPECT_EQ(e.message, c.message) << c.status << " " << c.body;
    }
    // With the code NOT_FOUND but no message the text stays empty, whereas the bare 404 in the
    // table gets a default one. The reason server_gone is filled in either way.
    const CpError with_id = error_of(404, R"({"code":"NOT_FOUND","request_id":"rq_9"})");
    // Compared as text, so the order of the keys and the presence of the empty message are pinned
    // along with the values.
    EXPECT_EQ(with_id.envelope().dump(),
              R"({"code":"NOT_FOUND","contract_version":"2.32.0","details":{"reason":"server_gone"},)"
              R"("message":"","request_id":"rq_9","retryable":false})");
}

// Covers replies with a success status whose body can't be used. The four cases share one code and
// reason and differ in the message alone, so the message is what tells the causes apart.
TEST_F(ControlPlaneTest, UnusableRepliesAreInvalidResponses) {
    const std::pair<ScriptedResponse, std::string> cases[] = {
        {ScriptedResponse::json(200, "{not json"), "控制面响应格式不正确"},
        {ScriptedResponse::json(200, "\xff\xfe"), "控制面响应不是 UTF-8"},
        {ScriptedResponse::generated(kMaxReplyBytes + 1), "控制面响应过大"},
        // Exactly the cap is read (and then found not to be JSON).
        {ScriptedResponse::generated(kMaxReplyBytes), "控制面响应格式不正确"},
    };
    // The same route is registered anew for each case, so a call sees the reply of its own row.
    for (const auto& [reply, message] : cases) {
        server.on("GET", "/v1/x", reply);
        auto got = ControlPlane::current()->get("/v1/x");
        ASSERT_FALSE(got) << message;
        EXPECT_EQ(got.error().code, "UPSTREAM_ERROR");
        EXPECT_EQ(got.error().message, message);
        EXPECT_EQ(got.error().details, json({{"reason", "invalid_response"}}));
    }
}

// The record tells whether the control plane could be reached, not whether it was content: a 500
// counts as reachable, a stalled reply as timed out.
TEST_F(ControlPlaneTest, TheReachabilityRecordFollowsEveryExchange) {
    server.on("GET", "/v1/x", ScriptedResponse::json(500, "{}"));
    ASSERT_FALSE(ControlPlane::current()->get("/v1/x"));
    EXPECT_EQ(auth::CONTROL_PLANE_STATE.load(), auth::kReachable);

    server.on("GET", "/v1/slow", ScriptedResponse::stall());
    // The stalled reply would not end by itself; the 300 ms limit given to current() keeps the
    // test short.
    ASSERT_FALSE(ControlPlane::current(std::chrono::milliseconds(300))->get("/v1/slow"));
    EXPECT_EQ(auth::CONTROL_PLANE_STATE.load(), auth::kTimedOut);
    // Kept for comparison, because the state alone could not show whether the next call had
    // written the same value again.
    const auto at = auth::CONTROL_PLANE_STATE_AT.load();

    // A declared length past the cap is refused before the body and leaves the record as it was.
    ScriptedResponse big;
    // Declares one byte more than the cap, sends two bytes and then stalls. A client that waited
    // for the body would run into its time limit, so the "too large" message shows that the
    // declared length was enough to refuse it.
    big.content_type = "application/json";
    big.pieces = {testing::Piece{"{}"}};
    big.chunked = false;
    big.declared_length = kMaxReplyBytes + 1;
    big.stall_after = true;
    server.on("GET", "/v1/x", big);
    auto refused = ControlPlane::current()->get("/v1/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "控制面响应过大");
    // Still the result of the stalled call, although the server did send headers this time.
    EXPECT_EQ(auth::CONTROL_PLANE_STATE.load(), auth::kTimedOut);
    EXPECT_EQ(auth::CONTROL_PLANE_STATE_AT.load(), at);
}

// Calls warn_transport directly with made-up errors, so no server or session is involved. The kind
// depends on the text as well as the code: a timeout saying "DNS Lookup timed out" is logged as
// dns, while one saying "Operation timed out" stays timeout.
TEST(ControlPlaneLog, TransportKindsComeFromTheErrorText) {
    struct Case {
        base::HttpError error;
        std::string kind;
    };
    const Case cases[] = {
        {{base::HttpErrorCode::tls, "SSL certificate problem: unable to get local issuer"}, "tls"},
        {{base::HttpErrorCode::timeout, "DNS Lookup timed out"}, "dns"},
        {{base::HttpErrorCode::resolve_failed, "example.org"}, "dns"},
        {{base::HttpErrorCode::timeout, "Operation timed out after 300 milliseconds"}, "timeout"},
        {{base::HttpErrorCode::connect_failed, "Connection refused"}, "connect"},
        {{base::HttpErrorCode::receive_failed, "Recv failure"}, "other"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps the expected count at one line.
        base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
        warn_transport("api", "GET", "/v1/servers?token=x", c.error);
        const auto lines = capture.sink().records();
        ASSERT_EQ(lines.size(), 1u);
        // The reason follows the code alone, so the DNS timeout is logged with kind=dns and
        // reason=timeout together.
        const bool timed_out = c.error.code == base::HttpErrorCode::timeout;
        EXPECT_EQ(lines[0].message,
                  fmt::format("控制面请求失败 op=api method=GET path=/v1/servers kind={} status=- reason={} "
                              "retryable=true detail={}",
                              c.kind, timed_out ? "timeout" : "network", c.error.message()));
    }
}

// Walks through a stall, a refused certificate and a refused connection. The "transport" detail
// marks the errors that arose without a complete reply, which separates them from an
// UPSTREAM_ERROR decoded from a status.
TEST_F(ControlPlaneTest, TransportFailuresCarryTransport) {
    server.on("GET", "/v1/slow", ScriptedResponse::stall());
    auto slow = ControlPlane::current(std::chrono::milliseconds(300))->get("/v1/slow");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "TIMEOUT");
    EXPECT_EQ(slow.error().details, json({{"reason", "timeout"}, {"transport", true}}));
    EXPECT_TRUE(slow.error().retryable);

    // No trusted CA: the certificate is refused, no request is answered.
    configure(ClientSettings{server.base_url(), std::nullopt});
    auto untrusted = ControlPlane::current()->get("/v1/x");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, "UPSTREAM_ERROR");
    EXPECT_EQ(untrusted.error().details, json({{"reason", "provider_unavailable"}, {"transport", true}}));

    const std::string closed = "https://127.0.0.1:" + std::to_string(testing::free_port());
    // The CA file is given again, so this failure comes from the closed port and not from the
    // certificate check of the step before.
    configure(ClientSettings{closed, ca.ca_file().string()});
    auto refused = ControlPlane::current()->get("/v1/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "UPSTREAM_ERROR");
}

test::ProcessStores& stores() {
    return test::process_stores();
}

// Writes the row alone, with "node:" plus the id as its password reference; a test that needs a
// password must store it under that reference itself.
store::configs::Node add_owned_node(const std::string& id, const std::string& server_id) {
    auto conn = stores().store->conn();
    auto node = store::configs::upsert_node(
        *conn, {id, "Own " + id, "1.2.3.4", 8388, "aes-256-gcm", "node:" + id, "owned", server_id});
    EXPECT_TRUE(node);
    return *node;
}

// A fetch has to put the id into the path as a single segment and then keep the answered record in
// the local servers table.
TEST_F(ControlPlaneTest, ServerFetchEncodesTheIdAndCachesTheState) {
    stores();
    server.on("GET", "*", [](const testing::RecordedRequest& req) {
        // The slash in "srv_a/b" must arrive as %2F. Sent as it is, it would make another path and
        // get the 404, so the success below depends on the encoding.
        if (req.target != "/v1/servers/srv_a%2Fb")
            return ScriptedResponse::json(404, "");
        return ScriptedResponse::json(200, test::server_record("srv_a/b", "destroyed").dump());
    });
    auto got = servers::get("srv_a/b");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->state, "destroyed");
    {
        // Read back from the table and not from the answer, in a block of its own so that the
        // connection is given back before the next call needs one.
        auto conn = stores().store->conn();
        auto row = store::servers::get(*conn, "srv_a/b");
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->state, "destroyed");
        EXPECT_EQ((*row)->name, "东京");
    }
    // An empty id would address the whole collection, and "." or ".." are path segments with a
    // meaning of their own, so these ids are refused before anything is sent.
    for (const std::string refused : {"", ".", ".."}) {
        auto bad = servers::get(refused);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().details, json({{"reason", "invalid_server_id"}}));
    }
    // Still the one request of the first fetch: the three refused ids reached no server.
    EXPECT_EQ(server.request_count(), 1u);

    server.on("GET", "/v1/servers/srv_gone", ScriptedResponse::json(404, ""));
    auto gone = servers::get("srv_gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "NOT_FOUND");
}

// Forgetting has to remove the password and the row and send one event. No fixture is used here,
// so stores() is what opens the process's stores if this test runs first.
TEST(OwnedNodes, ForgettingDeletesSecretAndRowAndAnnouncesOnce) {
    auto& s = stores();
    const auto node = add_owned_node("own-forget", "srv_f");
    ASSERT_TRUE(secrets::set_secret(node.password_ref, "pw"));
    std::vector<std::pair<std::string, json>> events;
    const Emit emit = [&](const std::string& name, json payload) { events.emplace_back(name, payload); };
    // A copy of the node's identity taken before the deletion; the second call below passes the
    // same, by then outdated, copy.
    const OrphanOwnedNode orphan{node.id, node.source_key, node.password_ref};
    EXPECT_TRUE(servers::forget_gone_owned_node(*s.store, orphan, emit));
    EXPECT_EQ(*secrets::get_secret(node.password_ref), std::nullopt);
    {
        auto conn = s.store->conn();
        EXPECT_EQ(*store::configs::get_node(*conn, node.id), std::nullopt);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "node-list-changed");
    const json& p = events[0].second;
    EXPECT_EQ(p["reason"], "node_deleted");
    EXPECT_TRUE(p["config_id"].is_null());
    EXPECT_EQ(p["changed_node_ids"], json({node.id}));
    EXPECT_EQ(p["contract_version"], "2.32.0");
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2026-01-01T00:00:00Z; a fraction or a numeric offset would make it longer.
    EXPECT_EQ(p["emitted_at"].get<std::string>().size(), 20u);

    // Gone already: false, nothing announced, and a password stored again under the ref is left alone.
    ASSERT_TRUE(secrets::set_secret(node.password_ref, "pw2"));
    EXPECT_FALSE(servers::forget_gone_owned_node(*s.store, orphan, emit));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(*secrets::get_secret(node.password_ref), std::optional<std::string>("pw2"));
}

// A credential answered after the session changed, or after its caller gave up, stores nothing.
TEST_F(ControlPlaneTest, ACredentialFlowThatOutlivesItsSessionOrItsCallerStoresNothing) {
    stores();
    // "s" is no valid signature, so this answer could not pass verification; getting
    // account_changed below shows that the session check decides the outcome.
    const json texts{{"payload", "p"}, {"signature", "s"}, {"key_id", "cpsign-k01"}};
    server.on("POST", "/v1/servers/srv_c/credentials", [&](const testing::RecordedRequest&) {
        auth::SESSION_EPOCH.fetch_add(1);  // the user signed out and in while the request ran
        return ScriptedResponse::json(200, texts.dump());
    });
    auto changed = servers::credentials("srv_c");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "PRECONDITION_FAILED");
    EXPECT_EQ(changed.error().reason(), "account_changed");

    auto held = ScriptedResponse::json(200, texts.dump());
    // Two seconds leave time for the cancellation to arrive while the reply is still pending.
    held.delay = std::chrono::milliseconds(2000);
    server.on("POST", "/v1/servers/srv_c/credentials", held);
    const base::CancellationToken cancel;
    // Waits for the second request because the flow above already made the first. Cancelling once
    // the server has seen it means the call is given up in flight and not before it was sent.
    std::jthread canceller([&] {
        server.wait_for_requests(2, std::chrono::seconds(10));
        cancel.cancel();
    });
    auto cancelled = servers::credentials("srv_c", cancel);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, "CANCELLED");
    // The server has no local node after both flows, so neither the changed session nor the
    // cancelled call wrote one.
    EXPECT_FALSE(servers::local_node_snapshot("srv_c").has_value());
}

}  // namespace
}  // namespace tolm::control_plane
