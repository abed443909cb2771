// The text side of compaction, all pure: the size estimate every decision uses, the prompt sent to the
// summarising model, the clean-up and checks of its answer, the manifest of files the summarised part
// touched, the notice and the user message that take the summarised messages' place, and image removal.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace ostrel::query::compact {

// Bytes of text a block stands for (200 for blocks without text).
std::uint64_t estimate_block_chars(const core::ContentBlock& block);
std::uint64_t estimate_message_chars(const core::Message& message);
// ((w div 4) x 4) div 3.
constexpr std::uint64_t tokens_for_weight(std::uint64_t w) {
    return ((w / 4) * 4) / 3;
}
std::uint64_t estimate_tokens_for_messages(const std::vector<core::Message>& messages);

// Clamped to 1..20000.
std::uint32_t summary_token_budget(std::uint32_t max_tokens);

std::string get_compact_prompt(const std::optional<std::string>& previous_summary);
std::string summary_prompt(const std::vector<core::Message>& messages,
                           const std::optional<std::string>& previous_summary);

std::string format_compact_summary(std::string_view raw);
// The cleaned summary, or "Compact summary was cut off at the output limit" / "... was empty" / "... is not
// shorter than the messages it replaces".
tolm::base::Result<std::string, core::EngineError> validate_summary(
    std::string_view raw, const std::optional<std::string>& stop_reason, std::uint64_t summarised_tokens);

std::string summarised_notice(std::string_view summary, const std::vector<core::Message>& summarised);
// The user message that replaces the summarised part: `text`, then up to 3 of the user's latest words from
// that part (within `budget` bytes), with a fresh uuid.
core::Message summary_message(std::string text, const std::vector<core::Message>& summarised,
                              std::uint64_t budget);

std::optional<std::string> extract_previous_summary(const std::vector<core::Message>& messages);

struct FileOps {
    std::set<std::string> read;
    std::set<std::string> written;
    std::set<std::string> edited;

    void merge(const FileOps& other);
    // The read-only list and the modified list, both ascending.
    std::pair<std::vector<std::string>, std::vector<std::string>> computed_lists() const;
    bool empty() const { return read.empty() && written.empty() && edited.empty(); }
};

FileOps extract_file_operations(const std::vector<core::Message>& messages);
FileOps parse_files_touched(std::string_view summary);
std::string format_files_touched(const FileOps& ops);
std::string format_manifest_line(const std::vector<std::string>& paths);
std::vector<std::string> split_manifest_line(std::string_view value);

std::vector<core::Message> strip_images(std::vector<core::Message> messages);

}  // namespace ostrel::query::compact
