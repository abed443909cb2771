/*
 * Runs the command bodies against a temporary data directory and a scripted HTTP server that
 * stands in for the vendors' endpoints. The fixture's refresh callback only counts, so the tests
 * can tell when credentials would be reloaded. Many tests list the services first, because listing
 * runs the migration that makes DeepSeek active. Errors are compared as whole JSON values, and log
 * captures check the text that the error value leaves out.
 */
#include "src/ai_services/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.hpp"
#include "src/ai_services/records_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"

namespace tolm::ai_services {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

// The full error value with only code and reason varying, so a change to any other field of the
// contract fails these tests as well.
nlohmann::json error_of(std::string code, std::string reason) {
    return nlohmann::json{{"code", code},
                          {"contract_version", "2.32.0"},
                          {"details", {{"reason", reason}}},
                          {"message", ""},
                          {"request_id", ""},
                          {"retryable", false}};
}

// Members are destroyed in reverse order, so env lets go of its store before the data directory
// goes. A copy of env copies the callback with its captured `this`, and therefore counts into the
// same refreshes.
class CommandsTest : public ::testing::Test {
  protected:
    CommandsTest() {
        env.store = dir.store();
        env.endpoints = Endpoints{server.base_url(), server.base_url(), server.base_url()};
        env.secrets = dir.secrets_access();
        env.refresh_credentials = [this] { ++refreshes; };
    }
    // A remote service that passes validation with its default key. Passing std::nullopt sends no
    // key, which suits an edit that keeps the stored one or a local endpoint that needs none.
    ProviderInput input(std::string name, std::optional<std::string> key = "sk-abcdefgh12345") {
        ProviderInput in;
        in.name = std::move(name);
        in.protocol = "openai";
        in.model = "m";
        in.base_url = "https://api.example.com";
        in.api_key = std::move(key);
        return in;
    }
    ScriptedHttpServer server;
    test::DataDir dir;
    CommandEnv env;
    std::atomic<int> refreshes{0};
};

TEST_F(CommandsTest, ListOnAFreshDatabaseShowsTheActiveBuiltInWithoutAKey) {
    auto r = llm_provider_list(env);
    ASSERT_TRUE(r.ok());
    // Active and without a key at once: the migration activates the built-in whether or not a key
    // exists. The text is split around the port, which is known only at run time.
    EXPECT_EQ(*r, nlohmann::json::parse(R"({"active_provider_id":"deepseek","providers":[{
        "base_url":"http://127.0.0.1:)" +
                                        std::to_string(server.port()) + R"(","has_key":false,"is_active":true,
        "is_builtin":true,"model":"deepseek-flash","name":"DeepSeek","protocol":"openai","provider_id":"deepseek"}]})"));
}

TEST_F(CommandsTest, SaveReloadsCredentialsOnlyWhenTheActiveServiceMayHaveChanged) {
    // The migration made DeepSeek active first, so a new record stays inactive: no reload.
    auto first = llm_provider_save(env, input("A"));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)["is_active"], false);
    EXPECT_EQ(refreshes, 0);

    // Editing the active record reloads.
    ASSERT_TRUE(llm_provider_activate(env, (*first)["provider_id"]).ok());
    EXPECT_EQ(refreshes, 1);
    auto edit = input("A2", std::nullopt);
    edit.provider_id = (*first)["provider_id"].get<std::string>();
    ASSERT_TRUE(llm_provider_save(env, edit).ok());
    // The active id is the same before and after this edit; the reload comes from the saved record
    // being the active one.
    EXPECT_EQ(refreshes, 2);

    // Deleting the active record reloads and leaves nothing active; a save then activates and reloads.
    ASSERT_TRUE(llm_provider_delete(env, *edit.provider_id).ok());
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ((*llm_provider_list(env))["active_provider_id"], nullptr);
    // Here the active id goes from none to the new record, which is the other condition for a
    // reload.
    auto next = llm_provider_save(env, input("B"));
    EXPECT_EQ((*next)["is_active"], true);
    EXPECT_EQ((*next)["has_key"], true);
    EXPECT_EQ(refreshes, 4);
}

