#include "engine/core/oauth_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/codex_oauth.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "engine/core/token_file.hpp"
#include "engine/core/token_key.hpp"
#include "testing/helper_process.hpp"
#include "testing/http_server.hpp"

namespace ostrel::core {
namespace {

using test::EngineHome;
using test::mode_of;
using test::profile;
using test::read_text;
using test::write_text;

CodexTokens tokens(std::string access, std::optional<std::string> refresh = std::nullopt,
                   std::optional<std::string> account = std::nullopt,
                   std::optional<std::uint64_t> expires = std::nullopt) {
    return CodexTokens{std::move(access), std::move(refresh), std::move(account), expires};
}

std::string token_json_at(const fs::path& path) {
    auto text = read_token_file(path, "test");
    return text ? text->json : std::string();
}

class CodexTokensTest : public ::testing::Test {
  protected:
    fs::path profile_file(std::string_view id) const {
        return account_dir("codex", id) / "codex_tokens.json";
    }
    fs::path single_file() const { return home_.path() / "codex_tokens.json"; }
    EngineHome home_;
};

TEST_F(CodexTokensTest, FileFormSealedAtRestOwnerOnly) {
    CodexTokens t = tokens("tok-abc");
    EXPECT_EQ(codex_tokens_to_text(t), "{\n  \"access_token\": \"tok-abc\"\n}");
    t = tokens("a", "r", "acc", 17);
    EXPECT_EQ(codex_tokens_to_text(t),
              "{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\",\n  \"account_id\": \"acc\",\n"
              "  \"expires_at\": 17\n}");

    ASSERT_TRUE(save_codex_tokens_for_profile(tokens("tok-abc"), "work"));
    const std::string raw = read_text(profile_file("work"));
    EXPECT_TRUE(raw.starts_with("ostrel-sealed:1:"));
    EXPECT_EQ(raw.find("tok-abc"), std::string::npos);
    EXPECT_EQ(token_json_at(profile_file("work")), "{\n  \"access_token\": \"tok-abc\"\n}");
    EXPECT_EQ(mode_of(profile_file("work")), 0600u);
    EXPECT_EQ(mode_of(profile_file("work").parent_path()), 0700u);
    EXPECT_EQ(mode_of(home_.path() / "token.key"), 0600u);
    EXPECT_EQ(fs::file_size(home_.path() / "token.key"), 32u);
    EXPECT_EQ(load_codex_tokens_for_profile("work"), tokens("tok-abc"));
    EXPECT_EQ(load_codex_tokens_for_profile(".."), std::nullopt);
    EXPECT_FALSE(save_codex_tokens_for_profile(tokens(""), "a/b"));
}

TEST_F(CodexTokensTest, ReaderRules) {
    EXPECT_TRUE(parse_codex_tokens(R"({"access_token":"a","refresh_token":null,"x":[1]})"));
    for (std::string_view bad :
         {R"({"refresh_token":"r"})", R"({"access_token":"a","access_token":"b"})",
          R"({"access_token":"a","refresh_token":5})", R"({"access_token":"a","expires_at":-1})",
          R"({"access_token":"a","expires_at":1.5})", R"({"access_token":"a"} x)"})
        EXPECT_FALSE(parse_codex_tokens(bad)) << bad;
}

TEST_F(CodexTokensTest, PlainFilesStillReadSealedFilesThatDoNotOpenWarnWithThePathOnly) {
    write_text(profile_file("old"), R"({"access_token":"plain-tok"})");
    EXPECT_EQ(load_codex_tokens_for_profile("old")->access_token, "plain-tok");

    ASSERT_TRUE(save_codex_tokens_for_profile(tokens("sk-secret"), "new"));
    fs::remove(home_.path() / "token.key");
    tolm::base::log::ScopedCapture capture;
    EXPECT_EQ(load_codex_tokens_for_profile("new"), std::nullopt);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message,
              "cannot open the sealed token file " + profile_file("new").string());
}

class NoKey final : public tolm::base::SealKeyProvider {
  public:
    tolm::base::Result<tolm::base::SealKey, std::string> key(bool) override {
        return tolm::base::err(std::string("the secret store is locked"));
    }
};

TEST_F(CodexTokensTest, WritesFailWithoutAKey) {
    set_token_key_provider(std::make_shared<NoKey>());
    auto r = save_codex_tokens_for_profile(tokens("a"), "work");
    set_token_key_provider(nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("the secret store is locked"), std::string::npos);
    EXPECT_FALSE(fs::exists(profile_file("work")));
}

TEST_F(CodexTokensTest, SingleAccountFileMovesIntoAMatchingOrNewProfile) {
    EXPECT_EQ(get_codex_tokens(), std::nullopt);

    // An active profile without a token file, and a single-account file of the same e-mail address.
    AccountRegistry r;
    ASSERT_TRUE(r.upsert("codex", profile("main", "me@x.io"), true));
    const std::string token = test::unsigned_jwt(R"({"email":"me@x.io"})");
    write_text(single_file(), R"({"access_token":")" + token + R"("})");
    auto got = get_codex_tokens();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->access_token, token);
    EXPECT_FALSE(fs::exists(single_file()));
    EXPECT_EQ(*AccountRegistry::load().active("codex"), "main");
    EXPECT_TRUE(read_text(profile_file("main")).starts_with("ostrel-sealed:1:"));
    EXPECT_EQ(get_codex_tokens()->access_token, token);
}

