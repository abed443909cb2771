#include "engine/core/accounts.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/time_nanos.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core {
namespace {

using test::EngineHome;
using test::mode_of;
using test::profile;
using test::read_text;
using test::write_text;

class AccountRegistryTest : public ::testing::Test {
  protected:
    fs::path file() const { return home_.path() / "accounts.json"; }
    EngineHome home_;
};

TEST_F(AccountRegistryTest, FirstUpsertWritesVersionZeroPrettyOwnerOnly) {
    AccountRegistry r = AccountRegistry::load();
    EXPECT_TRUE(r.list("codex").empty());
    EXPECT_EQ(r.active("codex"), nullptr);
    fs::permissions(home_.path(), fs::perms(0755));

    AccountProfile p = profile("work", "a@b.c");
    ASSERT_TRUE(r.upsert("codex", p, false));
    const std::string text = read_text(file());
    EXPECT_TRUE(
        text.starts_with("{\n  \"version\": 0,\n  \"providers\": {\n    \"codex\": {\n      \"profiles\": {\n"
                         "        \"work\": {\n          \"id\": \"work\",\n          \"email\": \"a@b.c\",\n"
                         "          \"added_at\": \""))
        << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("last_selected_at"), std::string::npos);
    EXPECT_EQ(text.find("\"active\""), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(home_.path()), 0700u);

    const auto stored = AccountRegistry::load().list("codex");
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].added_at);
    EXPECT_TRUE(stored[0].added_at->ends_with("+00:00"));
    EXPECT_TRUE(tolm::base::parse_rfc3339_nanos(*stored[0].added_at));
}

TEST_F(AccountRegistryTest, ReaderRulesVersionUnknownKeysAndUnreadableFiles) {
    write_text(
        file(),
        R"({"providers":{"codex":{"profiles":{"b":{"id":"b"},"a":{"id":"a"},"B":{"id":"B"}},"active":"ghost"}},"extra":1})");
    AccountRegistry r = AccountRegistry::load();
    EXPECT_EQ(r.version, 1u);
    std::vector<std::string> ids;
    for (const auto& p : r.list("codex"))
        ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
    ASSERT_NE(r.active("codex"), nullptr);
    EXPECT_EQ(*r.active("codex"), "ghost");
    ASSERT_TRUE(r.save());
    EXPECT_EQ(read_text(file()).find("extra"), std::string::npos);
    EXPECT_NE(read_text(file()).find("\"version\": 1"), std::string::npos);

    for (std::string_view bad :
         {R"({"providers":{"codex":{"profiles":{"a":{"label":"x"}}}}})", R"({"version":1,"version":1})",
          R"({"version":-1})", R"({"version":4294967296})", R"({"providers":null})",
          R"({"providers":{"x":{"profiles":{"a":{"id":"a","label":5}}}}})", R"({} x)", "\xff"}) {
        write_text(file(), bad);
        EXPECT_EQ(AccountRegistry::load(), AccountRegistry{}) << bad;
    }
    // A repeated map key is no error: the later entry wins.
    write_text(file(), R"({"providers":{"c":{"profiles":{"a":{"id":"1"},"a":{"id":"2"}}}}})");
    EXPECT_EQ(AccountRegistry::load().list("c").at(0).id, "2");
}

