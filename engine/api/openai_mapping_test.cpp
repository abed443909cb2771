/*
 * Pins down the Chat Completions mapping in both directions without any network. The outbound
 * tests compare converted messages and tools with literal JSON, and compare the incrementally
 * written body with a plain dump of the whole one. The inbound tests feed parsed JSON to the
 * response and usage readers, mostly with missing, mistyped or out-of-range members, to fix the
 * fallbacks callers may rely on.
 */
#include "engine/api/openai_mapping.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using json = nlohmann::json;

// Leaves media_type unset, so a data image built here exercises the image/png default. The type
// stays "base64" even when a URL is given, and the mapping doesn't read it.
ContentBlock image(std::optional<std::string> url, std::optional<std::string> data) {
    core::ImageSource s;
    s.type = "base64";
    s.url = std::move(url);
    s.data = std::move(data);
    return ContentBlock(ContentBlock::Image{s});
}
// Sets the last field to true. The expected "tool" messages have no member for it, so these cases
// also show that the flag doesn't reach the output.
ContentBlock failed_tool_result(std::string id, core::ToolResultContent content) {
    return ContentBlock(ContentBlock::ToolResult{std::move(id), std::move(content), true});
}

// One conversation covers the splitting, joining and dropping rules together: six engine messages
// and a system prompt become nine Chat Completions messages.
TEST(ToOpenAiMessages, UserAssistantAndToolShapes) {
    // The image between the two texts has to vanish from the tool result and leave one newline,
    // giving "x\ny".
    std::vector<ContentBlock> result_blocks{ContentBlock::text("x"), image(std::nullopt, "Z"),
                                            ContentBlock::text("y")};
    // The second message puts a tool result between parts, so it becomes three messages. The third
    // holds only a document block and has no counterpart in `expected`. The last image has both a
    // URL and data, and the URL has to win.
    std::vector<Message> messages{
        Message::user("hi"),
        Message{core::Role::User,
                std::vector<ContentBlock>{ContentBlock::text("look"), image(std::nullopt, "D"),
                                          failed_tool_result("t1", std::string("ok")),
                                          ContentBlock::text("next")},
                {},
                {},
                {}},
        Message{
            core::Role::User, std::vector<ContentBlock>{ContentBlock(ContentBlock::Document{})}, {}, {}, {}},
        Message::assistant(
            {ContentBlock(ContentBlock::Thinking{"hmm", "sig"}), ContentBlock::text("a"),
             ContentBlock::text("b"),
             ContentBlock(ContentBlock::ToolUse{"u1", "Read", json{{"path", "a"}}, std::nullopt}),
             failed_tool_result("t2", result_blocks)}),
        Message::assistant({ContentBlock(ContentBlock::ToolUse{"u2", "Ls", json::object(), std::nullopt})}),
        Message{core::Role::User, std::vector<ContentBlock>{image("https://x/i.png", "D")}, {}, {}, {}},
    };
    // Two blocks rather than a plain string, so that the newline join is tested: the system
    // content has to be "a\nb".
    std::vector<SystemBlock> system{{"text", "a", {}}, {"text", "b", {}}};
    auto out = to_openai_messages(messages, SystemPrompt(system));
    // The first assistant message shows thinking dropped, "a" and "b" joined directly, and its
    // tool result following as a separate message. The second has no text block, so its content is
    // null rather than "".
    std::vector<json> expected{
        json{{"role", "system"}, {"content", "a\nb"}},
        json{{"role", "user"}, {"content", "hi"}},
        json{{"role", "user"},
             {"content", json::array({json{{"type", "text"}, {"text", "look"}},
                                      json{{"type", "image_url"},
                                           {"image_url", {{"url", "data:image/png;base64,D"}}}}})}},
        json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "ok"}},
        json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", "next"}}})}},
        json{{"role", "assistant"},
             {"content", "ab"},
             {"tool_calls",
              json::array({json{{"id", "u1"},
                                {"type", "function"},
                                {"function", {{"name", "Read"}, {"arguments", "{\"path\":\"a\"}"}}}}})}},
        json{{"role", "tool"}, {"tool_call_id", "t2"}, {"content", "x\ny"}},
        json{{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls", json::array({json{{"id", "u2"},
                                              {"type", "function"},
                                              {"function", {{"name", "Ls"}, {"arguments", "{}"}}}}})}},
        json{{"role", "user"},
             {"content",
              json::array({json{{"type", "image_url"}, {"image_url", {{"url", "https://x/i.png"}}}}})}},
    };
    EXPECT_EQ(out, expected);
    // Equality on JSON objects ignores the order in which members were given, so the order is
    // checked on the text. Entry 5 is the first assistant message; offset 1 means "content" comes
    // straight after the opening brace, although the code names "role" first.
    EXPECT_EQ(out[5].dump().find("\"content\""), 1u);  // members stay sorted by key
}

