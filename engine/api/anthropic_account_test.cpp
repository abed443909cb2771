/*
 * Runs the account source against a scripted profile server and a temporary home directory, first
 * without stored tokens and then with them.
 */
#include "engine/api/anthropic_account.hpp"

#include <gtest/gtest.h>

#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::api {
namespace {

TEST(StoredAnthropicAccount, AnswersFromTheStoredTokensAndTheProfileQuery) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv env("OSTREL_HOME", home.path().c_str());
    tolm::testing::ScriptedHttpServer server;
    server.on(
        "GET", "/api/oauth/profile",
        tolm::testing::ScriptedResponse::json(200, R"({"account":{"uuid":"u","has_claude_max":true}})"));
    StoredAnthropicAccount source{core::AnthropicAccountQuery(server.base_url())};
    // The home is still empty, so there is no answer, and the request count shows that the server
    // was not asked.
    EXPECT_EQ(source.current_account_entitled(), std::nullopt);
    EXPECT_EQ(server.request_count(), 0u);

    core::OAuthTokens tokens;
    tokens.access_token = "sub";
    ASSERT_TRUE(tokens.save_and_register());
    EXPECT_EQ(source.current_account_entitled(), true);
    // Entitlement adds two flags to the list: 11 without it, 13 with it.
    EXPECT_EQ(source.oauth_beta_flags(false).size(), 11u);
    EXPECT_EQ(source.oauth_beta_flags(true).size(), 13u);
}

}  // namespace
}  // namespace ostrel::api
