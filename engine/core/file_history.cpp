/*
 * Records file changes in the order they arrive and indexes them by a key built from the path's
 * components. Entries are only appended here, so the positions stored in the index stay valid.
 */
#include "engine/core/file_history.hpp"

#include <chrono>

#include "base/hash.hpp"
#include "base/utf8.hpp"

namespace ostrel::core {

std::string sha256_hex(std::string_view bytes) {
    return tolm::base::sha256_hex(bytes);
}

std::string FileHistory::path_key(const std::filesystem::path& path) {
    // The path's components joined by NUL (which no component holds): repeated separators, a trailing one
    // and "." inside the path vanish; a leading "." and ".." stay, as a file-system lookup would need them.
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        const std::string& text = part.native();
        // A trailing separator yields an empty last component, so "a/./b/" gives "a", ".", "b" and
        // "", and the key keeps just "a" and "b", each followed by NUL.
        if (text.empty() || (text == "." && !first)) {
            first = false;
            continue;
        }
        first = false;
        key += text;
        key.push_back('\0');
    }
    return key;
}

void FileHistory::record_modification(std::filesystem::path path, std::string_view before,
                                      std::string_view after, std::uint64_t turn,
                                      std::string_view tool_name) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const bool before_text = tolm::base::utf8::is_valid(before);
    const bool after_text = tolm::base::utf8::is_valid(after);
    FileHistoryEntry e;
    e.before_hash = sha256_hex(before);
    e.after_hash = sha256_hex(after);
    e.tool_name = std::string(tool_name);
    if (before_text)
        e.before_content = std::string(before);
    if (after_text)
        e.after_content = std::string(after);
    e.turn = turn;
    // A clock set before the epoch gives a negative count, which would become a huge unsigned
    // number.
    e.timestamp_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    e.is_binary = !before_text || !after_text;
    // The key has to be taken before the path is moved into the entry.
    const std::string key = path_key(path);
    e.path = std::move(path);
    // The size before the push is the position the new entry is about to get.
    by_path_[key].push_back(entries_.size());
    entries_.push_back(std::move(e));
}

}  // namespace ostrel::core
