// The parts of session-memory extraction that need no memory directory: the per-session cursor (how far
// extraction has got, its JSON file form, which stretch of the conversation to show and when enough is new),
// the transcript of that stretch, the extraction prompt, and the reading of the model's "MEMORY:" lines into
// memory entries. The task that ties them to the project's memory directory is not built yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"

namespace ostrel::query::session_memory {

inline constexpr std::size_t kWindowMessages = 20;
inline constexpr std::size_t kNewMessagesToExtract = 10;
inline constexpr std::size_t kTranscriptBytes = 8000;

struct ExtractionCursor {
    std::optional<std::string> last_uuid;
    std::uint64_t message_count = 0;
    std::string process_epoch;
    std::uint64_t snapshot_sequence = 0;
    bool operator==(const ExtractionCursor&) const = default;

    // The index of the first message to show: at most the last 20, and only those after the cursor's
    // message when it is still in the list and the list has not shrunk below the cursor's count.
    std::size_t window_start(const std::vector<core::Message>& messages) const;
    std::vector<core::Message> window(const std::vector<core::Message>& messages) const;
    // Covers the first k messages.
    void advance(const std::vector<core::Message>& messages, std::size_t k);
};

// 20 messages without a (found) cursor message, else 10 after it.
bool should_extract(const ExtractionCursor& cursor, const std::vector<core::Message>& messages);

// Compact JSON: "last_uuid", "message_count", "process_epoch", "snapshot_sequence".
std::string cursor_text(const ExtractionCursor& cursor);
// Reads an object (repeated keys and a missing "message_count" make it invalid) or an array of the values
// in order (the last two optional); nothing when invalid.
std::optional<ExtractionCursor> parse_cursor(std::string_view text);

enum class MemoryType : std::uint8_t { User, Feedback, Project };

struct AutoMemoryEntry {
    std::string name;
    std::string description;
    std::string content;
    MemoryType type = MemoryType::Project;
    bool operator==(const AutoMemoryEntry&) const = default;
};

// "User: ..." / "Assistant: ..." paragraphs of the last 20 messages, tool calls and results in brackets,
// system reminders left out, at most 8000 bytes then "\n[...]".
std::string build_transcript(const std::vector<core::Message>& messages);
std::string build_extraction_prompt(std::string_view working_dir, std::string_view transcript);
inline constexpr std::string_view kExtractionSystemPrompt =
    "You are a memory extraction assistant. Your job is to identify key facts, preferences, patterns, and "
    "decisions from a conversation that would be useful to remember for future interactions. Be precise, "
    "concise, and only extract genuinely useful information. Do not extract trivial or transient details.";
// One entry per well-formed "MEMORY: <category> | <confidence> | <fact>" line, in order.
std::vector<AutoMemoryEntry> parse_extraction_response(std::string_view reply);

std::string first_words(std::string_view text, std::size_t n);
std::string one_line(std::string_view text);
std::string tool_result_preview(const core::ToolResultContent& content);

}  // namespace ostrel::query::session_memory
