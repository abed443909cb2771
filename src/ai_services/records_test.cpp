/*
 * Drives the record operations from outside: a test stages settings or inputs, acts through
 * AiServices, and checks the outcome through another operation or by reading the raw setting and
 * secret. Since AiServices caches nothing, text put straight into the settings table is what the
 * next call sees, and that is how odd or unreadable lists are staged. Inputs to save start from
 * one valid remote record, of which a test changes just the field it is about. Two tests, for the
 * local-endpoint check and the DeepSeek shortcut, need no data directory.
 */
#include "src/ai_services/records.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "src/ai_services/records_test_support.hpp"

namespace tolm::ai_services {
namespace {

using store::settings::LLM_ACTIVE_PROVIDER;
using store::settings::LLM_PROVIDERS;

// gtest builds a new fixture object for each test, so each one starts with an empty database and
// no stored keys.
class RecordsTest : public ::testing::Test {
  protected:
    // A valid input for a remote https service. It has no provider_id, so saving it creates a
    // record; a test that wants an update sets the id itself. With std::nullopt as the key it
    // passes validation only if a key is already stored or base_url is changed to a local address.
    ProviderInput remote(std::string name, std::optional<std::string> key = "sk-remote-key") {
        ProviderInput in;
        in.name = std::move(name);
        in.protocol = "openai";
        in.model = "gpt-test";
        in.base_url = "https://api.example.com/v1";
        in.api_key = std::move(key);
        return in;
    }
    // Must stay declared before `services`, whose initialiser uses it. Members are destroyed in
    // reverse order, so the raw secret-store pointer held by `services` stays valid for as long as
    // `services` exists.
    test::DataDir dir;
    AiServices services = dir.services();
};

TEST_F(RecordsTest, AFreshDatabaseGetsTheBuiltInRecordActiveOnceAndOnlyOnce) {
    EXPECT_TRUE(services.records().empty());
    services.ensure_migrated();
    auto list = services.records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (ProviderRecord{"deepseek", "DeepSeek", "openai", "https://api.deepseek.com",
                                       "deepseek-flash", true}));
    EXPECT_EQ(services.active_id(), "deepseek");
    // Compared as raw text, so the key order and the compact form are pinned along with the
    // values.
    EXPECT_EQ(*dir.setting(LLM_PROVIDERS),
              R"([{"provider_id":"deepseek","name":"DeepSeek","protocol":"openai",)"
              R"("base_url":"https://api.deepseek.com","model":"deepseek-flash","is_builtin":true}])");

    // With the list already stored, a second migration must not activate anything: a user who has
    // no active service keeps none after the next start.
    ASSERT_TRUE(services.set_active_id(std::nullopt).ok());
    services.ensure_migrated();
    EXPECT_EQ(services.active_id(), std::nullopt);
}

TEST_F(RecordsTest, TheBuiltInRecordIsNormalisedOnEveryReadAndNothingElseIs) {
    // The first record has the built-in id with a blank protocol, no address and a mixed-case
    // model. The second shares its endpoint and model under another id and omits is_builtin. The
    // third sets is_builtin under a foreign id.
    dir.put_setting(LLM_PROVIDERS, R"([
        {"provider_id":"deepseek","name":"D","protocol":" ","base_url":null,"model":"DeepSeek-CHAT","is_builtin":true},
        {"provider_id":"custom","name":"C","protocol":"openai","base_url":"https://api.deepseek.com","model":"deepseek-chat"},
        {"provider_id":"other","name":"O","protocol":"openai","base_url":"  ","model":"deepseek-chat","is_builtin":true}])");
    auto list = services.records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].base_url, "https://api.deepseek.com");
    EXPECT_EQ(list[0].model, "deepseek-flash");
    EXPECT_EQ(list[0].protocol, "openai");
    EXPECT_EQ(list[1].model, "deepseek-chat");
    EXPECT_FALSE(list[1].is_builtin);
    // The blank address survives although the record is flagged built-in, so the flag alone does
    // not get an address filled in.
    EXPECT_EQ(list[2].base_url, "  ");
    // Nothing was written back.
    EXPECT_NE(dir.setting(LLM_PROVIDERS)->find("DeepSeek-CHAT"), std::string::npos);

    // For the built-in record the model changes only while the address is the official host,
    // compared without regard to case or path; a blank address counts as official. With a proxy or
    // an unparsable address the model is kept exactly, including its outer spaces.
    struct Case {
        const char* base;
        const char* model_after;
    } cases[] = {
        {"HTTPS://API.DEEPSEEK.COM/v1", "deepseek-flash"},
        {"  ", "deepseek-flash"},
        {"https://proxy.example.com", " deepseek-chat "},
        {"not a url", " deepseek-chat "},
    };
    for (const auto& c : cases) {
        dir.put_setting(
            LLM_PROVIDERS,
            std::string(R"([{"provider_id":"deepseek","name":"D","protocol":"openai","base_url":")") +
                c.base + R"(","model":" deepseek-chat ","is_builtin":true}])");
        EXPECT_EQ(services.records().at(0).model, c.model_after) << c.base;
    }
}

