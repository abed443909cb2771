#include "engine/core/oauth.hpp"

#include <gtest/gtest.h>

#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "engine/core/token_file.hpp"
#include "testing/http_server.hpp"

namespace ostrel::core {
namespace {

using test::EngineHome;
using test::mode_of;
using test::profile;
using test::read_text;
using test::write_text;

OAuthTokens oauth_tokens(std::string access) {
    OAuthTokens t;
    t.access_token = std::move(access);
    return t;
}

class AnthropicTokensTest : public ::testing::Test {
  protected:
    fs::path single() const { return OAuthTokens::token_file_path(); }
    EngineHome home_;
};

TEST_F(AnthropicTokensTest, FileFormAndReaderRules) {
    OAuthTokens t = oauth_tokens("a");
    t.expires_at_ms = -1;
    t.scopes = {"user:inference", "org"};
    t.email = "e@x";
    EXPECT_EQ(
        t.to_text(),
        "{\n  \"access_token\": \"a\",\n  \"expires_at_ms\": -1,\n  \"scopes\": [\n    \"user:inference\",\n"
        "    \"org\"\n  ],\n  \"email\": \"e@x\"\n}");
    EXPECT_EQ(oauth_tokens("a").to_text(), "{\n  \"access_token\": \"a\",\n  \"scopes\": []\n}");
    EXPECT_EQ(*OAuthTokens::parse(t.to_text()), t);
    auto from_array = OAuthTokens::parse(R"(["a",null,null,[],null,null,null,null,null])");
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, oauth_tokens("a"));
    for (std::string_view bad : {R"({"access_token":"a"})", R"({"access_token":"a","scopes":[1]})",
                                 R"({"access_token":"a","scopes":[],"email":5})",
                                 R"({"access_token":"a","scopes":[],"expires_at_ms":1.5})",
                                 R"({"access_token":"a","scopes":[],"scopes":[]})", R"(["a",null,null,[]])"})
        EXPECT_FALSE(OAuthTokens::parse(bad)) << bad;
}

TEST_F(AnthropicTokensTest, LoadPrefersTheActiveProfileAndMovesTheSingleFileOtherwise) {
    EXPECT_EQ(OAuthTokens::load(), std::nullopt);
    EXPECT_FALSE(fs::exists(home_.path() / "accounts.json"));

    // access_token and scopes only: a profile "account", made active, whose file holds just those.
    write_text(single(), R"({"access_token":"tok-1","scopes":[]})");
    auto moved = OAuthTokens::load();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->access_token, "tok-1");
    EXPECT_FALSE(fs::exists(single()));
    auto reg = AccountRegistry::load();
    ASSERT_NE(reg.active("anthropic"), nullptr);
    EXPECT_EQ(*reg.active("anthropic"), "account");
    const AccountProfile& account = reg.providers["anthropic"].profiles["account"];
    EXPECT_EQ(account.id, "account");
    EXPECT_FALSE(account.email || account.account_id || account.organization_uuid ||
                 account.subscription_tier);
    const fs::path file = anthropic_token_path("account");
    EXPECT_EQ(read_token_file(file, "test")->json, "{\n  \"access_token\": \"tok-1\",\n  \"scopes\": []\n}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);

    // A readable active profile wins over a single-account file, which stays untouched.
    write_text(single(), R"({"access_token":"other","scopes":[]})");
    EXPECT_EQ(OAuthTokens::load()->access_token, "tok-1");
    EXPECT_EQ(read_text(single()), R"({"access_token":"other","scopes":[]})");
}

TEST_F(AnthropicTokensTest, MoveMatchesByEmailOrAccountAndNamesNewProfiles) {
    AccountRegistry r;
    ASSERT_TRUE(r.upsert("anthropic", profile("main", "me@x", "l"), true));
    write_text(single(), R"({"access_token":"t","scopes":[],"email":"me@x","organization_uuid":"org"})");
    ASSERT_TRUE(OAuthTokens::load());
    auto main = AccountRegistry::load().providers["anthropic"].profiles["main"];
    EXPECT_FALSE(main.label);
    EXPECT_EQ(main.organization_uuid, "org");
    EXPECT_TRUE(OAuthTokens::load_for_profile("main"));

    OAuthTokens lead = oauth_tokens("t2");
    lead.email = "Team.Lead@corp";
    EXPECT_EQ(*lead.save_and_register(), "team-lead");
    OAuthTokens by_uuid = oauth_tokens("t3");
    by_uuid.account_uuid = "Acct-UUID";
    EXPECT_EQ(*by_uuid.save_and_register(), "acct-uuid");
    OAuthTokens moved_mail = oauth_tokens("t4");
    moved_mail.account_uuid = "Acct-UUID";
    moved_mail.email = "new@x";
    EXPECT_EQ(*moved_mail.save_and_register(), "acct-uuid");
    auto reg = AccountRegistry::load();
    EXPECT_EQ(reg.providers["anthropic"].profiles["acct-uuid"].email, "new@x");
    EXPECT_EQ(*reg.active("anthropic"), "acct-uuid");
    EXPECT_EQ(reg.providers["anthropic"].profiles.size(), 3u);
}

TEST_F(AnthropicTokensTest, UnwritableRegistryKeepsTheSingleFile) {
    write_text(single(), R"({"access_token":"t","scopes":[]})");
    fs::create_directories(home_.path() / "accounts.json");  // a directory where the file should go
    auto got = OAuthTokens::load();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->access_token, "t");
    EXPECT_TRUE(fs::exists(single()));
    EXPECT_TRUE(fs::exists(anthropic_token_path("account")));
}

