// The vendors' streams as their documentation shows them, through the real decoders, the engine's loop and
// the session bridge, against loopback servers that record the requests: a stream that fails part-way and
// is retried leaves one copy of the answer in what the window is shown, in the request's end and in
// tolm.db; a thinking block started without its signature goes back signed in front of its tool call; and
// Moonshot's usage, inside the choice, is the turn's usage.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "src/ai_session/chat.hpp"
#include "src/ai_session/chat_test_support.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "testing/http_server.hpp"

namespace tolm::ai_session::chat {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

constexpr const char* kAnswer = "The answer is 42.";

// Server-sent events: data-only lines (Chat Completions) or named events (Messages), each closed by a blank
// line, cut into small reads so that the frames straddle them.
std::string data_lines(const std::vector<std::string>& payloads) {
    std::string body;
    for (const auto& p : payloads)
        body += "data: " + p + "\n\n";
    return body;
}
std::string named(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}
ScriptedResponse sse(const std::string& body) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 37; at < body.size(); at += 37)
        cuts.push_back(at);
    return ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0));
}

// A Chat Completions chunk as OpenAI writes it, with the vendor's own extra members.
std::string chunk(const std::string& model, const json& delta, const json& finish = nullptr,
                  const json& extra = json::object()) {
    json c{
        {"id", "chatcmpl-7"},
        {"object", "chat.completion.chunk"},
        {"created", 1'765'000'000},
        {"model", model},
        {"choices",
         json::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
    c.update(extra);
    return c.dump();
}

std::string messages_start(int input_tokens) {
    return named("message_start", json{{"type", "message_start"},
                                       {"message",
                                        {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"},
                                         {"type", "message"},
                                         {"role", "assistant"},
                                         {"content", json::array()},
                                         {"model", "claude-sonnet-4-5"},
                                         {"stop_reason", nullptr},
                                         {"stop_sequence", nullptr},
                                         {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}}
                                      .dump());
}
std::string messages_text_block(int index, const std::vector<std::string>& pieces) {
    std::string body = named("content_block_start", json{{"type", "content_block_start"},
                                                         {"index", index},
                                                         {"content_block", {{"type", "text"}, {"text", ""}}}}
                                                        .dump());
    for (const auto& piece : pieces)
        body += named("content_block_delta", json{{"type", "content_block_delta"},
                                                  {"index", index},
                                                  {"delta", {{"type", "text_delta"}, {"text", piece}}}}
                                                 .dump());
    return body;
}
std::string messages_end(const std::string& stop_reason, int output_tokens) {
    return named("message_delta", json{{"type", "message_delta"},
                                       {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", output_tokens}}}}
                                      .dump()) +
           named("message_stop", R"({"type": "message_stop"})");
}

// One vendor: the service the user set up, where its server answers, a first answer that fails after
// "The answer" (and, for DeepSeek, some reasoning) and a second that answers whole.
struct Vendor {
    std::string name;
    std::string protocol;
    std::string model;
    std::string path;
    std::string base_suffix;  // after the server's address in the service's base URL
    std::string failed;
    std::string whole;
    std::string discarded_thinking;
    std::uint64_t input_tokens;
};

std::vector<Vendor> vendors() {
    std::vector<Vendor> out;
    // OpenAI: an error object in the stream, then the connection closes.
    out.push_back(
        {"OpenAI", "openai", "gpt-4o-mini", "/v1/chat/completions", "",
         data_lines(
             {chunk("gpt-4o-mini", {{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr,
                    {{"system_fingerprint", "fp_44709d6fcb"}}),
              chunk("gpt-4o-mini", {{"content", "The "}}), chunk("gpt-4o-mini", {{"content", "answer"}}),
              R"({"error":{"message":"The server had an error while processing your request. Sorry about that!",)"
              R"("type":"server_error","param":null,"code":null}})"}),
         data_lines({chunk("gpt-4o-mini", {{"role", "assistant"}, {"content", ""}}),
                     chunk("gpt-4o-mini", {{"content", "The answer"}}),
                     chunk("gpt-4o-mini", {{"content", " is 42."}}),
                     chunk("gpt-4o-mini", json::object(), "stop"),
                     json{{"id", "chatcmpl-7"},
                          {"object", "chat.completion.chunk"},
                          {"model", "gpt-4o-mini"},
                          {"choices", json::array()},
                          {"usage", {{"prompt_tokens", 41}, {"completion_tokens", 7}, {"total_tokens", 48}}}}
                         .dump(),
                     "[DONE]"}),
         "", 41});
    // Anthropic: an overloaded error event in the middle of the answer.
    out.push_back(
        {"Anthropic", "anthropic", "claude-sonnet-4-5", "/v1/messages", "",
         messages_start(52) + named("ping", R"({"type": "ping"})") +
             messages_text_block(0, {"The ", "answer"}) +
             named("error",
                   R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"),
         messages_start(52) + messages_text_block(0, {"The answer", " is 42."}) +
             named("content_block_stop", R"({"type": "content_block_stop", "index": 0})") +
             messages_end("end_turn", 9),
         "", 52});
    // DeepSeek: reasoning, then the answer, cut before its end; keep-alive comments between the chunks.
    const json ds_extra{{"system_fingerprint", "fp_3a5770e1b4_prod0225"}};
    out.push_back(
        {"DeepSeek", "openai", "deepseek-chat", "/v1/chat/completions", "",
         data_lines(
             {chunk("deepseek-chat", {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", ""}},
                    nullptr, ds_extra),
              chunk("deepseek-chat", {{"content", nullptr}, {"reasoning_content", "Look it up."}}, nullptr,
                    ds_extra)}) +
             ": keep-alive\n\n" +
             data_lines({chunk("deepseek-chat", {{"content", "The "}, {"reasoning_content", nullptr}},
                               nullptr, ds_extra),
                         chunk("deepseek-chat", {{"content", "answer"}, {"reasoning_content", nullptr}},
                               nullptr, ds_extra)}),
         data_lines({chunk("deepseek-chat", {{"role", "assistant"}, {"content", ""}}, nullptr, ds_extra),
                     chunk("deepseek-chat", {{"content", kAnswer}}, nullptr, ds_extra),
                     chunk("deepseek-chat", {{"content", ""}}, "stop",
                           {{"system_fingerprint", "fp_3a5770e1b4_prod0225"},
                            {"usage",
                             {{"prompt_tokens", 63},
                              {"completion_tokens", 8},
                              {"total_tokens", 71},
                              {"prompt_tokens_details", {{"cached_tokens", 0}}},
                              {"prompt_cache_hit_tokens", 0},
                              {"prompt_cache_miss_tokens", 63}}}}),
                     "[DONE]"}),
         "Look it up.", 63});
    // Ollama's OpenAI-compatible endpoint: the stream stops short of its finish reason.
    const json ollama_extra{{"system_fingerprint", "fp_ollama"}};
    out.push_back(
        {"Ollama", "openai", "llama3.2", "/v1/chat/completions", "/v1",
         data_lines(
             {chunk("llama3.2", {{"role", "assistant"}, {"content", "The "}}, nullptr, ollama_extra),
              chunk("llama3.2", {{"role", "assistant"}, {"content", "answer"}}, nullptr, ollama_extra)}),
         data_lines(
             {chunk("llama3.2", {{"role", "assistant"}, {"content", "The answer"}}, nullptr, ollama_extra),
              chunk("llama3.2", {{"role", "assistant"}, {"content", " is 42."}}, nullptr, ollama_extra),
              chunk("llama3.2", {{"role", "assistant"}, {"content", ""}}, "stop", ollama_extra),
              json{{"id", "chatcmpl-7"},
                   {"object", "chat.completion.chunk"},
                   {"model", "llama3.2"},
                   {"system_fingerprint", "fp_ollama"},
                   {"choices", json::array()},
                   {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 7}, {"total_tokens", 37}}}}
                  .dump(),
              "[DONE]"}),
         "", 30});
    // Moonshot: cut short; the whole answer's last chunk carries the usage inside its choice.
    out.push_back({"Moonshot", "openai", "kimi-k2-0905-preview", "/v1/chat/completions", "/v1",
                   data_lines({chunk("kimi-k2-0905-preview", {{"role", "assistant"}, {"content", ""}}),
                               chunk("kimi-k2-0905-preview", {{"content", "The answer"}})}),
                   data_lines({chunk("kimi-k2-0905-preview", {{"role", "assistant"}, {"content", ""}}),
                               chunk("kimi-k2-0905-preview", {{"content", kAnswer}}),
                               json{{"id", "chatcmpl-7"},
                                    {"object", "chat.completion.chunk"},
                                    {"created", 1'765'000'000},
                                    {"model", "kimi-k2-0905-preview"},
                                    {"choices", json::array({{{"index", 0},
                                                              {"delta", json::object()},
                                                              {"finish_reason", "stop"},
                                                              {"usage",
                                                               {{"prompt_tokens", 19},
                                                                {"completion_tokens", 13},
                                                                {"total_tokens", 32},
                                                                {"cached_tokens", 0}}}}})}}
                                   .dump(),
                               "[DONE]"}),
                   "", 19});
    return out;
}

class VendorStreams : public test::ChatFixture {
  protected:
    std::string send(const std::string& session, const std::string& text) {
        const auto answer = send_message_for_state(env_on(nullptr), session, text, false, std::nullopt);
        EXPECT_TRUE(answer) << answer.error().dump();
        return answer ? (*answer)["request_id"].get<std::string>() : std::string();
    }
    void use(const Vendor& v, const ScriptedHttpServer& server) {
        state->set_credentials(ai_services::LlmCredentials{"p_" + v.name, v.protocol, "sk-vendor-test",
                                                           server.base_url() + v.base_suffix, v.model});
    }
};

TEST_F(VendorStreams, AStreamThatFailsPartWayAndIsRetriedLeavesOneCopyOfTheAnswer) {
    for (const auto& v : vendors()) {
        SCOPED_TRACE(v.name);
        ScriptedHttpServer server;
        std::atomic<int> served{0};
        server.on("POST", v.path,
                  [&](const RecordedRequest&) { return sse(served++ == 0 ? v.failed : v.whole); });
        use(v, server);
        const std::string session = "s_retry_" + v.name;
        const auto request = send(session, "What is the answer?");
        const json end = rec.wait_end(request);
        ASSERT_EQ(end["result"], "success") << end.dump();
        EXPECT_EQ(server.request_count(), 2u);

        // The window, as it applies the events: chunks appended, a retry's "discarded" taken off the end.
        std::string text;
        std::string thinking;
        int retries = 0;
        for (const auto& [name, payload] : rec.of(request)) {
            if (name == "message-chunk")
                text += payload["chunk"].get<std::string>();
            if (name == "thinking-chunk")
                thinking += payload["chunk"].get<std::string>();
            if (name != "ai-status" || payload["phase"] != "retrying")
                continue;
            ++retries;
            EXPECT_EQ(payload["params"]["attempt"], 1);
            ASSERT_TRUE(payload.contains("discarded")) << payload.dump();
            const auto gone = payload["discarded"]["text"].get<std::string>();
            const auto gone_thinking = payload["discarded"]["thinking"].get<std::string>();
            EXPECT_EQ(gone, "The answer");
            EXPECT_EQ(gone_thinking, v.discarded_thinking);
            ASSERT_TRUE(text.ends_with(gone)) << text;
            ASSERT_TRUE(thinking.ends_with(gone_thinking)) << thinking;
            text.resize(text.size() - gone.size());
            thinking.resize(thinking.size() - gone_thinking.size());
        }
        EXPECT_EQ(retries, 1);
        EXPECT_EQ(text, kAnswer);
        EXPECT_EQ(thinking, "");
        EXPECT_EQ(end["final_text"], kAnswer);
        EXPECT_EQ(end["usage"]["input_tokens"], v.input_tokens);

        // tolm.db holds the question and one answer.
        auto guard = store::GLOBAL.get()->conn();
        const auto messages = store::chat::messages(*guard, session).value();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].role, "assistant");
        EXPECT_EQ(messages[1].content, kAnswer);
    }
}

// Extended thinking with a tool call, as the Messages API streams it: the thinking block starts with an
// empty text and no signature, which follows as signature_delta. The vendor refuses a history whose tool
// call lost the signed thinking block in front of it while thinking is on.
TEST_F(VendorStreams, AThinkingBlockStartedWithoutItsSignatureGoesBackSignedBeforeItsToolCall) {
    const std::string signature =
        "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds1/9CmB7YMo5Kkbgk/7q0vmJCoBR4/AP2zS4";
    const std::string thinking_turn =
        messages_start(472) +
        named(
            "content_block_start",
            R"({"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}})") +
        named("content_block_delta", json{{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "thinking_delta"}, {"thinking", "The route "}}}}
                                         .dump()) +
        named("content_block_delta",
              json{{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "thinking_delta"}, {"thinking", "decides this."}}}}
                  .dump()) +
        named("content_block_delta", json{{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "signature_delta"}, {"signature", signature}}}}
                                         .dump()) +
        named("content_block_stop", R"({"type": "content_block_stop", "index": 0})") +
        named("content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
              R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"RouteGet","input":{}}})") +
        named(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})") +
        named("content_block_stop", R"({"type":"content_block_stop","index":1})") +
        messages_end("tool_use", 89);
    const std::string answer = messages_start(600) + messages_text_block(0, {"Routing is set."}) +
                               named("content_block_stop", R"({"type": "content_block_stop", "index": 0})") +
                               messages_end("end_turn", 12);
    ScriptedHttpServer server;
    std::atomic<int> served{0};
    server.on("POST", "/v1/messages", [&](const RecordedRequest& request) {
        if (served++ == 0)
            return sse(thinking_turn);
        const json body = json::parse(request.body);
        const json& last_assistant = body["messages"][body["messages"].size() - 2];
        if (body.contains("thinking") && last_assistant["content"][0]["type"] != "thinking")
            return ScriptedResponse::json(
                400,
                R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0.)"
                R"(type: Expected `thinking` or `redacted_thinking`, but found `tool_use`."}})");
        return sse(answer);
    });
    state->set_credentials(ai_services::LlmCredentials{"p_claude", "anthropic", "sk-ant-test",
                                                       server.base_url(), "claude-sonnet-4-5"});
    const auto request = send("s_thinking_tool", "Check the routing");
    const json end = rec.wait_end(request);
    EXPECT_EQ(end["result"], "success") << end.dump();
    EXPECT_EQ(end["final_text"], "Routing is set.");

    ASSERT_EQ(server.request_count(), 2u);
    const json second = json::parse(server.requests()[1].body);
    const json& messages = second["messages"];
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(
        messages[1]["content"],
        json::parse(
            R"([{"type":"thinking","thinking":"The route decides this.","signature":")" + signature +
            R"("},{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"RouteGet","input":{}}])"))
        << messages.dump();
    EXPECT_EQ(messages[2]["content"][0]["type"], "tool_result");
    // The window was shown the thinking as it came.
    std::string thinking;
    for (const auto& [name, payload] : rec.of(request))
        if (name == "thinking-chunk")
            thinking += payload["chunk"].get<std::string>();
    EXPECT_EQ(thinking, "The route decides this.");
}

}  // namespace
}  // namespace tolm::ai_session::chat