TEST_F(RecordsTest, AnUnparsableListReadsEmptyStaysAsItIsAndTheNextSaveReplacesIt) {
    // This is valid JSON, but the record lacks name, protocol and model, and one such record makes
    // the whole list unreadable.
    dir.put_setting(LLM_PROVIDERS, R"([{"provider_id":"x"}])");
    // An unreadable list still counts as a stored one, so migration does not write the built-in
    // record over it.
    services.ensure_migrated();
    EXPECT_TRUE(services.records().empty());
    EXPECT_EQ(*dir.setting(LLM_PROVIDERS), R"([{"provider_id":"x"}])");

    // Save builds on the empty list that the text reads as, so the result holds the new record
    // alone, without the built-in one.
    auto saved = services.save(remote("Mine"));
    ASSERT_TRUE(saved.ok()) << saved.error().code;
    auto list = services.records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Mine");
}

TEST(LocalEndpoint, OnlyLoopbackNamesCount) {
    // Scheme, port, path, IPv6 brackets and outer spaces make no difference to the answer.
    for (const char* local : {"http://localhost:11434", "http://127.0.0.1:8080/v1", "http://[::1]:1234",
                              "https://models.localhost", " http://localhost "}) {
        EXPECT_TRUE(is_local_endpoint(local)) << local;
    }
    // Near misses: a different 127.x address, the wildcard address, a host that merely begins with
    // "localhost", and "localhost" in the path. Text without a host counts as remote.
    for (const char* remote : {"http://127.0.0.2", "http://0.0.0.0:80", "not a url", "",
                               "https://localhost.com", "http://evil.com/localhost"}) {
        EXPECT_FALSE(is_local_endpoint(remote)) << remote;
    }
}

