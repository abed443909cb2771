/*
 * Checks the accumulator from outside: each of its tests builds a list of events, runs it through
 * fold and compares the finished blocks with their expected order and content. The last test
 * covers the conversion of a reasoning item, which needs no events.
 */
#include "engine/api/accumulator.hpp"

#include <gtest/gtest.h>

namespace ostrel::api {
namespace {

using E = StreamEvent;
using CB = ContentBlock;

// Finishing is callable on an rvalue only, hence the move; every call starts with a fresh
// accumulator.
AccumulatedBlocks fold(const std::vector<StreamEvent>& events) {
    StreamBlockAccumulator acc;
    for (const auto& e : events)
        acc.on_event(e);
    return std::move(acc).finish_with_invalid_tools();
}

// The name is always "bash", which the expected blocks repeat.
CB tool_start(std::string id, nlohmann::json input = nlohmann::json::object()) {
    return CB::ToolUse{std::move(id), "bash", std::move(input), std::nullopt};
}

// Mixes events of several blocks to show that the output order comes from the keys. The text delta
// at index 0 arrives first, yet its block comes second, because thinking has the lower kind.
TEST(AccumulatorTest, BlocksByIndexAndKind) {
    // An index close to the largest value must work as a plain sorting key: its block comes last,
    // and nothing may use it as a position or a size.
    const std::size_t reserved = std::numeric_limits<std::size_t>::max() - 100;
    auto out = fold({
        E::MessageStart{"m", "x", {}},
        E::TextDelta{0, "he"},  // no block start: a text block is made
        E::ThinkingDelta{0, "hmm"},
        E::ReasoningDelta{0, " more"},  // the same thinking block
        E::TextDelta{0, "llo"},
        E::ReasoningDelta{reserved, "late"},
        E::ContentBlockStart{1, tool_start("t1")},
        E::InputJsonDelta{1, "{\"cmd\":"},
        E::InputJsonDelta{1, "\"ls\"}"},
        E::InputJsonDelta{7, "{}"},  // no tool block there: dropped
        E::MessageDelta{StopReason::tool_use(), std::nullopt},
        E::MessageStop{},
    });
    ASSERT_EQ(out.blocks.size(), 4u);
    EXPECT_EQ(out.blocks[0], CB(CB::Thinking{"hmm more", ""}));
    EXPECT_EQ(out.blocks[1], CB::text("hello"));
    EXPECT_EQ(out.blocks[2], CB(CB::ToolUse{"t1", "bash", {{"cmd", "ls"}}, std::nullopt}));
    EXPECT_EQ(out.blocks[3], CB(CB::Thinking{"late", ""}));
    EXPECT_TRUE(out.invalid_tool_inputs.empty());
}

// Runs each way a tool call's input can end through the same start block, whose own input is
// {"start": true}, so a wrong fallback to it would show.
TEST(AccumulatorTest, ToolInputOutcomes) {
    struct Case {
        std::vector<std::string> pieces;
        nlohmann::json want;
        bool invalid;
    };
    // The last case is well-formed JSON, but an array and not an object, which counts as invalid
    // tool input.
    const Case cases[] = {
        {{}, {{"start", true}}, false},                  // no pieces: the start input stays
        {{"  ", " "}, nlohmann::json::object(), false},  // blanks: an empty object, not the start input
        {{"{\"a\":", "1"}, {{"a", 1}}, false},           // cut off: repaired
        {{"[1,", "2]"}, nlohmann::json::object(), true},
    };
    for (const auto& c : cases) {
        std::vector<StreamEvent> events{E::ContentBlockStart{0, tool_start("t", {{"start", true}})}};
        for (const auto& p : c.pieces)
            events.push_back(E::InputJsonDelta{0, p});
        auto out = fold(events);
        // The block is expected in the invalid case too, with an empty object as its input.
        ASSERT_EQ(out.blocks.size(), 1u);
        EXPECT_EQ(out.blocks[0].get_if<CB::ToolUse>()->input, c.want);
        EXPECT_EQ(out.invalid_tool_inputs.count("t"), c.invalid ? 1u : 0u);
    }
}

TEST(AccumulatorTest, ReplacedStartsAndDroppedEmptyBlocks) {
    auto out = fold({
        E::ContentBlockStart{0, CB::text("first")},
        E::ContentBlockStart{0, CB::text("second")},
        E::ContentBlockStart{1, CB::text("")},  // stays empty: left out
        E::SignatureDelta{2, "sig"},            // signature only: kept
        E::ContentBlockStart{3, CB(CB::RedactedThinking{"r"})},
        E::TextDelta{3, "after"},
        E::Error{"overloaded_error", "x"},
    });
    // Six blocks are started or touched and four remain: the second start at index 0 replaces the
    // first, and the empty text at index 1 is left out. The error event adds nothing.
    ASSERT_EQ(out.blocks.size(), 4u);
    EXPECT_EQ(out.blocks[0], CB::text("second"));
    EXPECT_EQ(out.blocks[1], CB(CB::Thinking{"", "sig"}));
    EXPECT_EQ(out.blocks[2], CB(CB::RedactedThinking{"r"}));  // "other" sorts before text at one index
    EXPECT_EQ(out.blocks[3], CB::text("after"));
}

TEST(AccumulatorTest, LongTextsComeOutWhole) {
    // Pieces of every size, past the point where the text moves to fixed blocks, with a piece larger
    // than a block and a block boundary inside a multi-byte character.
    std::string expected;
    std::vector<StreamEvent> events{E::ContentBlockStart{0, CB::text("start:")},
                                    E::ContentBlockStart{1, CB::Thinking{"", ""}}};
    expected = "start:";
    // Every 97th piece is 70 KiB and the others 7 to 9 bytes, so the loop ends after i = 388, with
    // the fifth large piece. The first piece is already a large one, so the small ones after it
    // start behind an oversized block.
    for (std::size_t i = 0; expected.size() < 300 * 1024; ++i) {
        std::string piece = (i % 97 == 0) ? std::string(70 * 1024, 'x') : "你好" + std::to_string(i);
        expected += piece;
        events.push_back(E::TextDelta{0, piece});
        events.push_back(E::ThinkingDelta{1, piece});
    }
    auto out = fold(events);
    ASSERT_EQ(out.blocks.size(), 2u);
    ASSERT_NE(out.blocks[0].get_if<CB::Text>(), nullptr);
    EXPECT_EQ(out.blocks[0].get_if<CB::Text>()->text, expected);
    ASSERT_NE(out.blocks[1].get_if<CB::Thinking>(), nullptr);
    // The thinking block started empty, so the six bytes of "start:" are cut from the expected
    // text.
    EXPECT_EQ(out.blocks[1].get_if<CB::Thinking>()->thinking, expected.substr(6));
}

TEST(ResponsesReasoningBlockTest, Fields) {
    // The number 5 among the summary parts must be skipped without leaving a second separator. The
    // empty id and the empty encrypted content are there because they are treated differently.
    auto block = responses_reasoning_block(
        {{"id", ""}, {"encrypted_content", ""}, {"summary", {{{"text", "a"}}, 5, {{"text", "b"}}}}},
        core::ResponsesReasoningProvider::Codex);
    const auto* r = block.get_if<CB::ResponsesReasoning>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, "a\n\nb");
    EXPECT_EQ(r->item_id, std::optional<std::string>(""));
    EXPECT_FALSE(r->encrypted_content);

    // With no summary and no id, the summary is an empty string but the id is absent.
    auto bare =
        responses_reasoning_block({{"encrypted_content", "enc"}}, core::ResponsesReasoningProvider::Copilot);
    EXPECT_EQ(bare.get_if<CB::ResponsesReasoning>()->summary, "");
    EXPECT_FALSE(bare.get_if<CB::ResponsesReasoning>()->item_id);
    EXPECT_EQ(bare.get_if<CB::ResponsesReasoning>()->encrypted_content, std::optional<std::string>("enc"));
}

}  // namespace
}  // namespace ostrel::api
