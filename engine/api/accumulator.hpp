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

struct PartialBlock {
    struct Text {
        std::string text;
    };
    struct Thinking {
        std::string thinking;
        std::string signature;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        std::string input_json;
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