TEST_F(RecordsTest, ValidationChecksInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        ProviderInput input;
        // Passed as key_stored; when true, an input without a key is accepted for a remote
        // endpoint.
        bool stored;
        std::string code;  // empty: passes
    };
    auto in = [](std::string name, std::string protocol, std::string model, std::optional<std::string> base,
                 std::optional<std::string> key) {
        ProviderInput i;
        i.name = std::move(name);
        i.protocol = std::move(protocol);
        i.model = std::move(model);
        i.base_url = std::move(base);
        i.api_key = std::move(key);
        return i;
    };
    // The first row has both a blank name and a blank model and expects the name's error, which
    // pins their order. Other rows pin details: protocol words are case-sensitive, a user name
    // alone in the URL counts as credentials, a blank address counts as none given, and plain http
    // passes only for a local host.
    Case cases[] = {
        {in(" ", "openai", " ", std::nullopt, "k"), false, "name_required"},
        {in("n", "openai", " ", std::nullopt, "k"), false, "model_required"},
        {in("n", "OpenAI", "m", std::nullopt, "k"), false, "protocol_unsupported"},
        {in("n", "openai", "m", "::::", "k"), false, "base_url_invalid"},
        {in("n", "openai", "m", "ftp://files.example.com", "k"), false, "base_url_scheme"},
        {in("n", "openai", "m", "https://user:pw@api.example.com", "k"), false, "base_url_credentials"},
        {in("n", "openai", "m", "https://user@api.example.com", "k"), false, "base_url_credentials"},
        {in("n", "openai", "m", "http://api.example.com", "k"), false, "base_url_http_local_only"},
        {in("n", "openai", "m", std::nullopt, std::nullopt), false, "key_required"},
        {in("n", "openai", "m", " ", "  "), false, "key_required"},
        {in("n", "openai", "m", std::nullopt, std::nullopt), true, ""},
        {in("n", "anthropic", "m", "http://localhost:8080", std::nullopt), false, ""},
        {in("n", "openai", "m", "https://api.example.com", "k"), false, ""},
    };
    for (const auto& c : cases) {
        auto r = services.validate(c.input, c.stored);
        if (c.code.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().code;
        } else {
            ASSERT_FALSE(r.ok()) << c.code;
            // Compares the whole error, so the message has to be the fixed text of its code too.
            EXPECT_EQ(r.error(), LlmError::of(c.code));
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

TEST_F(RecordsTest, SavingANewRecordAppendsItWithAFreshIdAndActivatesItWhenNothingWasActive) {
    auto saved = services.save(remote("  Work  "));
    ASSERT_TRUE(saved.ok()) << saved.error().code;
    const auto& reply = *saved;
    std::string id = reply["provider_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("provider-[0-9a-f]{8}"))) << id;
    EXPECT_EQ(reply["name"], "Work");
    EXPECT_EQ(reply["has_key"], true);
    EXPECT_EQ(reply["is_active"], true);
    EXPECT_EQ(reply["is_builtin"], false);
    // The reply may say that a key exists, through has_key, but must not contain the key anywhere.
    EXPECT_EQ(reply.dump().find("sk-remote-key"), std::string::npos);
    EXPECT_EQ(dir.secrets().get("provider:" + id)->value_or(""), "sk-remote-key");

    // No migration ran here, so nothing was active before the save and the credentials resolve to
    // the new record.
    auto creds = services.credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(*creds,
              (LlmCredentials{id, "openai", "sk-remote-key", "https://api.example.com/v1", "gpt-test"}));
}

TEST_F(RecordsTest, AnUpdateKeepsItsPlaceAndItsKeyUnlessANewKeyIsGiven) {
    services.ensure_migrated();
    std::string a = (*services.save(remote("A")))["provider_id"];
    std::string b = (*services.save(remote("B")))["provider_id"];
    // Migration made the built-in record active even though it has no key, so the two saves find
    // an active service and leave it alone.
    EXPECT_EQ(services.active_id(), "deepseek");

    // A missing key and a blank one both mean "keep the stored key"; otherwise changing just the
    // name would wipe it.
    auto edit = remote("A2", std::nullopt);
    edit.provider_id = a;
    ASSERT_TRUE(services.save(edit).ok());
    edit.api_key = "   ";
    ASSERT_TRUE(services.save(edit).ok());
    // The built-in record is at index 0, so A stays at 1 and B at 2; an update that removed and
    // appended would swap them.
    auto list = services.records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].provider_id, a);
    EXPECT_EQ(list[1].name, "A2");
    EXPECT_EQ(list[2].provider_id, b);
    EXPECT_EQ(*services.stored_key(a), "sk-remote-key");

    // A key that is not blank replaces the stored one after trimming: "  sk-new  " is stored as
    // "sk-new".
    edit.api_key = "  sk-new  ";
    ASSERT_TRUE(services.save(edit).ok());
    EXPECT_EQ(*services.stored_key(a), "sk-new");

    // An unknown id is refused, not taken as a request to create a record, and the stored list
    // keeps its exact text.
    auto missing = remote("X");
    missing.provider_id = "provider-00000000";
    auto before = dir.setting(LLM_PROVIDERS);
    auto r = services.save(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "not_found");
    EXPECT_EQ(dir.setting(LLM_PROVIDERS), before);
}

// A save reads the list, changes it and writes it back. If two saves could overlap, both would
// start from the same list and the later write would drop the other's record.
TEST_F(RecordsTest, ConcurrentSavesNeverLoseARecord) {
    services.ensure_migrated();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i)
                EXPECT_TRUE(services.save(remote("r" + std::to_string(t * 10 + i))).ok());
        });
    }
    // Joined by hand because the jthread destructors would run only at the end of the test, after
    // the list has been read.
    for (auto& t : threads)
        t.join();
    auto list = services.records();
    // 8 threads with 4 saves each make 32 records, and the built-in one makes 33.
    EXPECT_EQ(list.size(), 33u);
    std::set<std::string> ids;
    for (const auto& r : list)
        ids.insert(r.provider_id);
    EXPECT_EQ(ids.size(), 33u);
}