TEST_F(CodexTokensTest, ProfileIdsForNewAccounts) {
    // Neither e-mail address nor account id: "account", then "account-2".
    for (std::string_view want : {"account", "account-2"}) {
        auto id = save_codex_tokens_and_register(tokens("opaque"));
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, want);
        // The second one matches nothing: the first profile carries no e-mail or account id either.
    }
    auto lead = save_codex_tokens_and_register(tokens(test::unsigned_jwt(R"({"email":"Team.Lead@corp"})")));
    ASSERT_TRUE(lead);
    EXPECT_EQ(*lead, "team-lead");
    auto reg = AccountRegistry::load();
    EXPECT_EQ(*reg.active("codex"), "team-lead");
    EXPECT_EQ(reg.providers["codex"].profiles["team-lead"].email, "Team.Lead@corp");

    // Matched by the account id alone: the profile takes the token's e-mail address.
    ASSERT_TRUE(reg.upsert("codex", profile("acct", "old@x", std::nullopt, "A-1"), false));
    auto matched = save_codex_tokens_and_register(
        tokens(test::unsigned_jwt(R"({"email":"new@x"})"), std::nullopt, "A-1"));
    ASSERT_TRUE(matched);
    EXPECT_EQ(*matched, "acct");
    EXPECT_EQ(AccountRegistry::load().providers["codex"].profiles["acct"].email, "new@x");
}

TEST_F(CodexTokensTest, UnreadableSingleFileStaysAndSaveUsesTheActiveIdAsStored) {
    write_text(single_file(), "{not json");
    EXPECT_EQ(get_codex_tokens(), std::nullopt);
    EXPECT_TRUE(fs::exists(single_file()));

    write_text(home_.path() / "accounts.json", R"({"providers":{"codex":{"active":"ghost","profiles":{}}}})");
    ASSERT_TRUE(save_codex_tokens(tokens("t")));
    EXPECT_EQ(load_codex_tokens_for_profile("ghost")->access_token, "t");
    EXPECT_TRUE(AccountRegistry::load().list("codex").empty());
}

TEST(CodexExpiry, ArithmeticAndLimits) {
    EXPECT_EQ(codex_expires_at(60, "x", 100), 160u);
    EXPECT_EQ(codex_expires_at(UINT64_MAX, "x", 100), UINT64_MAX);
    EXPECT_EQ(codex_expires_at(std::nullopt, "not-a-jwt", 100), std::nullopt);
    EXPECT_EQ(codex_expires_at(std::nullopt, test::unsigned_jwt(R"({"exp":99})"), 100), 99u);

    CodexTokens t = tokens(test::unsigned_jwt(R"({"exp":1000})"), std::nullopt, std::nullopt, 5);
    EXPECT_EQ(t.access_token_expiry(), 1000u);
    t.access_token = "opaque";
    EXPECT_EQ(t.access_token_expiry(), 5u);
    EXPECT_FALSE(codex_tokens_due(tokens("opaque"), UINT64_MAX));
    EXPECT_FALSE(codex_tokens_due(tokens("o", std::nullopt, std::nullopt, 1000), 699));
    EXPECT_TRUE(codex_tokens_due(tokens("o", std::nullopt, std::nullopt, 1000), 700));

    const CodexLimits limits{400000, 272000, 128000};
    for (std::string_view id : {"gpt-5.5", "gpt-5.5-codex", "openai/gpt-5.5"})
        EXPECT_EQ(codex_limit_override(id), limits) << id;
    for (std::string_view id : {"GPT-5.5", "gpt-5", "gpt-5-codex"})
        EXPECT_EQ(codex_limit_override(id), std::nullopt) << id;
}

TEST(OAuthBetaFlags, ElevenOrThirteen) {
    auto plain = oauth_beta_flags(false);
    ASSERT_EQ(plain.size(), 11u);
    EXPECT_EQ(plain.front(), "oauth-2025-04-20");
    EXPECT_EQ(plain.back(), "cache-diagnosis-2026-04-07");
    auto extended = oauth_beta_flags(true);
    ASSERT_EQ(extended.size(), 13u);
    EXPECT_EQ(extended[4], "prompt-caching-scope-2026-01-05");
    EXPECT_EQ(extended[5], "context-1m-2025-08-07");
    EXPECT_EQ(extended[6], "mid-conversation-system-2026-04-07");
    EXPECT_EQ(extended[7], "advisor-tool-2026-03-01");
}

