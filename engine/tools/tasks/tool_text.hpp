// Small pieces the task, team, schedule, message and worktree tools share: their JSON result forms, the clock
// in whole Unix seconds and milliseconds, paths as text, and a byte-bounded preview that never cuts a
// character. Internal to the module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_write.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace ostrel::tools::tasks {

// Two spaces a level, one member a line, UTF-8 as itself.
inline std::string pretty_json(const nlohmann::json& value) {
    return tolm::base::to_json_text(value, tolm::base::JsonStyle::Pretty);
}
inline std::string pretty_json(const nlohmann::ordered_json& value) {
    return tolm::base::to_json_text(value, tolm::base::JsonStyle::Pretty);
}
inline std::string compact_json(const nlohmann::json& value) {
    return tolm::base::to_json_text(value, tolm::base::JsonStyle::Compact);
}

// 0 when the clock reads before the epoch.
inline std::uint64_t unix_ms_now() {
    const std::int64_t ms = tolm::base::now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
inline std::uint64_t unix_secs_now() {
    return unix_ms_now() / 1000;
}

// A path as UTF-8 text, bad bytes replaced, for answers and questions.
inline std::string path_text(const std::filesystem::path& p) {
    return tolm::base::utf8::lossy(p.native());
}

// At most `max_bytes` of `text`, cut back to the start of a character when the limit falls inside one.
inline std::string_view byte_preview(std::string_view text, std::size_t max_bytes) {
    return tolm::base::utf8::truncate_bytes(text, max_bytes);
}

}  // namespace ostrel::tools::tasks
