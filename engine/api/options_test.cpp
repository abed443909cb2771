/*
 * Checks how caller options change a vendor request body and which messages survive cleaning for
 * Anthropic-format endpoints. Each merge works on its body in place, so a second call in the same
 * test starts from what the first one left. The last test sends one mixed history through the
 * cleaner and compares the remaining messages and their tool ids.
 */
#include "engine/api/options.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using nlohmann::json;
using CB = ContentBlock;

TEST(MergeTest, DeepMergeReplacesArraysAndScalars) {
    json target = {{"a", {{"x", 1}, {"y", {1}}}}};
    // Inside "a", x is kept because the source does not name it, while the array y becomes [2]
    // rather than [1, 2].
    merge_maps(target, {{"a", {{"y", {2}}, {"z", 3}}}, {"b", true}});
    EXPECT_EQ(target, (json{{"a", {{"x", 1}, {"y", {2}}, {"z", 3}}}, {"b", true}}));
}

TEST(MergeTest, GoogleOptions) {
    json body = {{"contents", json::array()}, {"generationConfig", {{"maxOutputTokens", 10}}}};
    merge_google_options(body, {{"temperature", 0.2}, {"safetySettings", {1}}});
    EXPECT_EQ(body["generationConfig"], (json{{"maxOutputTokens", 10}, {"temperature", 0.2}}));
    EXPECT_EQ(body["safetySettings"], json({1}));

    // A whole "generationConfig" option wins over settings placed in the same call.
    merge_google_options(body, {{"topK", 3}, {"generationConfig", {{"seed", 1}}}});
    // "generationConfig" sorts before "topK", yet topK is gone: the whole object has to be applied
    // after the single settings, whatever the key order.
    EXPECT_EQ(body["generationConfig"], (json{{"seed", 1}}));

    json untouched = {{"a", 1}};
    merge_google_options(untouched, json::array());
    EXPECT_EQ(untouched, (json{{"a", 1}}));
}

TEST(MergeTest, BedrockOptions) {
    json body = {{"inferenceConfig", {{"maxTokens", 5}}}, {"system", {{{"text", "s"}}}}};
    merge_bedrock_options(body, {{"inferenceConfig", {{"topP", 0.5}}}, {"system", "plain"}});
    EXPECT_EQ(body["inferenceConfig"], (json{{"maxTokens", 5}, {"topP", 0.5}}));
    EXPECT_EQ(body["system"], "plain");
}

TEST(MergeTest, OpenAiCompatibleOptions) {
    json body = {{"model", "m"}};
    merge_openai_compatible_options(body,
                                    {{"reasoningEffort", "low"}, {"textVerbosity", "high"}, {"seed", 7}});
    EXPECT_EQ(body, (json{{"model", "m"}, {"reasoning_effort", "low"}, {"verbosity", "high"}, {"seed", 7}}));
    merge_openai_compatible_options(body, {{"reasoningEffort", "a"}, {"reasoning_effort", "b"}});
    // Both spellings land on one body key. "E" sorts before "_", so reasoning_effort is visited
    // last and its "b" wins.
    EXPECT_EQ(body["reasoning_effort"], "b");
    const json before = body;
    merge_openai_compatible_options(body, "not an object");
    EXPECT_EQ(body, before);
}

TEST(NormalizeTest, AnthropicMessages) {
    std::vector<Message> in = {
        Message::assistant({CB::Thinking{"unsigned", ""}}),
        Message::assistant({CB::Thinking{"signed", "sig"}, CB::text("answer")}),
        Message::user(""),
        Message::assistant({CB::Thinking{"", "sig"}, CB::text("")}),
        Message::assistant(
            {CB::ToolUse{"call.1é", "bash", json::object(), std::nullopt}, CB(CB::ResponsesReasoning{})}),
        Message{core::Role::User,
                std::vector<CB>{CB::ToolResult{"call.1é", core::ToolResultContent("ok"), std::nullopt}},
                {},
                {},
                {}},
    };
    auto out = normalize_anthropic_messages(in);
    // The unsigned thinking, the empty user text and the message holding only empty blocks drop
    // out, leaving three of six. The assert also guards the indexing below.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], in[1]);
    const auto& blocks = std::get<std::vector<CB>>(out[1].content);
    ASSERT_EQ(blocks.size(), 1u);
    // The dot and the two-byte "é" each become one "_", so replacement goes by character, not by
    // byte.
    EXPECT_EQ(blocks[0].get_if<CB::ToolUse>()->id, "call_1_");
    // The result must get the same rewritten id as its call, or the two would no longer pair up.
    EXPECT_EQ(std::get<std::vector<CB>>(out[2].content)[0].get_if<CB::ToolResult>()->tool_use_id, "call_1_");
}

}  // namespace
}  // namespace ostrel::api
