// Where problem reports live and how their folders come and go: the report root (the Desktop's
// "Tolm 问题报告", else the data directory's "reports"), the staging folder a report is assembled in and its
// commit under a name of the local minute, atomic writes of single files, the process's registry from a chat
// session to its latest report and from a report id to its folder, the lookup that finds a folder again by
// its ".report-id" marker (also after a restart), revealing a folder, the "~" form of paths shown to the
// user, and the fixed frame of the report text the AI service writes. Functions block on file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace tolm::reports {

namespace fs = std::filesystem;

inline constexpr std::string_view kRootFolder = "Tolm 问题报告";
inline constexpr std::string_view kReportFile = "报告.md";
inline constexpr std::string_view kSceneFile = "现场.json";
inline constexpr std::string_view kLogFolder = "日志";
inline constexpr std::string_view kGuideFile = "先看我.txt";
inline constexpr std::string_view kMarkerFile = ".report-id";

// A failed report function as the UI is told: a message for the user, an upper-case code and an optional
// lower-case reason.
struct ReportError {
    std::string message;
    std::string code;
    std::optional<std::string> reason;

    bool operator==(const ReportError&) const = default;
};

// One instant in local wall-clock time.
struct LocalTime {
    base::CivilDate date;
    int hour = 0;
    int minute = 0;
    int second = 0;

    static LocalTime at(std::int64_t ms, std::int32_t offset_seconds);
    static LocalTime now(const base::Clock& clock);
    // "%Y-%m-%d-%H%M", "%H%M%S", "%Y%m%d-%H%M%S" and "%Y-%m-%d %H:%M".
    std::string minute_name() const;
    std::string seconds_name() const;
    std::string compact() const;
    std::string readable() const;
};

// XDG_DESKTOP_DIR, else $HOME/Desktop, joined with "Tolm 问题报告" when that desktop is an existing
// directory; otherwise `base`/"reports". Creates nothing.
fs::path reports_root(const fs::path& base);

// "~" and the rest when the path lies in the home folder (HOME, else USERPROFILE); compared without regard to
// ASCII case; nothing otherwise.
std::optional<std::string> fold_home(std::string_view path);
std::optional<std::string> fold_home_with(std::string_view path, std::string_view home);
// The folded path, else the folder's own name, else "报告目录": never a full path outside the home.
std::string public_dir(const fs::path& dir);

// Replaces dir/name with `content` through a private temporary file beside it; the old file stays whole on
// failure.
base::Result<void, std::error_code> write_atomic(const fs::path& dir, std::string_view name,
                                                 std::string_view content);

// The ten names a report started at `start` may take: the minute, the minute with "-2" to "-9", the minute
// with "-" and the seconds.
std::vector<fs::path> report_dir_candidates(const fs::path& root, const LocalTime& start);
// Renames the staging folder to the first free candidate (never over an existing entry); the system's error
// text or "同一分钟的报告目录已经用满" when none is left.
base::Result<fs::path, std::string> commit_staging(const fs::path& staging, const fs::path& root,
                                                   const LocalTime& start);

// Removes a staging folder (whatever it holds) when dropped, unless it has been committed away meanwhile.
class StagingGuard {
  public:
    explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
    ~StagingGuard();
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

  private:
    fs::path path_;
};

// The process's reports: each chat session's latest report id and each report id's folder. Never persisted;
// entries are replaced, never removed.
class Registry {
  public:
    static Registry& instance();

    void record(const std::string& report_id, const fs::path& folder, const std::string& session_key);
    // The session's latest report and its folder, while that folder is an existing directory.
    std::optional<std::pair<std::string, fs::path>> session_report(const std::string& session_key);
    // The registered folder of the id when it still exists.
    std::optional<fs::path> registered(const std::string& report_id);
    void remember(const std::string& report_id, const fs::path& folder);

  private:
    std::mutex mu_;
    std::unordered_map<std::string, std::string> session_reports_;
    std::unordered_map<std::string, fs::path> report_dirs_;
};

// The folder of a report id: the registry's, else the first folder of the root (no link, no staging folder)
// whose ".report-id" holds exactly the id. Ids that are blank or hold "/" or "\" find nothing.
std::optional<fs::path> lookup(const std::string& report_id, const fs::path& root);

// Shows the report folder through the system's `open`: {"body_chars": 0, "method": "reveal", "opened",
// "report_dir"}, or NOT_FOUND "report_not_found".
base::Result<nlohmann::json, ReportError> reveal(const std::string& report_id, const fs::path& root);

// The report text trimmed, with the title, the notice block and the five section headings it lacks.
std::string ensure_report_structure(std::string_view text);

// Hands one argument to the system's `open` and waits for it, 10 seconds at most: true when it exited with
// status 0 or was still running then (it has taken the request over).
bool open_with_system(const std::string& argument);

}  // namespace tolm::reports
