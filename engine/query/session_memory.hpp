// Session-memory extraction: at the end of an answer the loop hands a copy of the conversation to a
// background task that asks the model for the facts of the latest stretch worth remembering and stores them
// in the project's memory directory. A cursor file per session records how far extraction has got (which
// stretch to show next, and when enough is new). No failure of an extraction reaches the conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/provider.hpp"
#include "engine/core/config.hpp"
#include "engine/core/memdir.hpp"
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

using core::memdir::AutoMemoryEntry;
using core::memdir::MemoryType;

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

// ---- the extraction task ----

// What an extraction needs besides the messages; owned by its task.
struct ExtractionRoute {
    std::string provider_id;  // only logged
    std::string model;
    std::shared_ptr<const api::AnthropicClient> client;  // used when there is no provider
    std::filesystem::path memory_dir;
    std::string session_id;  // names the cursor file
    api::SharedProvider provider;
    std::uint64_t sequence = 0;
};

// A random UUID for the life of the process: tells this process's cursors from earlier ones.
const std::string& process_epoch();
// 1 for the first extraction of the process, then one more each time.
std::uint64_t next_extraction_sequence();

// Not a sub-agent's run, "memoryExtractionEnabled" on, and automatic memory on.
bool extraction_allowed(const core::Config& config, bool is_subagent);

// The cursor of a session (the default cursor when the file is absent, unreadable or invalid).
ExtractionCursor read_cursor(const std::filesystem::path& memory_dir, std::string_view session_id);

// One extraction, start to end: the directory's in-process lock and its file lock, the cursor, the window,
// the request, the entries stored, the cursor moved. Gives the number of memory files written or updated;
// 0 whenever it stopped early. Blocking; never fails.
std::size_t extract_and_store(ExtractionRoute route, std::vector<core::Message> messages,
                              std::string working_dir);

// One request without tools: the route's provider when it has one, else its client. Gives the reply's text.
tolm::base::Result<std::string, std::string> run_extraction_request(const ExtractionRoute& route,
                                                                    const std::string& prompt);

// Starts an extraction on the task runtime and files its handle (at most the 32 newest are kept; letting a
// handle go never cancels its task). Nobody waits for it.
void spawn_extraction(std::function<std::size_t()> extraction);
// Blocks until every filed extraction has finished: for tests, and for a caller that wants them done
// before it exits.
void wait_for_pending_extractions();

}  // namespace ostrel::query::session_memory