TEST_F(CommandsTest, RecordErrorsBecomeCommandErrorsWithTheirReasons) {
    base::log::ScopedCapture capture;
    auto bad = input("X");
    bad.protocol = "grpc";
    EXPECT_EQ(llm_provider_save(env, bad).error(), error_of("INVALID_ARGUMENT", "protocol_unsupported"));
    EXPECT_TRUE(
        capture.contains("[llm] INVALID_ARGUMENT/protocol_unsupported: 只支持 openai / anthropic 兼容"));
    // An empty id is still an id: the save looks for a record to edit and fails, rather than
    // creating one.
    auto empty_id = input("X");
    empty_id.provider_id = "";
    EXPECT_EQ(llm_provider_save(env, empty_id).error(), error_of("NOT_FOUND", "not_found"));
    EXPECT_EQ(llm_provider_activate(env, "nope").error(), error_of("NOT_FOUND", "not_found"));
    // A remote record whose key went missing cannot become active.
    auto keyless = llm_provider_save(env, input("K"));
    ASSERT_TRUE(keyless.ok());
    std::string keyless_id = (*keyless)["provider_id"];
    // Removes the secret behind the commands' back, so the record remains while its key is gone.
    ASSERT_TRUE(dir.secrets().remove(secret_name(keyless_id)).ok());
    EXPECT_EQ(llm_provider_activate(env, keyless_id).error(), error_of("PRECONDITION_FAILED", "no_key"));
    EXPECT_EQ(llm_provider_delete(env, "deepseek").error(),
              error_of("PRECONDITION_FAILED", "builtin_provider"));
    // The built-in and "K": none of the refused saves left a record, and the refused delete
    // removed nothing.
    EXPECT_EQ((*llm_provider_list(env))["providers"].size(), 2u);

    CommandEnv no_secrets = env;
    no_secrets.secrets = test::no_secrets();
    EXPECT_EQ(llm_provider_save(no_secrets, input("Y")).error(), error_of("INTERNAL", "keychain_failed"));
    CommandEnv no_store = env;
    no_store.store = nullptr;
    EXPECT_EQ(llm_provider_list(no_store).error(), error_of("INTERNAL", "store_unavailable"));
    // The key of input "Y" begins with "sk-", so this checks that the last failure logged did not
    // carry it.
    EXPECT_EQ(capture.records().back().message.find("sk-"), std::string::npos);
}

TEST_F(CommandsTest, TestCommandAnswersTheResultObjectAndLeavesEverythingAlone) {
    server.on("POST", "/v1/chat/completions", ScriptedResponse::json(401, R"({"error":{"message":"bad"}})"));
    auto local = input("L", std::nullopt);
    local.base_url = server.base_url();
    auto r = llm_provider_test(env, local);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["ok"], false);
    // The label for 401, then the status, then the service's own message "bad" taken from the
    // scripted body.
    EXPECT_EQ((*r)["error"], "鉴权失败，检查 API Key（HTTP 401）：bad");
    // Only the built-in is listed, so testing the input did not save it.
    EXPECT_EQ((*llm_provider_list(env))["providers"].size(), 1u);
    EXPECT_EQ(refreshes, 0);
    // Plain http is accepted for the local server above but not for a remote host. Validation
    // refuses it, so the answer is a command error instead of a result with "ok" false.
    local.base_url = "http://api.example.com";
    EXPECT_EQ(llm_provider_test(env, local).error(),
              error_of("INVALID_ARGUMENT", "base_url_http_local_only"));
}

TEST_F(CommandsTest, DeepSeekKeySaveTrimsStoresChecksAndBringsTheKeyIntoUse) {
    server.on("GET", "/models", ScriptedResponse::json(200, R"({"data":[]})"));
    ASSERT_TRUE(llm_provider_list(env).ok());
    auto r = deepseek_save_key(env, "  sk-1234567890  ");
    ASSERT_TRUE(r.ok());
    // The mask is made from the trimmed key: "sk-1234567890" keeps its prefix and its last four
    // characters.
    EXPECT_EQ(*r, (nlohmann::json{{"masked", "sk-****7890"}, {"verified", true}}));
    EXPECT_EQ(*dir.secrets().get("provider:deepseek"), "sk-1234567890");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-1234567890");
    // One save means one reload, made by refresh_credentials_if_active after the key is stored.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(*deepseek_key_status(env), (nlohmann::json{{"configured", true}, {"masked", "sk-****7890"}}));

    // A short key without the prefix is masked whole, since showing its end would give away most
    // of it.
    EXPECT_EQ((*deepseek_save_key(env, "1234567"))["masked"], "****");
}