TEST_F(AccountRegistryTest, UnparsableFileIsSetAsideWithAWarningThatQuotesNothing) {
    write_text(
        file(),
        R"({"providers":{"codex":{"profiles":{"a":{"id":"a","label":"sk-secret-label","email":7}}}}})");
    tolm::base::log::ScopedCapture capture;
    AccountRegistry r = AccountRegistry::load();
    EXPECT_EQ(r.version, 0u);
    ASSERT_TRUE(r.upsert("anthropic", profile("me"), true));

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home_.path()))
        if (e.path().filename().string().starts_with("accounts.json.bad-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(read_text(aside[0]).find("sk-secret-label"), std::string::npos);
    EXPECT_EQ(AccountRegistry::load().list("anthropic").size(), 1u);
    ASSERT_EQ(capture.records().size(), 1u);
    const std::string warning = capture.records()[0].message;
    EXPECT_NE(warning.find("invalid type: integer, expected a string"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("sk-secret"), std::string::npos);
}

TEST_F(AccountRegistryTest, UpsertReplacesWholeAndSwitchRefusesUnknownWithoutWriting) {
    AccountRegistry r;
    ASSERT_TRUE(r.upsert("codex", profile("work", std::nullopt, "old"), true));
    ASSERT_TRUE(r.upsert("codex", profile("home"), false));
    const auto before = r.list("codex");
    ASSERT_TRUE(r.upsert("codex", profile("work"), false));
    auto work = r.providers["codex"].profiles["work"];
    EXPECT_FALSE(work.label);
    EXPECT_FALSE(work.last_selected_at);
    EXPECT_EQ(r.providers["codex"].profiles["home"], before[0]);
    EXPECT_EQ(*r.active("codex"), "work");

    const std::string bytes = read_text(file());
    auto none = AccountRegistry::load();
    auto e1 = none.switch_to("anthropic", "work");
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error().display(), "No accounts stored for anthropic");
    auto e2 = none.switch_to("codex", "nobody");
    ASSERT_FALSE(e2);
    EXPECT_EQ(e2.error().display(), "Account 'nobody' not found for codex");
    EXPECT_EQ(read_text(file()), bytes);

    ASSERT_TRUE(none.switch_to("codex", "home"));
    auto after = AccountRegistry::load();
    EXPECT_EQ(*after.active("codex"), "home");
    EXPECT_TRUE(after.providers["codex"].profiles["home"].last_selected_at);
}

TEST_F(AccountRegistryTest, IdsThatCannotNameAFileAreRefused) {
    const std::string_view bad_ids[] = {"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)};
    for (std::string_view bad : bad_ids) {
        EXPECT_FALSE(is_valid_file_id(bad));
        AccountRegistry r;
        auto up = r.upsert("codex", profile(std::string(bad)), true);
        ASSERT_FALSE(up);
        EXPECT_TRUE(up.error().display().starts_with("invalid profile id \"")) << up.error().display();
    }
    EXPECT_TRUE(is_valid_file_id("a.b"));
    EXPECT_TRUE(is_valid_file_id("..a"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AccountRegistryTest, SaveFailsWhenTheHomeIsAFile) {
    write_text(home_.path() / "plain", "x");
    tolm::testing::ScopedEnv env("OSTREL_HOME", (home_.path() / "plain").c_str());
    AccountRegistry r;
    EXPECT_FALSE(r.upsert("codex", profile("a"), true));
}

TEST_F(AccountRegistryTest, PathsAndPermissionHelpers) {
    EXPECT_EQ(account_dir("codex", "work"), home_.path() / "accounts" / "codex" / "work");
    EXPECT_EQ(anthropic_token_path("me"),
              home_.path() / "accounts" / "anthropic" / "me" / "oauth_tokens.json");
    set_user_only_perms(home_.path() / "missing");  // nothing happens, nothing is reported
    write_text(home_.path() / "f", "x");
    fs::permissions(home_.path() / "f", fs::perms(0644));
    set_user_only_perms(home_.path() / "f");
    EXPECT_EQ(mode_of(home_.path() / "f"), 0600u);
}

TEST_F(AccountRegistryTest, AccountsLockNestsOnOneThreadAndExcludesOthers) {
    auto outer = AccountsLock::acquire();
    ASSERT_TRUE(outer);
    {
        auto inner = AccountsLock::acquire();
        ASSERT_TRUE(inner);
    }
    // Still held after the inner guard went: another handle cannot take the file lock.
    auto other =
        tolm::base::FileLock::acquire(home_.path() / "accounts.lock", tolm::base::FileLock::Wait::NoWait);
    EXPECT_FALSE(other);

    std::atomic<bool> entered{false};
    std::jthread t([&] {
        auto lock = AccountsLock::acquire();
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    { auto release = std::move(*outer); }
    t.join();
    EXPECT_TRUE(entered);
}

TEST(ProfileIds, Slugify) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  John.Smith+Work  ", "john-smith-work"},
        {"__Team--A__", "team--a"},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         "n-code"},
        {"", "account"},
        {" \t-_ -", "account"},
        {"\xE2\x80\x83"
         "ab\xE2\x80\x83",
         "ab"},  // Unicode white space trimmed
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},  // KELVIN SIGN lower-cases to k
        {"\xC4\xB0"
         "x",
         "i-x"},  // dotted capital I lower-cases to i and a combining dot
    };
    for (const auto& [hint, slug] : cases)
        EXPECT_EQ(slugify_profile_id(hint), slug) << hint;
}

TEST(ProfileIds, EnsureUnique) {
    AccountRegistry r;
    EXPECT_EQ(ensure_unique_profile_id(r, "codex", "Work"), "work");
    r.providers["codex"].profiles["work"] = profile("work");
    r.providers["codex"].profiles["work-2"] = profile("work-2");
    r.providers["other"].profiles["work-3"] = profile("work-3");
    EXPECT_EQ(ensure_unique_profile_id(r, "codex", "Work"), "work-3");
    r.providers["codex"].profiles.erase("work-2");
    r.providers["codex"].profiles["work-3"] = profile("work-3");
    EXPECT_EQ(ensure_unique_profile_id(r, "codex", "Work"), "work-2");
}

TEST(JwtIdentity, ReadsClaimsByTheRules) {
    const std::string profile(kOpenAiProfileClaim);
    const std::string auth(kOpenAiAuthClaim);
    struct Case {
        std::string token;
        JwtIdentity want;
    };
    const Case cases[] = {
        {"no-dots", {}},
        {"h." + tolm::base::base64::encode(R"({"exp":5})", tolm::base::base64::Alphabet::UrlSafe, false),
         {5, std::nullopt, std::nullopt}},
        {test::unsigned_jwt(R"({"exp":1700000000,"email":"a@b"})"),
         {1700000000, std::string("a@b"), std::nullopt}},
        {test::unsigned_jwt(R"({"exp":1.7e9})"), {}},
        {test::unsigned_jwt(R"({"exp":-1})"), {}},
        {test::unsigned_jwt(R"({"exp":"17"})"), {}},
        {test::unsigned_jwt(R"({"email":""})"), {std::nullopt, std::string(""), std::nullopt}},
        {test::unsigned_jwt(R"({"email":true,")" + profile + R"(":{"email":"p@q"}})"),
         {std::nullopt, std::string("p@q"), std::nullopt}},
        {test::unsigned_jwt(R"({")" + auth + R"(":{"chatgpt_account_id":""},"chatgpt_account_id":"top"})"),
         {}},
        {test::unsigned_jwt(R"({")" + auth + R"(":{},"chatgpt_account_id":"top"})"),
         {std::nullopt, std::nullopt, std::string("top")}},
        {test::unsigned_jwt(R"({")" + auth + R"(":{"chatgpt_account_id":"acc"}})"),
         {std::nullopt, std::nullopt, std::string("acc")}},
        {test::unsigned_jwt("[1]"), {}},
        {"h.eyJleHAiOjF9Q.s", {}},  // one symbol over: 4n+1 characters
        {"h.e31.s", {}},            // non-zero bits in the last symbol
        {"h.+/8.s", {}},            // standard alphabet
        {"h.eyJleHAiOjF9.", {1, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jwt_identity(c.token), c.want) << c.token;
}

}  // namespace
}  // namespace ostrel::core
