// The chat path on the engine's conversation loop, against loopback model services: an OpenAI-compatible
// (DeepSeek) one and an Anthropic one, both streaming server-sent events.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/time.hpp"
#include "src/ai_services/commands.hpp"
#include "src/ai_session/chat.hpp"
#include "src/ai_session/chat_test_support.hpp"
#include "src/ai_session/recorder_test_support.hpp"
#include "src/app_commands/questions.hpp"
#include "src/secrets/store.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/store/layout.hpp"
#include "testing/http_server.hpp"
#include "testing/model_server.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session::chat {
namespace {

using nlohmann::json;
using testing::anthropic_body;
using testing::ModelServer;
using testing::openai_body;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedResponse;
using testing::stream;

// The first turn of every scenario: text, a layout fence (holding `layout`) cut over three deltas, a refused
// Read and a tool whose area is not built; then the closing text. Each test commits a layout of its own, so
// that the revision moves whatever ran before in this program, and call ids of its own (they key the audit
// rows of the one store).
std::vector<Reply> turn(const std::string& layout, const std::string& prefix) {
    return {
        {{"先看", "一下。\n```lay", "out\n" + layout + "\n```\n"},
         {{prefix + "1", "Read", json{{"file_path", "/etc/passwd"}}},
          {prefix + "2", "RouteGet", json::object()}},
         100,
         20},
        {{"好了。"}, {}, 120, 30},
    };
}

// The names with the tool calls' events (their starts, "running_tool" statuses and ends) folded into one
// "tools" entry, checked on the way: two calls, each start followed by its status, each end after its start.
std::vector<std::string> fold_tool_calls(const std::vector<std::pair<std::string, json>>& events,
                                         const std::string& prefix) {
    std::vector<std::string> names;
    std::vector<std::string> started;
    std::vector<std::string> ended;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [name, payload] = events[i];
        const bool tool_event = name == "tool-call-start" || name == "tool-call-end" ||
                                (name == "ai-status" && payload["phase"] == "running_tool");
        if (tool_event && (names.empty() || names.back() != "tools"))
            names.push_back("tools");
        if (name == "tool-call-start") {
            started.push_back(payload["tool_call_id"].get<std::string>());
            EXPECT_TRUE(i + 1 < events.size() && events[i + 1].second.value("phase", "") == "running_tool");
        } else if (name == "tool-call-end") {
            const auto id = payload["tool_call_id"].get<std::string>();
            EXPECT_NE(std::find(started.begin(), started.end(), id), started.end()) << id;
            ended.push_back(id);
        } else if (!tool_event) {
            names.push_back(name == "ai-status" ? "status:" + payload["phase"].get<std::string>() : name);
        }
    }
    EXPECT_EQ(started, (std::vector<std::string>{prefix + "1", prefix + "2"}));
    EXPECT_EQ(ended, (std::vector<std::string>{prefix + "1", prefix + "2"}));
    return names;
}

class RealLoop : public test::ChatFixture {
  protected:
    // The program's own session environment: the engine loop.
    ChatEnv env() { return env_on(nullptr); }

    std::string send(const std::string& session, const std::string& text) {
        const auto answer = send_message_for_state(env(), session, text, false, std::nullopt);
        EXPECT_TRUE(answer) << answer.error().dump();
        return answer ? (*answer)["request_id"].get<std::string>() : std::string();
    }

    // The whole first-turn scenario on the loop; returns the request's events as names.
    std::vector<std::string> run_turn(const std::string& session, const std::string& prefix, json& end) {
        int revision_before = 0;
        {
            auto guard = store::GLOBAL.get()->conn();
            if (auto saved = store::layout::get(*guard, test::kProfile).value())
                revision_before = static_cast<int>(saved->revision);
        }
        const auto request_id = send(session, "  帮我看看  ");
        end = rec.wait_end(request_id);
        EXPECT_FALSE(end.is_null());
        EXPECT_TRUE(rec.wait_event("layout-updated"));

        const auto events = rec.of(request_id);
        const auto names = fold_tool_calls(events, prefix);
        std::string chunks;
        for (const auto& [name, payload] : events) {
            if (name == "message-chunk")
                chunks += payload["chunk"].get<std::string>();
            if (name == "tool-call-end") {
                EXPECT_TRUE(payload.contains("display")) << payload.dump();
                if (payload["tool_call_id"] == prefix + "1") {
                    EXPECT_FALSE(payload["success"].get<bool>());
                    EXPECT_NE(payload["result"].get<std::string>().find("path_not_allowed"),
                              std::string::npos);
                }
            }
            if (name == "layout-updated") {
                EXPECT_EQ(payload["revision"], revision_before + 1);
            }
        }
        EXPECT_EQ(chunks.find("```"), std::string::npos) << chunks;
        EXPECT_EQ(chunks.find("blocks"), std::string::npos) << chunks;
        EXPECT_NE(chunks.find("先看一下。"), std::string::npos) << chunks;
        EXPECT_NE(chunks.find("好了。"), std::string::npos) << chunks;
        EXPECT_TRUE(reads->empty());  // the gate refused /etc/passwd before the file tool

        // The user's message (trimmed) and both assistant messages are stored, and one audit row per call.
        auto guard = store::GLOBAL.get()->conn();
        const auto messages = store::chat::messages(*guard, session).value();
        EXPECT_EQ(messages.size(), 3u);
        if (messages.size() == 3u) {
            EXPECT_EQ(messages[0].content, "帮我看看");
            EXPECT_EQ(messages[1].content, "先看一下。\n");  // stored as the layout left it
            EXPECT_EQ(messages[2].content, "好了。");
        }
        SQLite::Database db(store::GLOBAL.get()->path(), SQLite::OPEN_READONLY);
        SQLite::Statement q(
            db,
            "SELECT tool_name, is_error FROM tool_calls WHERE session_id = ? AND request_id = ? "
            "ORDER BY tool_name");
        q.bind(1, session);
        q.bind(2, request_id);
        std::vector<std::pair<std::string, int>> rows;
        while (q.executeStep())
            rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt());
        EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{{"Read", 1}, {"RouteGet", 1}}));
        return names;
    }
};

