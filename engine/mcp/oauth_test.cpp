/*
 * Runs the sign-in from discovery to the stored token against scripted HTTP servers, with the
 * `open` command replaced by one that records its arguments. In the flow tests the blocking
 * session runs on a second thread while the test thread plays the browser: it reads the recorded
 * URL, requests it and is redirected to the session's listener. The scripted server keeps the
 * challenge from the authorize request and checks the token request's verifier against it, so the
 * two requests must come in that order. The remaining tests cover discovery, endpoint checks, URLs
 * and token paths without a browser.
 */
#include "engine/mcp/oauth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/percent.hpp"
#include "base/system_command.hpp"
#include "engine/core/token_file.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::mcp::oauth {
namespace {

using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// Gives the decoded value of the first matching key, or an empty string when the target has no "?"
// or no such key. For "/cb?code=1&state=s" and "state", the first pass compares "code", then the
// scan goes on after the "&". A form body needs a "?" put in front.
std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view query = target.substr(q + 1);
    // `<=` lets the scan end cleanly on a trailing "&": in "a=1&" the second pass starts at 4, the
    // length, sees an empty pair and stops.
    for (std::size_t start = 0; start <= query.size();) {
        const auto amp = query.find('&', start);
        const auto pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return tolm::base::percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return {};
}

// An authorisation server on loopback that insists on S256 and hands the state back (or a forged one).
class AuthorizationServer {
  public:
    // The handlers capture `this`, so the object has to stay where it was built while the server
    // runs.
    explicit AuthorizationServer(bool forge_state = false) {
        server.on("GET", "/.well-known/oauth-authorization-server", [this](const RecordedRequest&) {
            return ScriptedResponse::json(200,
                                          nlohmann::json{{"authorization_endpoint", server.url("/authorize")},
                                                         {"token_endpoint", server.url("/token")}}
                                              .dump());
        });
        server.on("GET", "/authorize", [this, forge_state](const RecordedRequest& r) {
            if (query_value(r.target, "code_challenge_method") != "S256" ||
                query_value(r.target, "client_id") != "ostrel")
                return ScriptedResponse::text(400, "S256 only");
            challenge = query_value(r.target, "code_challenge");
            // The state goes into the redirect as decoded, without escaping, so this works for
            // states made of characters that a query may hold as they are.
            const std::string state = forge_state ? "forged" : query_value(r.target, "state");
            // The plus sign checks escaping along the way: the callback receives c%2Bde, and the
            // token handler accepts only a value that decodes to c+de.
            return ScriptedResponse::redirect(
                302, query_value(r.target, "redirect_uri") + "?code=c%2Bde&state=" + state);
        });
        // This recomputes the challenge with the same function the client uses, so it proves that
        // verifier and challenge belong together, not that the hash is right. The fixed vector in
        // PkceUrlsAndTokenPaths covers the hash.
        server.on("POST", "/token", [this](const RecordedRequest& r) {
            const std::string verifier = query_value("?" + r.body, "code_verifier");
            if (pkce_challenge(verifier) != challenge || query_value("?" + r.body, "code") != "c+de" ||
                query_value("?" + r.body, "grant_type") != "authorization_code")
                return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
            return ScriptedResponse::json(
                200,
                R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"read","x":1})");
        });
    }
    ScriptedHttpServer server;
    // Empty until an authorize request is accepted, so a token request that comes first is
    // refused.
    std::string challenge;
};

// A temporary engine home, the `open` stand-in recording instead of launching a browser, and a way to play
// the browser: follow the URL it was asked to open.
class OAuthFlowTest : public ::testing::Test {
  protected:
    // With no value for OSTREL_MCP_TOKENS_DIR, tokens land in "mcp-tokens" under the temporary
    // home, which the path check in the first flow test relies on.
    OAuthFlowTest()
        : home_env_("OSTREL_HOME", home_.path().c_str()),
          state_env_("TOLM_PLATFORM_STATE_DIR", state_.path().c_str()),
          tokens_env_("OSTREL_MCP_TOKENS_DIR", nullptr) {
        tolm::base::set_system_command_path({(tolm::testing::build_dir() / "platform" / "open").string()});
    }
    ~OAuthFlowTest() override { tolm::base::reset_system_command_path(); }