TEST_F(RecordsTest, DeletingRemovesTheKeyAndClearsTheActiveServiceWithoutPickingAnother) {
    services.ensure_migrated();
    auto del = services.remove("deepseek");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().code, "builtin_provider");

    // Clears the built-in record's active state so that the next save activates its own record,
    // which the removal then has to clear.
    ASSERT_TRUE(services.set_active_id(std::nullopt).ok());
    std::string id = (*services.save(remote("Only")))["provider_id"];
    EXPECT_EQ(services.active_id(), id);
    ASSERT_TRUE(services.remove(id).ok());
    EXPECT_EQ(services.active_id(), std::nullopt);
    // The built-in record is still in the list, yet it does not take over.
    EXPECT_EQ(services.credentials(), std::nullopt);
    EXPECT_FALSE(dir.secrets().get("provider:" + id)->has_value());
    EXPECT_EQ(services.list_json()["active_provider_id"], nullptr);
    EXPECT_EQ(services.remove(id).error().code, "not_found");

    // A record that never had a key deletes as well.
    auto local = remote("Local", std::nullopt);
    // Without a local address the save would fail for want of a key.
    local.base_url = "http://localhost:11434";
    std::string lid = (*services.save(local))["provider_id"];
    EXPECT_TRUE(services.remove(lid).ok());
}

TEST_F(RecordsTest, ActivationNeedsAKeyOrALocalEndpointAndALocalOneRunsWithAnEmptyKey) {
    services.ensure_migrated();
    // Being active after migration is not enough: an explicit activation checks for a key, and
    // this record has a remote address and none.
    auto r = services.activate("deepseek");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "no_key");
    EXPECT_EQ(services.activate("nope").error().code, "not_found");

    auto local = remote("Ollama", std::nullopt);
    local.base_url = "http://localhost:11434";
    std::string id = (*services.save(local))["provider_id"];
    ASSERT_TRUE(services.activate(id).ok());
    auto creds = services.credentials();
    ASSERT_TRUE(creds);
    // The key is empty but the credentials exist, so callers must not take an empty key to mean
    // that no service is configured.
    EXPECT_EQ(creds->api_key, "");
    EXPECT_EQ(creds->base_url, "http://localhost:11434");
    EXPECT_TRUE(services.has_any_usable());
}

TEST_F(RecordsTest, WithoutAnInstalledSecretStoreKeysReadAsAbsentAndWritesFail) {
    // Works on the same database as `dir`; only the lookup of the secret store gives null.
    AiServices bare(dir.store(), Endpoints::official(), test::no_secrets());
    bare.ensure_migrated();
    EXPECT_FALSE(bare.has_key("deepseek"));
    auto r = bare.save(remote("X"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (LlmError{"SECRET_STORE", "本地凭据存储不可用：凭据存储尚未初始化"}));
    auto local = remote("L", std::nullopt);
    local.base_url = "http://localhost:1";
    // This save succeeds because a local record without a key has nothing to write to the secret
    // store.
    std::string id = (*bare.save(local))["provider_id"];
    EXPECT_EQ(bare.remove(id).error().code, "SECRET_STORE");
    // The built-in record and "L": the failed save of "X" left no record behind, and the failed
    // removal did not take "L" out.
    EXPECT_EQ(bare.records().size(), 2u);
}

// Saving a record trims its key; this path must not, so the outer spaces are expected back.
TEST(Credentials, TheDeepSeekShortcutKeepsItsKeyUntouched) {
    auto c = LlmCredentials::deepseek("  sk-env  ");
    EXPECT_EQ(c, (LlmCredentials{"deepseek", "openai", "  sk-env  ", "https://api.deepseek.com",
                                 "deepseek-flash"}));
}

}  // namespace
}  // namespace tolm::ai_services