TEST_F(RealLoop, DeepSeekTurnStreamsInOrderWithThinkingSwitchedOffOnTheWire) {
    ModelServer server("/v1/chat/completions", openai_body);
    server.replies =
        turn(R"({"version": 1, "blocks": [{"type": "proxy_card"}, {"type": "empty_hint"}]})", "call_d");
    state->set_credentials(ai_services::LlmCredentials{"deepseek", "openai", "sk-ds-test",
                                                       server.http.base_url(), "deepseek-chat"});
    json end;
    // The provider route announces each request with a status line of its own.
    EXPECT_EQ(
        run_turn("s_real_ds", "call_d", end),
        (std::vector<std::string>{"status:thinking", "status:thinking", "message-chunk",
                                  "status:streaming_answer", "message-chunk", "status:streaming_answer",
                                  "status:streaming_answer", "tools", "status:thinking", "message-chunk",
                                  "status:streaming_answer", "ai-request-end", "layout-updated"}));
    EXPECT_EQ(end["result"], "success");
    EXPECT_EQ(end["usage"]["input_tokens"], 120);
    EXPECT_EQ(end["usage"]["output_tokens"], 30);
    EXPECT_EQ(end["final_text"].get<std::string>().find("layout"), std::string::npos);

    ASSERT_EQ(server.http.request_count(), 2u);
    const auto requests = server.http.requests();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-ds-test");
    for (std::size_t i = 0; i < 2; ++i) {
        const auto body = server.request(i);
        EXPECT_EQ(body["thinking"], json({{"type", "disabled"}})) << body.dump();
        EXPECT_EQ(body["model"], "deepseek-chat");
        EXPECT_EQ(body["stream"], true);
    }
}