    // Waits for `open` to be run and follows its URL through the redirects, as a browser would.
    std::optional<tolm::base::HttpResponse> follow_opened_url() {
        const auto log = state_.path() / "open.jsonl";
        // The session runs on another thread, so the log may not exist yet. Reopening it up to 500
        // times with 10 ms pauses allows about five seconds.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(log);
            std::string line;
            if (std::getline(in, line)) {
                tolm::base::HttpRequest r;
                // Only the first recorded launch is read, so a second call in the same test would
                // follow the same URL again.
                r.url = nlohmann::json::parse(line).at("args").at(0);
                r.redirects = tolm::base::RedirectPolicy{};
                auto response = tolm::base::HttpClient().send(r);
                return response ? std::optional(*response) : std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // The directories stand before the variables that take their paths, because members are
    // initialised in this order and destroyed in reverse.
    tolm::testing::TempDir home_;
    tolm::testing::TempDir state_;
    tolm::testing::ScopedEnv home_env_;
    tolm::testing::ScopedEnv state_env_;
    tolm::testing::ScopedEnv tokens_env_;
};

// The name has slashes and "..", yet the file must be docs.json. The full name survives inside the
// token, while loading by "docs" finds the same file.
TEST_F(OAuthFlowTest, SignInStoresASealedToken) {
    AuthorizationServer auth;
    auto session = begin_mcp_auth("team/../docs", auth.server.base_url() + "//");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->token_endpoint, auth.server.url("/token"));
    // If an assertion below fails, the test still waits for the session to end, because a future
    // from std::async joins in its destructor. It is declared after `session` and `auth`, so both
    // outlive the thread.
    auto done = std::async(std::launch::async, [&] { return run_mcp_auth_session(*session); });
    auto browser = follow_opened_url();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->body, "MCP OAuth authentication finished. You can close this tab.\r\n");
    auto result = done.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->token_path, (home_.path() / "mcp-tokens" / "docs.json").string());

    // The file on disk is sealed; opened, it holds the token in its fixed form.
    std::ifstream raw(result->token_path);
    std::string text((std::istreambuf_iterator<char>(raw)), {});
    EXPECT_EQ(text.find("at-1"), std::string::npos);
    auto opened = core::read_token_file(result->token_path, "test");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->sealed);
    // ordered_json keeps the order of the file, so the key comparison checks order too; plain json
    // would sort the keys. The unknown "x" from the token response must not appear.
    const auto json = nlohmann::ordered_json::parse(opened->json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at", "scope",
                                              "server_name"}));
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The file holds an absolute time made from expires_in. If the exchange happened at 1000, it
    // holds 4600; checked at 1002, the expected value is 4602, within the tolerance of 5.
    EXPECT_NEAR(static_cast<double>(json["expires_at"].get<std::uint64_t>()), static_cast<double>(now + 3600),
                5.0);
    auto loaded = load_mcp_token("docs");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "at-1");
    EXPECT_EQ(loaded->refresh_token, "rt-1");
    EXPECT_EQ(loaded->server_name, "team/../docs");
}

