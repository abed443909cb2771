// The file history of one chat session: every change the engine's file-writing tools made to a file, with
// both contents (when they are text), their SHA-256 digests, the tool, the turn and the time. In memory only,
// for the life of the session; the session keeps it behind a mutex, as it has no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct FileHistoryEntry {
    std::filesystem::path path;  // as given
    std::string before_hash;     // 64 lower-case hex characters
    std::string after_hash;
    std::string tool_name;
    std::optional<std::string> before_content;  // absent when the bytes are not valid UTF-8
    std::optional<std::string> after_content;
    std::uint64_t turn = 0;
    std::uint64_t timestamp_ms = 0;
    bool is_binary = false;  // before or after is not valid UTF-8
};

class FileHistory {
  public:
    FileHistory() = default;

    // Appends one entry and indexes it under its path. Cannot fail.
    void record_modification(std::filesystem::path path, std::string_view before, std::string_view after,
                             std::uint64_t turn, std::string_view tool_name);

    const std::vector<FileHistoryEntry>& entries() const { return entries_; }
    // Positions in entries() per path, ascending. Paths compare by their components, without touching the
    // file system: "a/b", "a//b", "a/./b" and "a/b/" are one key.
    const std::map<std::string, std::vector<std::size_t>>& by_path() const { return by_path_; }
    static std::string path_key(const std::filesystem::path& path);

  private:
    std::vector<FileHistoryEntry> entries_;
    std::map<std::string, std::vector<std::size_t>> by_path_;
};

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace ostrel::core