TEST_F(RealLoop, AnthropicTurnStreamsInOrder) {
    ModelServer server("/v1/messages", anthropic_body);
    server.replies = turn(R"({"version": 1, "blocks": [{"type": "empty_hint"}]})", "toolu_a");
    state->set_credentials(ai_services::LlmCredentials{"p_claude", "anthropic", "sk-ant-test",
                                                       server.http.base_url(), "claude-test"});
    json end;
    EXPECT_EQ(run_turn("s_real_anth", "toolu_a", end),
              (std::vector<std::string>{"status:thinking", "message-chunk", "status:streaming_answer",
                                        "message-chunk", "status:streaming_answer", "status:streaming_answer",
                                        "tools", "message-chunk", "status:streaming_answer", "ai-request-end",
                                        "layout-updated"}));
    EXPECT_EQ(end["result"], "success");
    EXPECT_EQ(end["usage"]["output_tokens"], 30);

    ASSERT_EQ(server.http.request_count(), 2u);
    const auto requests = server.http.requests();
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-test");
    EXPECT_TRUE(requests[0].header("anthropic-version"));
    EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(RealLoop, TheModelsQuestionIsAnsweredThroughTheQuestionCommands) {
    ModelServer server("/v1/messages", anthropic_body);
    server.replies = {
        {{},
         {{"toolu_ask", "AskUserQuestion",
           json{{"question", "哪个节点慢？"}, {"options", {"东京", " ", "大阪"}}}}},
         10,
         2},
        {{"收到。"}, {}, 12, 3},
    };
    state->set_credentials(ai_services::LlmCredentials{"p_claude", "anthropic", "sk-ant-test",
                                                       server.http.base_url(), "claude-test"});
    const auto request = send("s_real_ask", "问我一个问题");

    // The engine's question waits in the pending-question registry until the reply command answers it.
    auto& registry = app_commands::questions::Registry::global();
    json pending;
    for (int i = 0; i < 1000 && pending.is_null(); ++i) {
        const auto listed = app_commands::questions::list_pending_questions(registry, "s_real_ask");
        ASSERT_TRUE(listed);
        if (!(*listed)["questions"].empty())
            pending = (*listed)["questions"][0];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pending.is_null());
    EXPECT_EQ(pending["question"], "哪个节点慢？");
    EXPECT_EQ(pending["options"], json({"东京", "大阪"}));
    ASSERT_TRUE(app_commands::questions::reply_user_question(
        registry, "s_real_ask", pending["question_id"].get<std::string>(), "东京"));
    EXPECT_EQ(rec.wait_end(request)["result"], "success");
    ASSERT_EQ(server.http.request_count(), 2u);
    EXPECT_NE(server.request(1).dump().find("The user answered: 东京"), std::string::npos)
        << server.request(1).dump();
}

TEST_F(RealLoop, BusyCancelAndNewCredentialsFromTheStores) {
    // The first request hangs until it is cancelled; later ones answer.
    ModelServer first("/v1/chat/completions", openai_body);
    first.replies = {{{"在。"}, {}, 10, 2}};
    std::atomic<int> seen{0};
    first.http.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        return seen++ == 0 ? ScriptedResponse::stall() : stream(openai_body(first.replies[0]));
    });
    state->set_credentials(ai_services::LlmCredentials{"deepseek", "openai", "sk-ds-test",
                                                       first.http.base_url(), "deepseek-chat"});

    const auto hanging = send("s_real_busy", "第一句");
    ASSERT_TRUE(first.http.wait_for_requests(1, std::chrono::seconds(60)));
    const auto busy =
        send_message_for_state(env(), "s_real_busy", std::string("第二句"), false, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error()["code"], "BUSY");
    EXPECT_EQ(busy.error()["details"]["active_request_id"], hanging);

    EXPECT_EQ(cancel(*state, hanging), json({{"cancelled", true}}));
    const auto cancelled = rec.wait_end(hanging);
    EXPECT_EQ(cancelled["result"], "cancelled");
    EXPECT_TRUE(cancelled["final_text"].is_null());
    EXPECT_EQ(cancel(*state, hanging), json({{"cancelled", false}}));

    // The slot is free: the next message runs, on the same engine session with its history.
    const auto next = send("s_real_busy", "第二句");
    EXPECT_EQ(rec.wait_end(next)["result"], "success");
    ASSERT_EQ(first.http.request_count(), 2u);
    const auto kept = first.request(1).dump();
    EXPECT_NE(kept.find("第一句"), std::string::npos);
    EXPECT_NE(kept.find("第二句"), std::string::npos);

    // A service saved and activated through the settings commands (key in secrets.enc, record in tolm.db)
    // replaces the credentials: the same chat session starts over on the new service with no history.
    testing::TempDir keys;
    auto secrets = secrets::SecretsStore::with_machine_id(keys.path() / "secrets.enc", "test-machine");
    ASSERT_TRUE(secrets);
    (void)secrets::install_store(std::move(*secrets));  // the first installed one stays
    ModelServer second("*", openai_body);
    second.replies = {{{"新的服务。"}, {}, 5, 3}};
    const auto commands = ai_services::CommandEnv::process([this] { state->refresh_credentials(); });
    ai_services::ProviderInput input;
    input.name = "Local";
    input.protocol = "openai";
    input.model = "local-model";
    input.base_url = second.http.base_url();
    input.api_key = "sk-second-key";
    const auto saved = ai_services::llm_provider_save(commands, input);
    ASSERT_TRUE(saved.ok()) << saved.error().dump();
    const auto generation = state->generation();
    ASSERT_TRUE(
        ai_services::llm_provider_activate(commands, (*saved)["provider_id"].get<std::string>()).ok());
    EXPECT_GT(state->generation(), generation);

    const auto fresh = send("s_real_busy", "第三句");
    EXPECT_EQ(rec.wait_end(fresh)["result"], "success");
    ASSERT_EQ(second.http.request_count(), 1u);
    const auto request = second.http.requests()[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-second-key");
    const auto body = json::parse(request.body);
    EXPECT_EQ(body["model"], "local-model");
    const auto sent = body["messages"].dump();
    EXPECT_NE(sent.find("第三句"), std::string::npos);
    EXPECT_EQ(sent.find("第一句"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("第二句"), std::string::npos) << sent;
    EXPECT_FALSE(body.contains("thinking"));
}

// A model OpenAI's provider refuses before it sends (it needs the Responses API) ends the turn with an error
// that says so and names the models the API type takes; a refusal the service itself gave stays the
// service's error.
TEST_F(RealLoop, AModelTheProviderRefusesEndsTheTurnSayingSoAndNothingIsSent) {
    struct Case {
        const char* model;
        const char* code;
        std::size_t sent;
    };
    int n = 0;
    for (const Case& c : {Case{"o3-mini", "UNSUPPORTED", 0}, Case{"gpt-4o-unserved", "UPSTREAM_ERROR", 1}}) {
        SCOPED_TRACE(c.model);
        ModelServer server(testing::VendorRules{testing::Vendor::openai, {{"o3-mini", 100000}}, {}});
        state->set_credentials(ai_services::LlmCredentials{"p_openai", "openai", "sk-openai-test",
                                                           server.http.base_url(), c.model});
        const auto end = rec.wait_end(send("s_real_refused_" + std::to_string(n++), "你好"));
        EXPECT_EQ(end["result"], "error");
        EXPECT_EQ(end["error"]["code"], c.code) << end.dump();
        EXPECT_EQ(server.http.request_count(), c.sent);
        if (c.sent == 0)
            EXPECT_EQ(end["error"]["details"], (json{{"model", c.model},
                                                     {"reason", "model_unsupported"},
                                                     {"supported_models", {"gpt-4o", "gpt-4o-mini"}}}));
        else
            EXPECT_TRUE(end["error"]["details"].is_null()) << end.dump();
    }
}

// A reply whose reasoning used up the output limit before any text: nothing of it is shown, and the history
// keeps an empty reply marked cut, which the window tells after a reload.
TEST_F(RealLoop, AReplyCutBeforeAnyTextIsStoredAsACutReply) {
    testing::ScriptedHttpServer server;
    const auto frame = [](const json& data) { return "data: " + data.dump() + "\n\n"; };
    const json start{{"id", "c1"},
                     {"choices", json::array({{{"index", 0},
                                               {"delta", {{"role", "assistant"}, {"content", ""}}},
                                               {"finish_reason", nullptr}}})}};
    const json end{
        {"id", "c1"},
        {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "length"}}})},
        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 32000}}}};
    server.on("POST", "*", stream(frame(start) + frame(end) + "data: [DONE]\n\n"));
    state->set_credentials(
        ai_services::LlmCredentials{"p_cut", "openai", "sk-cut-test", server.base_url(), "cut-model"});
    const auto end_event = rec.wait_end(send("s_real_cut", "你好"));
    EXPECT_EQ(end_event["error"]["details"]["reason"], "output_truncated") << end_event.dump();
    EXPECT_TRUE(end_event["unsaved"].is_null());
    const auto history = store::chat::chat_history_reply(store::GLOBAL.get().get(), "s_real_cut").value();
    ASSERT_EQ(history["messages"].size(), 2u) << history.dump();
    EXPECT_EQ(history["messages"][1]["role"], "assistant");
    EXPECT_EQ(history["messages"][1]["content"], "");
    EXPECT_EQ(history["messages"][1]["cut"], true);
}

