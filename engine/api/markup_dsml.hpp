// Tool calls that DeepSeek models write into their answer text instead of the structured `tool_calls`
// field: DSML markup envelopes and JSON envelopes. The streaming parser holds back only what may still
// turn into an envelope; everything else passes through as text, unchanged. Malformed envelopes are
// logged and handed on as text, never dropped.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/types.hpp"

namespace ostrel::api {

struct DsmlToolCall {
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();
    bool operator==(const DsmlToolCall&) const = default;
};

// A piece of answer text or one tool call, in text order.
using DsmlSegment = std::variant<std::string, DsmlToolCall>;

struct DsmlEnvelope;

class DsmlStreamParser {
  public:
    // Appends what can be decided now; a possible beginning of an envelope stays buffered.
    void push(std::string_view piece, std::vector<DsmlSegment>& out);
    // Emits whatever is buffered as text and returns to the initial state.
    void finish(std::vector<DsmlSegment>& out);

  private:
    void scan_outside(std::vector<DsmlSegment>& out, bool& again);
    void scan_inside(std::vector<DsmlSegment>& out, bool& again);

    std::string buffer_;
    const DsmlEnvelope* open_ = nullptr;
    std::size_t scan_pos_ = 0;
};

// Parses JSON, and once more after mending trailing commas and raw control characters inside strings.
std::optional<nlohmann::json> decode_json(std::string_view text);
// An object with a non-empty "name" and "arguments" (or "parameters"): absent, an object, or a text
// holding an object.
std::optional<DsmlToolCall> tool_call_from_json(nlohmann::json value);

struct SplitTag {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string_view rest;  // the text after the tag's ">"
};
// Reads a tag that begins with `head` ("<|DSML|invoke" and the like) and double-quoted attributes.
std::optional<SplitTag> split_tag(std::string_view text, std::string_view head);

// Rewrites text blocks that hold envelopes: the text stays (without the envelopes), the calls become
// tool-use blocks appended after all other blocks. True when at least one call was found.
bool extract_tool_calls_from_blocks(std::vector<core::ContentBlock>& blocks);

// "call_" and 32 lower-case hex digits of a random version-4 UUID.
std::string new_text_tool_call_id();

}  // namespace ostrel::api