TEST_F(OAuthFlowTest, AForgedStateOrNoCallbackEndsTheSignInWithoutAToken) {
    AuthorizationServer forging(true);
    auto session = begin_mcp_auth("forged", forging.server.base_url());
    ASSERT_TRUE(session) << session.error();
    auto done = std::async(std::launch::async, [&] { return run_mcp_auth_session(*session); });
    auto browser = follow_opened_url();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->status, 200);  // the browser is told the flow ended either way
    EXPECT_EQ(done.get().error(), "OAuth state mismatch — possible CSRF attack");
    EXPECT_FALSE(std::filesystem::exists(token_path("forged")));

    AuthorizationServer auth;
    auto idle = begin_mcp_auth("idle", auth.server.base_url());
    ASSERT_TRUE(idle);
    // Nobody follows the URL this time. Only the first limit, the wait for the browser, is
    // shortened to 300 ms; the read limit keeps its default.
    EXPECT_EQ(
        run_mcp_auth_session(*idle, tolm::base::CancellationToken::none(), {std::chrono::milliseconds(300)})
            .error(),
        "Timeout waiting for OAuth callback");
    EXPECT_FALSE(std::filesystem::exists(token_path("idle")));
}

TEST(OAuthTest, DiscoveryFallsBackOnlyWhenTheServerDoesNotAnswer) {
    ScriptedHttpServer missing;
    auto fallback = fetch_oauth_metadata(missing.base_url() + "//");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, (McpOAuthMetadata{missing.url("/oauth/authorize"), missing.url("/oauth/token")}));

    // Each endpoint falls back on its own: the string is kept, and the number 7 gives way to the
    // default token URL.
    ScriptedHttpServer partial;
    partial.on("GET", "/.well-known/oauth-authorization-server",
               ScriptedResponse::json(
                   200, R"({"authorization_endpoint":"https://id.example/a","token_endpoint":7})"));
    EXPECT_EQ(*fetch_oauth_metadata(partial.base_url()),
              (McpOAuthMetadata{"https://id.example/a", partial.url("/oauth/token")}));

    ScriptedHttpServer html;
    html.on("GET", "/.well-known/oauth-authorization-server",
            ScriptedResponse::text(200, "<html></html>", "text/html"));
    // Only the prefix is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(fetch_oauth_metadata(html.base_url()).error().starts_with("OAuth metadata parse error: "));

    // Codes and tokens never travel over plain http to another machine.
    EXPECT_EQ(begin_mcp_auth("s", "http://mcp.example.com/api").error(),
              "OAuth endpoint 'http://mcp.example.com/api' must use https");
    // The loopback server itself may use http, but the endpoint it names is on another host, so
    // the sign-in must stop there.
    partial.on("GET", "/.well-known/oauth-authorization-server",
               ScriptedResponse::json(200, R"({"authorization_endpoint":"http://id.example/a"})"));
    EXPECT_EQ(begin_mcp_auth("s", partial.base_url()).error(),
              "OAuth endpoint 'http://id.example/a' must use https");
}

TEST(OAuthTest, PkceUrlsAndTokenPaths) {
    auto verifier = pkce_verifier();
    ASSERT_TRUE(verifier);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters.
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_NE(*verifier, *pkce_verifier());
    // As `openssl dgst -sha256 -binary | base64` with the URL-safe alphabet and no padding gives it.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r-wW1gFWjOEjXk"),
              "rwXVwQTj2BJenLh6Z-lsvjMagroruZdbPtruqsXTVbI");
    EXPECT_EQ(
        build_mcp_auth_url("https://id.example/auth?x=1", "http://127.0.0.1:5/callback", "v", "st"),
        "https://id.example/auth?x=1?client_id=ostrel&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
        "&response_type=code&code_challenge=" +
            pkce_challenge("v") + "&code_challenge_method=S256&state=st");
    EXPECT_EQ(normalized_server_url("https://a/b//"), "https://a/b");

    tolm::testing::TempDir dir;
    tolm::testing::ScopedEnv tokens("OSTREL_MCP_TOKENS_DIR", dir.path().c_str());
    EXPECT_EQ(token_path("../x"), dir.path() / "x.json");
    // A bare ".." adds nothing to the file name, so only the extension is left, still inside the
    // directory.
    EXPECT_EQ(token_path(".."), dir.path() / ".json");
}

}  // namespace
}  // namespace ostrel::mcp::oauth
