// Turns the server-sent-event lines of a streamed Chat Completions answer into the engine's stream events:
// one MessageStart, the text block 0, a thinking block for reasoning text, one tool block per tool call,
// then the stop reason and MessageStop. Never fails: unreadable chunks are logged at debug level and skipped.
// One decoder per streamed request; the provider fills the fields when it creates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/markup_dsml.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

// Block indices chosen so that native tool calls (1, 2, ...), in-text tool calls and the thinking block
// never meet.
inline constexpr std::size_t kThinkingBlockIndex = static_cast<std::size_t>(UINT64_MAX - 100);
inline constexpr std::size_t kTextToolCallBase = static_cast<std::size_t>(INT64_MAX);

struct OpenAiChatDecoder {
    std::string message_id = "unknown";
    std::string model;
    std::optional<std::string> reasoning_field;
    std::optional<DsmlStreamParser> dsml;
    std::set<std::uint64_t> open_tool_blocks;
    std::uint64_t dsml_tool_calls = 0;
    bool started = false;
    bool thinking_open = false;
    bool finished = false;
    // Whether a server-named model containing "deepseek" turns the markup parser on by itself. OpenAI's and
    // Azure's own streams never carry tool-call markup: there text stays text.
    bool markup_by_model = true;
    // The vendor reports the usage inside the first choice of its last chunk instead of beside it
    // (ProviderQuirks::usage_in_choice).
    bool usage_in_choice = false;
    // The debug text logged (with the parser's error and the payload) for a payload that is not JSON.
    std::string parse_failure_text = "Failed to parse SSE chunk";

    // True only for the end marker "[DONE]"; the caller then stops reading and does not call finish().
    bool feed_line(std::string_view line, std::vector<StreamEvent>& out);
    // The body ended without the end marker.
    void finish(std::vector<StreamEvent>& out);
    void emit_dsml_segments(std::vector<DsmlSegment>& segments, std::vector<StreamEvent>& out);
    void flush_dsml(std::vector<StreamEvent>& out);

  private:
    void close_thinking(std::vector<StreamEvent>& out);
};

}  // namespace ostrel::api