TEST_F(AnthropicTokensTest, SingleFileWithoutScopesIsNotMoved) {
    write_text(single(), R"({"access_token":"t"})");
    EXPECT_EQ(OAuthTokens::load(), std::nullopt);
    EXPECT_TRUE(fs::exists(single()));
}

class AccountQueryTest : public AnthropicTokensTest {
  protected:
    void store(std::optional<std::string> account_uuid) {
        OAuthTokens t = oauth_tokens("sub-token");
        t.account_uuid = std::move(account_uuid);
        ASSERT_TRUE(t.save_and_register());
    }
    std::optional<AccountMeta> ask() {
        return AnthropicAccountQuery(server_.base_url()).current_anthropic_account_meta();
    }
    tolm::testing::ScriptedHttpServer server_;
};

TEST_F(AccountQueryTest, NoTokensNoRequest) {
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AccountQueryTest, ReplyRulesAndHeaders) {
    store(std::string("stored-id"));
    struct Case {
        int status;
        std::string body;
        std::optional<AccountMeta> want;
    };
    const Case cases[] = {
        {200, R"({"account":{"uuid":"u1","has_claude_max":true}})", AccountMeta{"u1", true}},
        {200,
         R"({"account":{"uuid":"u1","has_claude_max":"true"},"organization":{"has_extra_usage_enabled":false}})",
         AccountMeta{"u1", false}},
        {200, R"({"account":{"uuid":"u1"},"organization":{"has_extra_usage_enabled":true}})",
         AccountMeta{"u1", true}},
        {200, R"({"account":{"uuid":42}})", AccountMeta{"stored-id", false}},
        {200, "not json", AccountMeta{"stored-id", false}},
        {401, R"({"account":{"uuid":"u1"}})", AccountMeta{"stored-id", false}},
    };
    for (const auto& c : cases) {
        server_.on("GET", "/api/oauth/profile", tolm::testing::ScriptedResponse::json(c.status, c.body));
        EXPECT_EQ(ask(), c.want) << c.body;
    }
    auto req = server_.requests().back();
    EXPECT_EQ(req.header("Authorization"), "Bearer sub-token");
    EXPECT_EQ(req.header("anthropic-beta"), "oauth-2025-04-20");
    EXPECT_EQ(req.header("content-type"), "application/json");
}

TEST_F(AccountQueryTest, FailureWithoutStoredIdIsNothingAndRedirectsAreNotFollowed) {
    store(std::nullopt);
    server_.on("GET", "/api/oauth/profile", tolm::testing::ScriptedResponse::redirect(302, "/elsewhere"));
    server_.on("GET", "/elsewhere",
               tolm::testing::ScriptedResponse::json(200, R"({"account":{"uuid":"u"}})"));
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AccountQueryTest, SingleFileIsMovedBeforeTheQuery) {
    write_text(single(), R"({"access_token":"moved-token","scopes":[]})");
    server_.on("GET", "/api/oauth/profile",
               tolm::testing::ScriptedResponse::json(200, R"({"account":{"uuid":"u9"}})"));
    EXPECT_EQ(ask(), (AccountMeta{"u9", false}));
    EXPECT_FALSE(fs::exists(single()));
    EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer moved-token");
}

}  // namespace
}  // namespace ostrel::core