// A service that refuses every request for now, rate-limited or overloaded, on either protocol: the turn
// spends one budget of retries on it (the first request and five more, each said as retrying), waits what
// the service asks, and then says the service is busy.
TEST_F(RealLoop, AServiceThatStaysBusyCostsOneRetryBudgetAndIsSaidAsBusy) {
    struct Case {
        const char* protocol;
        int status;
        const char* body;
    };
    int n = 0;
    for (const Case& c : {
             Case{"anthropic", 529,
                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
             Case{"anthropic", 429,
                  R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
             Case{"openai", 529, R"({"error":{"message":"The server is overloaded","type":"overloaded"}})"},
             Case{"openai", 429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"},
         }) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.status));
        testing::ScriptedHttpServer server;
        auto refusal = ScriptedResponse::json(c.status, c.body);
        refusal.headers = {{"Retry-After", "0"}};
        server.on("POST", "*", refusal);
        state->set_credentials(ai_services::LlmCredentials{"p_busy", c.protocol, "sk-busy-test",
                                                           server.base_url(), "busy-model"});
        const auto request_id = send("s_real_busy_" + std::to_string(n++), "你好");
        const auto end = rec.wait_end(request_id);
        EXPECT_EQ(end["result"], "error");
        EXPECT_EQ(end["error"]["code"], "UPSTREAM_ERROR") << end.dump();
        EXPECT_EQ(end["error"]["details"], (json{{"reason", "service_busy"}})) << end.dump();
        EXPECT_EQ(server.request_count(), 6u);
        std::size_t retrying = 0;
        for (const auto& [name, payload] : rec.of(request_id))
            retrying += name == "ai-status" && payload.value("phase", "") == "retrying";
        EXPECT_EQ(retrying, 5u);
    }
}

}  // namespace
}  // namespace tolm::ai_session::chat
