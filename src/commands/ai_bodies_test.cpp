#include <gtest/gtest.h>

#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

CommandResult call(std::string_view name, const json& args = json::object()) {
    const auto* entry = built_registry()->find(name);
    EXPECT_NE(entry, nullptr) << name;
    EXPECT_TRUE(entry && entry->handler) << name;
    auto answer = entry->handler(args, Context{});
    if (answer)
        test::expect_reply_fits(name, *answer);
    return answer;
}

// Against a real tolm.db as the process's store (set once per test program; the first suite to set it wins).
TEST(AiBodies, RecordsKeyAndQuestionCommandsAreBound) {
    static testing::TempDir dir;
    if (!store::GLOBAL.get()) {
        auto opened = store::Store::open_file(dir.path());
        ASSERT_TRUE(opened);
        store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));
    }
    const auto list = call("llm_provider_list");
    ASSERT_TRUE(list) << list.error().dump();
    EXPECT_EQ(list->dump().find("not_built"), std::string::npos);
    EXPECT_NE(list->dump().find("deepseek"), std::string::npos) << list->dump();

    const auto missing = call("llm_provider_activate", json{{"providerId", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error()["code"], "NOT_FOUND");

    const auto status = call("deepseek_key_status");
    ASSERT_TRUE(status) << status.error().dump();

    const auto pending = call("list_pending_questions", json{{"sessionId", "s-none"}});
    ASSERT_TRUE(pending) << pending.error().dump();
    EXPECT_EQ(*pending, json({{"questions", json::array()}}));
    const auto reply =
        call("reply_user_question", json{{"sessionId", "s-none"}, {"questionId", "q1"}, {"answer", "x"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["details"]["reason"], "question_not_pending");

    const auto kickoff = call("ai_session_kickoff", json{{"lang", "en"}});
    ASSERT_TRUE(kickoff);
    EXPECT_TRUE((*kickoff)["text"].get<std::string>().starts_with("# First-run setup"));
    EXPECT_EQ(call("ai_cancel", json{{"requestId", "req_0_0"}}).value(), json({{"cancelled", false}}));
    const auto empty = call("ai_send_message", json{{"sessionId", "s1"}, {"text", "  "}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error()["details"]["reason"], "empty_text");

    // Every name of the two areas has a body.
    for (const auto& entry : built_registry()->entries()) {
        if (entry.owner == "ai_records" || (entry.owner == "ai_session" && entry.name != "chat_delete")) {
            EXPECT_TRUE(entry.handler) << entry.name;
        }
    }
}

}  // namespace
}  // namespace tolm::commands
