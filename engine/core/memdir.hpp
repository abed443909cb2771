// A project's persistent memory: a directory under the engine home (or under OSTREL_REMOTE_MEMORY_DIR) with
// the index MEMORY.md and topic files under "auto/", the two lock files that keep writers apart, the path of
// a session's extraction cursor, and the switches that turn automatic memory on or off. Everything lives in
// files; the functions keep no state and do blocking file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_lock.hpp"
#include "base/result.hpp"

namespace ostrel::core::memdir {

inline constexpr std::string_view kIndexFile = "MEMORY.md";
inline constexpr std::size_t kIndexPromptLines = 200;
inline constexpr std::size_t kIndexPromptBytes = 25000;
inline constexpr std::size_t kIndexFileLines = 200;
inline constexpr std::size_t kIndexDescriptionChars = 160;
inline constexpr std::size_t kSlugChars = 48;

enum class MemoryType : std::uint8_t { User, Feedback, Project, Reference };
std::string_view to_string(MemoryType type);

// One memory to store.
struct AutoMemoryEntry {
    std::string name;
    std::string description;
    std::string content;
    MemoryType type = MemoryType::Project;
    bool operator==(const AutoMemoryEntry&) const = default;
};

// The index as loaded for the prompt: possibly cut, with a warning appended; the counts are of the whole
// trimmed text.
struct EntrypointContent {
    std::string content;
    std::size_t line_count = 0;
    std::size_t byte_count = 0;
    bool line_truncated = false;
    bool byte_truncated = false;
    bool operator==(const EntrypointContent&) const = default;
};

// A failed memory-directory operation: the system's error and its text ("memdir store busy" when another
// writer holds the store lock).
struct MemdirError {
    std::error_code code;
    std::string text;
};

// 16 lower-case hex digits of the SHA-256 of the canonical path (the path as given when it cannot be
// canonicalised).
std::string project_path_key(const std::filesystem::path& project);
// <base>/projects/<key>/memory, base = OSTREL_REMOTE_MEMORY_DIR when set, else the engine home. Created (a
// failure is only logged).
std::filesystem::path memory_store_dir(const std::filesystem::path& project);
void ensure_memory_dir_exists(const std::filesystem::path& dir);

// OSTREL_DISABLE_AUTO_MEMORY decides alone when set; else OSTREL_SIMPLE, or OSTREL_REMOTE without
// OSTREL_REMOTE_MEMORY_DIR, turn it off; else the configured flag (not set counts as on).
bool is_auto_memory_enabled(std::optional<bool> configured);

// The index under the prompt's caps; nothing when it is missing, unreadable, not UTF-8 or blank.
std::optional<EntrypointContent> load_memory_index(const std::filesystem::path& dir);
EntrypointContent truncate_entrypoint_content(std::string_view text);
// "## Memory Index (MEMORY.md)\n" and the loaded index, or the empty text without an index.
std::string build_memory_prompt_content(const std::filesystem::path& dir);

// Adds "- [link](link) — description" to the index unless "(link)" already stands in it; keeps the index
// at 200 lines by dropping the oldest "auto/" lines. Takes no lock: call it under the store lock.
[[nodiscard]] tolm::base::Result<void, MemdirError> append_to_index(const std::filesystem::path& dir,
                                                                    std::string_view link,
                                                                    std::string_view description);
[[nodiscard]] tolm::base::Result<void, MemdirError> atomic_write(const std::filesystem::path& path,
                                                                 std::string_view bytes);
std::string escape_frontmatter(std::string_view text);
std::string slug_for(std::string_view name);
// The topic files "<number>-<slug>.md" of `auto_dir`, by number.
std::vector<std::filesystem::path> matching_topic_files(const std::filesystem::path& auto_dir,
                                                        std::string_view slug);

// Stores a batch under the store lock ".memdir.lock" (taken without waiting): a new topic file per new slug,
// or the content appended to the slug's first file unless one of its files holds it already; each entry's
// file is listed in the index. Gives the files created or extended, in entry order.
[[nodiscard]] tolm::base::Result<std::vector<std::filesystem::path>, MemdirError> append_auto_memories(
    const std::filesystem::path& dir, const std::vector<AutoMemoryEntry>& entries);

// The extraction lock ".extraction.lock", taken without waiting; nothing when another holds it.
[[nodiscard]] tolm::base::Result<std::optional<tolm::base::FileLock>, MemdirError> try_lock_extraction(
    const std::filesystem::path& dir);
// <dir>/.extraction-cursors/<sha256 of key>.json (nothing is created).
std::filesystem::path extraction_cursor_path(const std::filesystem::path& dir, std::string_view key);

}  // namespace ostrel::core::memdir