// A body written one message at a time is the text the whole body's dump gives, whatever keys sort around
// "messages" and whatever the texts hold (invalid UTF-8 replaced alike); a body whose options set
// "messages" keeps them.
TEST(DumpChatBody, SameTextAsTheWholeBody) {
    // Mixes what could make the two writers differ: non-ASCII text, quotes and backslashes that
    // need escaping, arguments that are JSON inside a string, a byte that is invalid in UTF-8, and
    // an empty assistant text.
    const std::vector<Message> history{
        Message::user("你好 \"quoted\" \\ back"),
        Message::assistant(
            {ContentBlock::text("call"),
             ContentBlock(ContentBlock::ToolUse{"u1", "Read", json{{"path", "a/ü"}}, std::nullopt})}),
        Message{core::Role::User,
                std::vector<ContentBlock>{failed_tool_result("u1", std::string("bad \xff byte")),
                                          ContentBlock::text("next")},
                {},
                {},
                {}},
        Message::assistant({ContentBlock::text("")}),
    };
    const SystemPrompt system = std::string("be brief");
    struct Case {
        const char* name;
        json head;
        std::vector<Message> messages;
        std::optional<SystemPrompt> system;
    };
    // Each head moves the insertion point. "max_tokens" sorts before "messages" and "model" after
    // it; "messagea" sorts just before, so the array goes last; "messages_extra" shares the whole
    // prefix but sorts after. The last case expects an empty array, not a missing key.
    const std::vector<Case> cases{
        {"keys on both sides",
         json{{"model", "m"}, {"max_tokens", 5}, {"stream", true}, {"tools", json::array()}}, history,
         system},
        {"keys after only", json{{"model", "m"}, {"stream_options", {{"include_usage", true}}}}, history,
         std::nullopt},
        {"keys before only", json{{"a", 1}, {"messagea", "x"}}, history, system},
        {"a key that only starts alike", json{{"messages_extra", 1}, {"z", nullptr}}, history, std::nullopt},
        {"nothing else", json::object(), history, system},
        {"no messages at all", json{{"model", "m"}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        json whole = c.head;
        // The reference text: the array is put into a copy of the head and the whole value is
        // dumped with the same replacement of invalid UTF-8.
        whole["messages"] = to_openai_messages(c.messages, c.system);
        const auto written = dump_chat_body(c.head, [&](const OpenAiMessageSink& sink) {
            for_each_openai_message(c.messages, c.system, sink);
        });
        EXPECT_EQ(written, whole.dump(-1, ' ', false, json::error_handler_t::replace)) << c.name;
        // Matching text alone wouldn't show that it is readable JSON, so the result is parsed as
        // well.
        EXPECT_NO_THROW((void)json::parse(written)) << c.name;
    }

    const json own{{"messages", json::array({{{"role", "user"}, {"content", "set by an option"}}})},
                   {"model", "m"}};
    bool asked = false;
    // `asked` shows that the writer callback isn't even called when the body brings its own
    // messages.
    EXPECT_EQ(dump_chat_body(own, [&](const OpenAiMessageSink&) { asked = true; }), own.dump());
    EXPECT_FALSE(asked);
}

TEST(ParseNonStreamingResponse, ReadsAnswerAndFallsBack) {
    // The answer has no id. Its three tool calls cover arguments that parse, arguments that don't,
    // and arguments given as an object instead of a string, in a call that also lacks an id and a
    // name.
    json answer = json::parse(R"({"model":"m","choices":[{"finish_reason":"STOP","message":{"content":"hi",
        "tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"k\":1}"}},
                      {"id":"b","function":{"name":"g","arguments":"not json"}},
                      {"function":{"arguments":{"k":1}}}]}}],
        "usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":30}}})");
    auto r = parse_non_streaming_response(answer, ProviderId{"openai"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "unknown");
    EXPECT_EQ(r->model, "m");
    // The upper-case reason isn't matched to "stop" and is kept as it came.
    EXPECT_EQ(r->stop_reason, StopReason::make_other("STOP"));
    // Of 100 prompt tokens 30 were cached, so 70 are left as input; the third figure, cache
    // creation, is 0.
    EXPECT_EQ(r->usage, (UsageInfo{70, 5, 0, 30}));
    ASSERT_EQ(r->content.size(), 4u);
    EXPECT_EQ(r->content[0], ContentBlock::text("hi"));
    EXPECT_EQ(r->content[1], ContentBlock(ContentBlock::ToolUse{"a", "f", json{{"k", 1}}, std::nullopt}));
    EXPECT_EQ(r->content[2], ContentBlock(ContentBlock::ToolUse{"b", "g", json::object(), std::nullopt}));
    // The object {"k":1} isn't read as arguments, so the input falls back to {}, and the missing
    // id and name stay empty.
    EXPECT_EQ(r->content[3], ContentBlock(ContentBlock::ToolUse{"", "", json::object(), std::nullopt}));

    // An empty array and a choice without a message are the two failures, and each error names the
    // provider that was passed in.
    auto no_choices = parse_non_streaming_response(json{{"choices", json::array()}}, ProviderId{"openai"});
    ASSERT_FALSE(no_choices);
    EXPECT_EQ(no_choices.error().display(), "[openai] Error: No choices in response");
    auto no_message = parse_non_streaming_response(json::parse(R"({"choices":[{}]})"), ProviderId{"x"});
    ASSERT_FALSE(no_message);
    EXPECT_EQ(no_message.error().display(), "[x] Error: No message in choice");
}

