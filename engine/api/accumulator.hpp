// Folds the events of one streamed response into finished content blocks. Blocks are keyed by (index,
// kind), so a thinking block and a text block may share an index and come out thinking first. Deltas are
// appended in place; tool input is parsed once, at the end.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

// Text that grows by appends. A short text is one ordinary string; past 64 KiB the text goes on in fixed
// blocks, so what is stored never moves again (a long answer is not copied over and over, and the finished
// text is not left in a buffer up to twice its size). take() gives one string of the exact size.
class GrowingText {
  public:
    GrowingText() = default;
    explicit GrowingText(std::string text);

    void append(std::string_view piece);
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::string take() &&;

  private:
    std::vector<std::string> blocks_;
    std::size_t size_ = 0;
};

struct PartialBlock {
    struct Text {
        GrowingText text;
    };
    struct Thinking {
        GrowingText thinking;
        std::string signature;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        GrowingText input_json;
        std::optional<std::string> thought_signature;
        nlohmann::json start_input;
    };
    struct Finished {
        ContentBlock block;
    };
    std::variant<Text, Thinking, ToolUse, Finished> value;

    // The block; a tool call's JSON text is read with parse_tool_input (an empty object when unreadable).
    ContentBlock finish() &&;
};

struct AccumulatedBlocks {
    std::vector<ContentBlock> blocks;
    // Tool-use id to the parser's error text, for every tool call whose input JSON was unreadable.
    std::map<std::string, std::string> invalid_tool_inputs;
};

class StreamBlockAccumulator {
  public:
    // Events that do not fit (a delta for another block type, a JSON delta without its tool block) are
    // dropped; message-level events pass without effect.
    void on_event(const StreamEvent& event);
    AccumulatedBlocks finish_with_invalid_tools() &&;

  private:
    // Kind order: 0 thinking and reasoning, 1 other blocks, 2 text, 3 tool use.
    using Key = std::pair<std::size_t, std::uint8_t>;
    std::map<Key, PartialBlock> blocks_;
};

// A Responses-API reasoning item as a content block ("summary" texts joined with blank lines).
ContentBlock responses_reasoning_block(const nlohmann::json& item, core::ResponsesReasoningProvider provider);

}  // namespace ostrel::api
