// Problem-report generation in two phases over one folder per chat session. Collection (no report text):
// redacted copies of the newest lines of the day's application log, the proxy core's log and the helper's
// two logs go into "日志", with a placeholder "报告.md", the scene record "现场.json", the read-me
// "先看我.txt" and the ".report-id" marker; the answer carries the redacted material the AI service writes
// the report from. Writing (report text, same session, folder collected): only "报告.md" is replaced.
// Generations run one at a time in the process; each blocks its caller on file work.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "src/reports/folders.hpp"
#include "src/reports/input.hpp"
#include "src/reports/scene.hpp"

namespace tolm::reports {

inline constexpr std::size_t kLogReadBytes = 2'097'152;
inline constexpr std::size_t kLogTotalBytes = 7'864'320;
inline constexpr std::size_t kExcerptLines = 400;
inline constexpr std::size_t kExcerptLineChars = 500;
inline constexpr std::size_t kReportBytes = 262'144;
inline constexpr std::size_t kReportClipChars = 65'536;
inline constexpr std::size_t kScenePrettyBytes = 65'536;

// The result object {"ai_report", "files", "materials" (collection only), "phase", "redactions",
// "report_dir", "report_id"}, or the failure (INVALID_ARGUMENT "report_dir_unwritable" or INTERNAL).
// `clock` dates the report id and its folder name.
base::Result<nlohmann::json, ReportError> generate(const std::string& session_key, const ReportInput& input,
                                                   const ReportContext& context,
                                                   const std::filesystem::path& root,
                                                   const base::Clock& clock = base::SystemClock::instance());

// The first `max_chars` characters of the text (all of it when shorter); no marker.
std::string clip_chars(std::string_view text, std::size_t max_chars);

// Appends {"bytes", "lines" (null for text that is no UTF-8), "missing": false, "name", "truncated": false}
// for the file at `path`; nothing when it cannot be read.
void listed_files(nlohmann::json& files, const std::string& name, const std::filesystem::path& path);

}  // namespace tolm::reports