// ---- two engines refresh one due token ----

tolm::base::Result<CodexRefreshReply, EngineError> refresh_at(const std::string& url,
                                                              const std::string& refresh) {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "grant_type=refresh_token&refresh_token=" + refresh;
    auto response = tolm::base::HttpClient().send(request);
    if (!response)
        return tolm::base::err(EngineError::http(response.error().message()));
    if (response->status != 200)
        return tolm::base::err(
            EngineError::api_status(static_cast<std::uint16_t>(response->status), response->body));
    auto body = tolm::base::parse_json(response->body);
    if (!body)
        return tolm::base::err(EngineError::json(body.error().to_string()));
    CodexRefreshReply reply;
    reply.access_token = (*body)["access_token"].get<std::string>();
    reply.refresh_token = (*body)["refresh_token"].get<std::string>();
    reply.expires_in = (*body)["expires_in"].get<std::uint64_t>();
    return reply;
}

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One engine: reads the due tokens, waits for the start signal, refreshes under the guard and prints the
// access token it ends with.
TEST(CodexRefreshHelper, DISABLED_Refresh) {
    const fs::path home = tolm::testing::helper_arg("OSTREL_HOME");
    auto held = get_codex_tokens();
    ASSERT_TRUE(held);
    ASSERT_TRUE(codex_tokens_due(*held, now_secs()));
    write_text(home / ("ready-" + tolm::testing::helper_arg("HELPER_NAME")), "");
    ASSERT_TRUE(wait_for_file(home / "go", std::chrono::seconds(60)));
    const std::string url = tolm::testing::helper_arg("TOKEN_URL");
    auto fresh = refresh_codex_tokens(
        *held, [&](const std::string& refresh) { return refresh_at(url, refresh); }, now_secs());
    ASSERT_TRUE(fresh) << fresh.error().display();
    std::printf("ACCESS=%s\n", fresh->access_token.c_str());
}

TEST_F(CodexTokensTest, TwoProcessesShareOneRefreshOfARotatingToken) {
    const std::string due = test::unsigned_jwt(R"({"exp":1000,"email":"me@x.io"})");
    const std::string fresh = test::unsigned_jwt(R"({"exp":4000000000,"email":"me@x.io"})");
    ASSERT_TRUE(save_codex_tokens(tokens(due, "R1")));

    tolm::testing::ScriptedHttpServer server;
    std::mutex mu;
    std::string valid_refresh = "R1";
    std::atomic<int> refused{0};
    server.on("POST", "/oauth/token", [&](const tolm::testing::RecordedRequest& req) {
        std::lock_guard lock(mu);
        if (req.body.find("refresh_token=" + valid_refresh) == std::string::npos) {
            ++refused;
            return tolm::testing::ScriptedResponse::json(401, R"({"error":"invalid_grant"})");
        }
        valid_refresh = "R2";
        return tolm::testing::ScriptedResponse::json(
            200, R"({"access_token":")" + fresh + R"(","refresh_token":"R2","expires_in":3600})");
    });

    std::vector<tolm::base::Child> engines;
    for (std::string name : {"a", "b"}) {
        tolm::base::ProcessOptions options;
        options.stderr_mode = tolm::base::Output::pipe;
        auto child = tolm::testing::spawn_helper("CodexRefreshHelper.DISABLED_Refresh",
                                                 {{"OSTREL_HOME", home_.path().string()},
                                                  {"TOKEN_URL", server.url("/oauth/token")},
                                                  {"HELPER_NAME", name}},
                                                 options);
        ASSERT_TRUE(child) << child.error().message();
        engines.push_back(std::move(*child));
    }
    ASSERT_TRUE(wait_for_file(home_.path() / "ready-a", std::chrono::seconds(60)));
    ASSERT_TRUE(wait_for_file(home_.path() / "ready-b", std::chrono::seconds(60)));
    write_text(home_.path() / "go", "");
    for (auto& engine : engines) {
        auto out = engine.communicate("", 1 << 20, 1 << 20, std::chrono::seconds(120),
                                      tolm::base::CancellationToken::none());
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->status.success()) << out->stdout_bytes << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("ACCESS=" + fresh + "\n"), std::string::npos) << out->stdout_bytes;
    }
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(refused.load(), 0);

    const fs::path file = account_dir("codex", "me") / "codex_tokens.json";
    EXPECT_TRUE(read_text(file).starts_with("ostrel-sealed:1:"));
    EXPECT_EQ(mode_of(file), 0600u);
    auto stored = get_codex_tokens();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, fresh);
    EXPECT_EQ(stored->refresh_token, "R2");
}

}  // namespace
}  // namespace ostrel::core