TEST(ToOpenAiTools, EntriesKeepEmptyDescription) {
    json schema{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}};
    // The expected entry holds the schema as given, so an id with no dialect of its own has to
    // leave it untouched. The empty description has to be written, not omitted.
    auto tools = to_openai_tools("no-such-provider", {ToolDefinition{"Read", "", schema}});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0],
              json({{"type", "function"},
                    {"function", {{"name", "Read"}, {"description", ""}, {"parameters", schema}}}}));
}

TEST(ParseUsage, CountsAndCaps) {
    struct Case {
        const char* usage;
        UsageInfo expected;
    };
    // The first text parses to a JSON null, which is a different input from the null pointer
    // tested below. In the second, 150 cached tokens are capped at the 100 prompt tokens, leaving
    // 0 input. In the third, a negative and a fractional count both read as 0.
    std::vector<Case> cases{
        {R"(null)", {}},
        {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":150}})",
         {0, 5, 0, 100}},
        {R"({"prompt_tokens":-3,"completion_tokens":2.5})", {}},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.usage);
        EXPECT_EQ(parse_usage(&value), c.expected) << c.usage;
    }
    EXPECT_EQ(parse_usage(nullptr), UsageInfo{});
    EXPECT_EQ(map_finish_reason("length"), StopReason::max_tokens());
    EXPECT_EQ(map_finish_reason("function_call"), StopReason::tool_use());
    EXPECT_EQ(map_finish_reason("content_filter"), StopReason::content_filtered());
    EXPECT_EQ(map_finish_reason(""), StopReason::make_other(""));
}

}  // namespace
}  // namespace ostrel::api