TEST_F(CommandsTest, TheVendorsVerdictDecidesBetweenFailureSuccessAndUnverified) {
    ASSERT_TRUE(llm_provider_list(env).ok());
    base::log::ScopedCapture capture;
    server.on("GET", "/models", ScriptedResponse::json(401, "{}"));
    EXPECT_EQ(deepseek_save_key(env, "sk-refusedkey").error(),
              error_of("INVALID_ARGUMENT", "provider_key_invalid"));
    EXPECT_TRUE(capture.contains("DeepSeek Key 鉴权失败：Key 可能无效或已被吊销"));
    // The key is stored before the vendor is asked, so a refused one stays configured; the early
    // return also skips the reload.
    EXPECT_EQ((*deepseek_key_status(env))["configured"], true);
    EXPECT_EQ(refreshes, 0);

    server.on("GET", "/models", ScriptedResponse::json(402, "{}"));
    // A 402 answer still counts as a verified key.
    EXPECT_EQ((*deepseek_save_key(env, "sk-nobalance"))["verified"], true);

    // Nobody answers: the key is kept and used all the same.
    CommandEnv offline = env;
    // A free port has no listener, so the check fails to connect and ends neither Ok nor Invalid.
    offline.endpoints.deepseek = "http://127.0.0.1:" + std::to_string(testing::free_port());
    // The save answered with 402 has already reloaded once; the count starts again for the offline
    // one.
    refreshes = 0;
    auto saved = deepseek_save_key(offline, "sk-offline123");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ((*saved)["verified"], false);
    EXPECT_EQ(offline.services().active_id(), "deepseek");
    EXPECT_EQ(offline.services().credentials()->api_key, "sk-offline123");
    EXPECT_EQ(refreshes, 1);
}

TEST_F(CommandsTest, ABlankKeyIsRefusedBeforeAnythingIsStoredOrSent) {
    base::log::ScopedCapture capture;
    EXPECT_EQ(deepseek_save_key(env, "   ").error(), error_of("INVALID_ARGUMENT", "provider_key_invalid"));
    EXPECT_TRUE(capture.contains("保存 DeepSeek Key 失败：INVALID_KEY 凭据内容为空"));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(*deepseek_key_status(env), (nlohmann::json{{"configured", false}, {"masked", nullptr}}));
    CommandEnv no_secrets = env;
    no_secrets.secrets = test::no_secrets();
    // This key is not blank, so it gets past the first check and fails at the missing secret
    // store.
    EXPECT_EQ(deepseek_save_key(no_secrets, "sk-x").error(), error_of("INTERNAL", "keychain_failed"));
    EXPECT_EQ(deepseek_clear_key(no_secrets).error(), error_of("INTERNAL", "keychain_failed"));
}

TEST_F(CommandsTest, ClearingTheActiveBuiltInKeyLeavesNoActiveService) {
    server.on("GET", "/models", ScriptedResponse::json(200, "{}"));
    ASSERT_TRUE(llm_provider_list(env).ok());
    ASSERT_TRUE(deepseek_save_key(env, "sk-1234567890").ok());
    refreshes = 0;
    EXPECT_EQ(*deepseek_clear_key(env), (nlohmann::json{{"ok", true}}));
    // Listing runs the migration step again, and it does not bring the built-in back as the active
    // service.
    EXPECT_EQ((*llm_provider_list(env))["active_provider_id"], nullptr);
    EXPECT_EQ(env.services().credentials(), std::nullopt);
    EXPECT_EQ(refreshes, 1);
    // Clearing again, with nothing stored, is fine.
    EXPECT_TRUE(deepseek_clear_key(env).ok());
}

}  // namespace
}  // namespace tolm::ai_services
