// The assistant's read-only file tools on the real conversation loop: the engine's own Read, Glob and Grep
// behind the path gate, against a scripted model service on loopback, reading the application's logs.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/query/query_test_support.hpp"
#include "src/ai_session/chat.hpp"
#include "src/ai_session/chat_test_support.hpp"
#include "src/ai_session/session_tools.hpp"
#include "testing/http_server.hpp"

namespace tolm::ai_session::chat {
namespace {

using nlohmann::json;
using ostrel::query::test::AnswerSpec;
using ostrel::query::test::anthropic_answer;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

class ReadOnlyFileToolsOnTheLoop : public test::ChatFixture {
  protected:
    // The program's session environment with the engine's file tools (not the fixture's recording Read).
    ChatEnv engine_env() {
        ChatEnv e = env_on(nullptr);
        auto base = e.session_env;
        e.session_env = [base] {
            auto s = base();
            s.file_tools = [] { return FileTools::from_engine(); };
            return s;
        };
        return e;
    }
};

// The tool_result block answering `id` in a request body, as JSON text.
std::string tool_result(const json& body, const std::string& id) {
    for (const auto& message : body["messages"]) {
        if (!message["content"].is_array())
            continue;
        for (const auto& block : message["content"])
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id)
                return block.dump();
    }
    return {};
}

TEST_F(ReadOnlyFileToolsOnTheLoop, TheAssistantGrepsGlobsAndReadsTheLogsAndNothingElse) {
    const auto logs = test::data_dir() / "logs";
    std::filesystem::create_directories(logs);
    const auto log = logs / "app.2026-03-01.log";
    std::ofstream(log) << "10:00:00.001 INFO start\n10:00:01.002 ERROR proxy failed: timeout 42\n";

    const std::vector<AnswerSpec> answers = {
        {"查一下日志。",
         {{"toolu_g",
           "Grep",
           {{"pattern", "timeout \\d+"}, {"path", logs.string()}, {"output_mode", "content"}}},
          {"toolu_l", "Glob", {{"pattern", "*.log"}, {"path", logs.string()}}},
          {"toolu_r", "Read", {{"file_path", log.string()}}},
          {"toolu_x", "Read", {{"file_path", "/etc/passwd"}}}},
         "tool_use"},
        {"日志里有一次超时。", {}, "end_turn"},
    };
    ScriptedHttpServer server;
    std::atomic<std::size_t> next{0};
    server.on("POST", "/v1/messages", [&](const RecordedRequest&) {
        const auto i = std::min(next++, answers.size() - 1);
        return ScriptedResponse::text(200, anthropic_answer(answers[i]), "text/event-stream");
    });
    state->set_credentials(ai_services::LlmCredentials{"p_claude", "anthropic", "sk-ant-test",
                                                       server.base_url(), "claude-test"});

    const auto sent = send_message_for_state(engine_env(), "s_files", std::string("日志里有什么错误？"),
                                             false, std::nullopt);
    ASSERT_TRUE(sent) << sent.error().dump();
    const auto end = rec.wait_end((*sent)["request_id"].get<std::string>());
    EXPECT_EQ(end["result"], "success") << end.dump();

    ASSERT_EQ(server.request_count(), 2u);
    const json second = json::parse(server.requests().at(1).body);
    const std::string grep = tool_result(second, "toolu_g");
    EXPECT_NE(grep.find(log.string() + ":2:10:00:01.002 ERROR proxy failed: timeout 42"), std::string::npos)
        << grep;
    EXPECT_NE(tool_result(second, "toolu_l").find(log.string()), std::string::npos);
    const std::string read = tool_result(second, "toolu_r");
    EXPECT_NE(read.find("1\\t10:00:00.001 INFO start\\n2\\t10:00:01.002 ERROR"), std::string::npos) << read;
    const std::string refused = tool_result(second, "toolu_x");
    EXPECT_NE(refused.find("path_not_allowed"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\"is_error\":true"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("root:"), std::string::npos);
}

}  // namespace
}  // namespace tolm::ai_session::chat
