/*
 * Checks how the engine's key file is read and how a provider's API key is chosen from it. The
 * fixture's tests write auth.json into a test engine home, call AuthStore::load(), then compare
 * the answers of api_key_for and the captured log records. Environment variables are set beside
 * the file to show when the stored credential wins and when the lookup falls back. The key
 * variable table is checked on its own, without file or log.
 */
#include "engine/core/auth_store.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core {
namespace {

using test::EngineHome;
using test::write_text;
using tolm::testing::ScopedEnv;

// load() takes no path, so home_ has to be the engine home it resolves; capture_ collects the
// warnings, which load() reports in no other way.
class AuthStoreTest : public ::testing::Test {
  protected:
    void file(std::string_view text) { write_text(home_.path() / "auth.json", text); }
    EngineHome home_;
    tolm::base::log::ScopedCapture capture_;
};

TEST_F(AuthStoreTest, MissingFileIsSilentAndTheEnvironmentDecides) {
    ScopedEnv key("OPENAI_API_KEY", "env-key");
    AuthStore store = AuthStore::load();
    EXPECT_TRUE(store.credentials.empty());
    EXPECT_TRUE(capture_.records().empty());
    EXPECT_EQ(store.api_key_for("openai"), "env-key");
    // Provider ids match by exact case, so the variable set for "openai" does not answer here.
    EXPECT_EQ(store.api_key_for("OPENAI"), std::nullopt);
    ScopedEnv local("OLLAMA_API_KEY", "x");
    // This id has no key variable, so setting one with a likely name changes nothing.
    EXPECT_EQ(store.api_key_for("ollama"), std::nullopt);
    ScopedEnv empty("GROQ_API_KEY", "");
    EXPECT_EQ(store.api_key_for("groq"), std::nullopt);
}

TEST_F(AuthStoreTest, StoredCredentialsByKind) {
    // Six entries give five credentials: the repeated "openai" keeps its last value. Unknown
    // members ("extra", "other") are skipped without a warning.
    file(R"({"credentials":{
        "groq":{"type":"api","key":""},
        "custom":{"type":"api","key":"  spaced  ","extra":1},
        "anthropic":{"type":"oauth","access":"a","refresh":"r","expires":1},
        "github-copilot":{"type":"oauth","access":"acc","refresh":"","expires":0},
        "openai":{"type":"api","key":"first"},
        "openai":{"type":"api","key":"second"}
    },"other":true})");
    ScopedEnv groq("GROQ_API_KEY", "groq-env");
    ScopedEnv anthropic("ANTHROPIC_API_KEY", "anthropic-env");
    AuthStore store = AuthStore::load();
    EXPECT_EQ(store.credentials.size(), 5u);
    // An empty stored key counts as none, so the environment answers.
    EXPECT_EQ(store.api_key_for("groq"), "groq-env");
    EXPECT_EQ(store.api_key_for("custom"), "  spaced  ");
    // An OAuth token serves as an API key for github-copilot alone; there the empty refresh token
    // is passed over for the access token.
    EXPECT_EQ(store.api_key_for("anthropic"), "anthropic-env");
    EXPECT_EQ(store.api_key_for("github-copilot"), "acc");
    EXPECT_EQ(store.api_key_for("openai"), "second");
    EXPECT_TRUE(capture_.records().empty());

    file(R"({"credentials":{"github-copilot":{"type":"oauth","access":"","refresh":"","expires":0}}})");
    ScopedEnv gh("GITHUB_TOKEN", "gh-env");
    EXPECT_EQ(AuthStore::load().api_key_for("github-copilot"), "gh-env");
}

TEST_F(AuthStoreTest, CorruptFilesGiveAnEmptyStoreAndAWarningThatQuotesNothing) {
    // One broken rule per text, from a missing "credentials" to a repeated one. A field given
    // twice is corrupt, unlike a provider id given twice.
    const std::string_view corrupt[] = {
        "{}",
        R"({"credentials":{"openai":{"type":"api","key":"sk-live-1"},"x":{"type":"sk-bearer","key":"k"}}})",
        R"({"credentials":{"x":{"type":"oauth","access":"a","refresh":"r","expires":-1}}})",
        R"({"credentials":{"x":{"type":"api","key":12345}}})",
        R"({"credentials":{"x":{"type":"api","type":"api","key":"k"}}})",
        R"({"credentials":{}} sk-trailing)",
        R"({"credentials":{},"credentials":{}})",
    };
    for (std::string_view text : corrupt) {
        file(text);
        // Records pile up across the loop, so without this the count of one would fail on the
        // second text.
        capture_.sink().clear();
        ScopedEnv key("OPENAI_API_KEY", "env");
        AuthStore store = AuthStore::load();
        // Nothing is kept from before the error: the second text's valid "openai" entry is dropped
        // too, and the environment answers.
        EXPECT_TRUE(store.credentials.empty()) << text;
        EXPECT_EQ(store.api_key_for("openai"), "env");
        ASSERT_EQ(capture_.records().size(), 1u) << text;
        const std::string m = capture_.records()[0].message;
        EXPECT_TRUE(m.starts_with("auth store at " + (home_.path() / "auth.json").string() + " is corrupt ("))
            << m;
        EXPECT_TRUE(
            m.ends_with("); starting with an empty store. The corrupt file is left in place until the next "
                        "save."));
        EXPECT_NE(m.find(" at line "), std::string::npos) << m;
        EXPECT_EQ(m.find("sk-"), std::string::npos) << m;
        EXPECT_EQ(m.find("12345"), std::string::npos) << m;
    }
    // An empty "credentials" object is valid and silent, while "{}" without it is corrupt.
    file(R"({"credentials":{}})");
    capture_.sink().clear();
    EXPECT_TRUE(AuthStore::load().credentials.empty());
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(AuthStoreTest, UnreadableFileWarnsWithTheReadError) {
    // A directory under the file's name exists but cannot be read as text, which reaches the read
    // error and not the silent missing-file case.
    std::filesystem::create_directories(home_.path() / "auth.json");
    EXPECT_TRUE(AuthStore::load().credentials.empty());
    ASSERT_EQ(capture_.records().size(), 1u);
    EXPECT_TRUE(capture_.records()[0].message.starts_with("failed to read auth store at "));
}

TEST(AuthStoreTable, KeyVariables) {
    EXPECT_EQ(provider_key_variable("huggingface"), "HF_TOKEN");
    EXPECT_EQ(provider_key_variable("togetherai"), "TOGETHER_API_KEY");
    EXPECT_EQ(provider_key_variable("opencode-go"), "OPENCODE_API_KEY");
    EXPECT_EQ(provider_key_variable("lm-studio"), std::nullopt);
    EXPECT_EQ(provider_key_variable("unknown"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core
