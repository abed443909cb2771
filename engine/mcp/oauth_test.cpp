#include "engine/mcp/oauth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/hash.hpp"
#include "base/http.hpp"
#include "engine/core/token_file.hpp"
#include "engine/mcp/oauth_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::mcp::oauth {
namespace {

using test::AuthorizationServer;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// A temporary engine home, the `open` stand-in recording instead of launching a browser, and the browser
// played by following what it was asked to open.
class OAuthFlowTest : public ::testing::Test {
  protected:
    test::BrowserStandIn browser_;
    const tolm::testing::TempDir& home_ = browser_.home;
    std::optional<tolm::base::HttpResponse> follow_opened_url() { return browser_.follow_opened_url(); }
};

TEST_F(OAuthFlowTest, SignInStoresASealedToken) {
    AuthorizationServer auth;
    auto session = begin_mcp_auth("team/../docs", auth.server.base_url() + "//");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->token_endpoint, auth.server.url("/token"));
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
    const auto json = nlohmann::ordered_json::parse(opened->json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at", "scope",
                                              "server_name"}));
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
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

    ScriptedHttpServer partial;
    partial.on("GET", "/.well-known/oauth-authorization-server",
               ScriptedResponse::json(
                   200, R"({"authorization_endpoint":"https://id.example/a","token_endpoint":7})"));
    EXPECT_EQ(*fetch_oauth_metadata(partial.base_url()),
              (McpOAuthMetadata{"https://id.example/a", partial.url("/oauth/token")}));

    ScriptedHttpServer html;
    html.on("GET", "/.well-known/oauth-authorization-server",
            ScriptedResponse::text(200, "<html></html>", "text/html"));
    EXPECT_TRUE(fetch_oauth_metadata(html.base_url()).error().starts_with("OAuth metadata parse error: "));

    // Codes and tokens never travel over plain http to another machine.
    EXPECT_EQ(begin_mcp_auth("s", "http://mcp.example.com/api").error(),
              "OAuth endpoint 'http://mcp.example.com/api' must use https");
    partial.on("GET", "/.well-known/oauth-authorization-server",
               ScriptedResponse::json(200, R"({"authorization_endpoint":"http://id.example/a"})"));
    EXPECT_EQ(begin_mcp_auth("s", partial.base_url()).error(),
              "OAuth endpoint 'http://id.example/a' must use https");
}

TEST(OAuthTest, PkceUrlsAndTokenPaths) {
    auto verifier = pkce_verifier();
    ASSERT_TRUE(verifier);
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
    EXPECT_EQ(token_path(".."), dir.path() / ".json");
}

}  // namespace
}  // namespace ostrel::mcp::oauth
