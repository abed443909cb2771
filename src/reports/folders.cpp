/*
 * Turns an instant into folder names, picks the root they live under and moves a finished folder
 * to its final name. A report is assembled in a staging folder; commit_staging renames it to the
 * first free candidate, and StagingGuard clears away what was not committed. Finding a report
 * again goes through Registry, two maps behind one mutex that lead from a session to a report id
 * and from the id to a folder; lookup falls back to reading marker files and registers what it
 * finds. Apart from that registry the functions share no state.
 */
#include "src/reports/folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"

namespace tolm::reports {

namespace {

constexpr const char* kTarget = "tolm_lib::reports";
constexpr std::chrono::milliseconds kOpenWait{10'000};

// An empty variable comes back as an empty string, not as nothing, so the callers handle it:
// reports_root tests for it and fold_home_with refuses an empty home.
std::optional<std::string> valid_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !base::utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

// A path that cannot be examined counts as no directory; the error_code overload keeps it from
// throwing.
bool is_existing_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel tests and renames in one step, so a name that another process takes after the
    // caller's own check gives EEXIST instead of a replaced entry.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int e = errno;
    if (e != EINVAL && e != ENOSYS)
        return std::error_code(e, std::generic_category());
    // A file system without the no-replace flag: a plain rename, which still refuses a non-empty folder.
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// The marker's content, trimmed, when it is readable text.
std::optional<std::string> marker_of(const fs::path& folder) {
    auto text = base::read_file(folder / kMarkerFile);
    if (!text)
        return std::nullopt;
    // Trimming lets a marker that ends in a line break still equal its id.
    return std::string(base::utf8::trim(*text));
}

}  // namespace

// ---- local time ----

LocalTime LocalTime::at(std::int64_t ms, std::int32_t offset_seconds) {
    // Integer division rounds toward zero, so instants before 1970 are moved down by hand, here
    // and for the day below. With ms = -1 and no offset, seconds goes from 0 to -1, of_day from -1
    // to 86,399 and days from 0 to -1, which gives 1969-12-31 23:59:59.
    std::int64_t seconds = ms / 1000;
    if (ms % 1000 < 0)
        --seconds;
    seconds += offset_seconds;
    std::int64_t days = seconds / 86'400;
    std::int64_t of_day = seconds % 86'400;
    if (of_day < 0) {
        of_day += 86'400;
        --days;
    }
    LocalTime t;
    t.date = base::civil_from_days(days);
    t.hour = static_cast<int>(of_day / 3600);
    t.minute = static_cast<int>(of_day / 60 % 60);
    t.second = static_cast<int>(of_day % 60);
    return t;
}

LocalTime LocalTime::now(const base::Clock& clock) {
    // The clock is read once, so the offset belongs to the very instant being converted, even
    // around a change to or from summer time.
    const auto ms = clock.now_ms();
    return at(ms, clock.local_offset_seconds(ms));
}

std::string LocalTime::minute_name() const {
    return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}", date.year, date.month, date.day, hour, minute);
}

std::string LocalTime::seconds_name() const {
    return fmt::format("{:02}{:02}{:02}", hour, minute, second);
}

std::string LocalTime::compact() const {
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", date.year, date.month, date.day, hour, minute,
                       second);
}

std::string LocalTime::readable() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day, hour, minute);
}

// ---- root and display forms ----

fs::path reports_root(const fs::path& base) {
    // A desktop that is set but does not exist falls through to HOME, just like an unset or empty
    // variable.
    if (auto desktop = valid_env("XDG_DESKTOP_DIR");
        desktop && !desktop->empty() && is_existing_directory(*desktop))
        return fs::path(*desktop) / kRootFolder;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        const fs::path desktop = fs::path(home) / "Desktop";
        if (is_existing_directory(desktop))
            return desktop / kRootFolder;
    }
    return base / "reports";
}

std::optional<std::string> fold_home_with(std::string_view path, std::string_view home) {
    // The size test must come first, since the cut at home.size() is only meaningful inside the
    // path; the boundary test keeps that cut from splitting a multi-byte character.
    if (home.empty() || home.size() > path.size() || !base::utf8::is_char_boundary(path, home.size()))
        return std::nullopt;
    if (!base::utf8::equals_ignore_ascii_case(path.substr(0, home.size()), home))
        return std::nullopt;
    const auto rest = path.substr(home.size());
    // The match has to end at a separator: for "/home/kimberly" and the home "/home/kim" the rest
    // is "berly", so nothing is folded.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\')
        return std::nullopt;
    return "~" + std::string(rest);
}

std::optional<std::string> fold_home(std::string_view path) {
    // Once HOME holds valid text it decides alone; USERPROFILE is not tried for a path outside it.
    if (auto home = valid_env("HOME"))
        return fold_home_with(path, *home);
    if (auto profile = valid_env("USERPROFILE"))
        return fold_home_with(path, *profile);
    return std::nullopt;
}

std::string public_dir(const fs::path& dir) {
    const std::string text = base::utf8::lossy(dir.native());
    if (auto folded = fold_home(text))
        return *folded;
    std::string_view trimmed = text;
    // A trailing slash would leave filename() empty, so "/mnt/a/" is shortened to "/mnt/a" and
    // shown as "a". One character stays, so "/" remains itself, has no file name and gets the
    // fixed text.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    const auto name = fs::path(std::string(trimmed)).filename().native();
    return name.empty() ? std::string("报告目录") : base::utf8::lossy(name);
}

// ---- files and folders ----

base::Result<void, std::error_code> write_atomic(const fs::path& dir, std::string_view name,
                                                 std::string_view content) {
    auto written = base::write_file_atomic(dir / std::string(name), content);
    if (!written)
        return base::err(written.error().code);
    return {};
}

std::vector<fs::path> report_dir_candidates(const fs::path& root, const LocalTime& start) {
    const std::string base = start.minute_name();
    std::vector<fs::path> out;
    out.reserve(10);
    out.push_back(root / base);
    for (int n = 2; n <= 9; ++n)
        out.push_back(root / fmt::format("{}-{}", base, n));
    out.push_back(root / fmt::format("{}-{}", base, start.seconds_name()));
    return out;
}

base::Result<fs::path, std::string> commit_staging(const fs::path& staging, const fs::path& root,
                                                   const LocalTime& start) {
    std::optional<std::error_code> taken;
    for (const auto& candidate : report_dir_candidates(root, start)) {
        std::error_code ec;
        // Besides skipping taken names early, this check matters for the plain rename in
        // rename_no_replace, which could replace an empty folder of that name.
        if (fs::exists(candidate, ec))
            continue;
        const auto renamed = rename_no_replace(staging, candidate);
        if (!renamed)
            return candidate;
        // The name was taken between the check and the rename, so the next candidate gets its
        // turn. Other errors end the search at once.
        if (renamed == std::errc::file_exists || renamed == std::errc::directory_not_empty) {
            taken = renamed;
            continue;
        }
        return base::err(renamed.message());
    }
    // Only a lost rename sets `taken`; when the existence check alone skipped all ten names, the
    // fixed text is returned.
    return base::err(taken ? taken->message() : std::string("同一分钟的报告目录已经用满"));
}

StagingGuard::~StagingGuard() {
    std::error_code ec;
    // symlink_status looks at the path itself and not at a link's target. Both calls report
    // through ec because an exception leaving a destructor would end the program.
    if (fs::symlink_status(path_, ec).type() == fs::file_type::not_found || ec)
        return;
    fs::remove_all(path_, ec);
}

// ---- the registry ----

Registry& Registry::instance() {
    // The object is never destroyed, so it stays usable while other static objects are torn down
    // at exit. The language makes this first initialisation thread-safe.
    static auto* registry = new Registry();
    return *registry;
}

void Registry::record(const std::string& report_id, const fs::path& folder, const std::string& session_key) {
    // Both maps change under one lock, so no reader sees the session's new id without its folder.
    // The session's earlier ids keep their entries in report_dirs_.
    std::lock_guard lock(mu_);
    session_reports_[session_key] = report_id;
    report_dirs_[report_id] = folder;
}

std::optional<std::pair<std::string, fs::path>> Registry::session_report(const std::string& session_key) {
    std::lock_guard lock(mu_);
    const auto id = session_reports_.find(session_key);
    if (id == session_reports_.end())
        return std::nullopt;
    const auto folder = report_dirs_.find(id->second);
    // A folder deleted by the user ends the reuse: the caller gets nothing, although both entries
    // stay in the maps.
    if (folder == report_dirs_.end() || !is_existing_directory(folder->second))
        return std::nullopt;
    return std::pair(id->second, folder->second);
}

std::optional<fs::path> Registry::registered(const std::string& report_id) {
    std::lock_guard lock(mu_);
    const auto it = report_dirs_.find(report_id);
    if (it == report_dirs_.end())
        return std::nullopt;
    std::error_code ec;
    // An existing folder is enough even when its marker is gone; the marker's content is not
    // compared here.
    if (fs::is_regular_file(it->second / kMarkerFile, ec) || is_existing_directory(it->second))
        return it->second;
    return std::nullopt;
}

void Registry::remember(const std::string& report_id, const fs::path& folder) {
    std::lock_guard lock(mu_);
    report_dirs_[report_id] = folder;
}

std::optional<fs::path> lookup(const std::string& report_id, const fs::path& root) {
    if (base::utf8::trim(report_id).empty() || report_id.find_first_of("/\\") != std::string::npos)
        return std::nullopt;
    auto& registry = Registry::instance();
    // A registered folder is returned whatever `root` is; the root matters only for the scan
    // below.
    if (auto known = registry.registered(report_id))
        return known;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return std::nullopt;
        std::error_code entry_ec;
        // A link to a folder is never a report.
        if (it->symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec)
            continue;
        const std::string name = it->path().filename().string();
        // Staging folders must be skipped by name, because generate writes the marker into them
        // before the commit renames them away.
        if (name.size() >= 5 && name.starts_with(".tmp-"))
            continue;
        if (marker_of(it->path()) == report_id) {
            // Registering the hit spares the next lookup of this id the scan.
            registry.remember(report_id, it->path());
            return it->path();
        }
    }
    return std::nullopt;
}

bool open_with_system(const std::string& argument) {
    auto ran = base::run_system_command("open", {argument}, kOpenWait);
    if (ran)
        return ran->status.success();
    if (ran.error().kind == base::ProcessErrorKind::timed_out)
        return true;
    base::log::warn(kTarget, "打开失败：{}", ran.error().message());
    return false;
}

base::Result<nlohmann::json, ReportError> reveal(const std::string& report_id, const fs::path& root) {
    const auto folder = lookup(report_id, root);
    if (!folder)
        return base::err(ReportError{"找不到这份报告，请重新生成", "NOT_FOUND", "report_not_found"});
    // A failed open is no error of this function: the result still carries the folder, with
    // "opened" false.
    const bool opened = open_with_system(folder->string());
    return nlohmann::json{
        {"body_chars", 0}, {"method", "reveal"}, {"opened", opened}, {"report_dir", public_dir(*folder)}};
}

// ---- the report text ----

std::string ensure_report_structure(std::string_view input) {
    std::string text(base::utf8::trim(input));
    bool titled = false;
    // The title counts only as a whole trimmed line, on any line of the text; the same words
    // inside a sentence do not.
    for (auto line : base::lines_of(text))
        titled |= base::utf8::trim(line) == "# 问题报告";
    if (!titled)
        text = "# 问题报告\n\n" + text;
    // Either phrase is taken as a sign that the text already carries a notice, even when it is
    // worded differently.
    if (text.find("只保存在") == std::string::npos &&
        text.find("发给你配置的 AI 服务") == std::string::npos) {
        constexpr std::string_view kNotice =
            "\n\n> 本报告由 Tolm 与用户配置的模型生成，可能不准确。\n"
            "> 报告中的 `***` 表示已打码（域名子域、节点地址、公网 IP 等）。\n"
            "> 报告文件只保存在本机；是否发送由你决定。";
        // The notice goes in at the end of the first line. The line breaks that followed this line
        // stay behind the notice and still separate it from the body.
        const auto line_break = text.find('\n');
        text.insert(line_break == std::string::npos ? text.size() : line_break, kNotice);
    }
    for (auto [heading, placeholder] :
         {std::pair{"## 现象", "（本次未采集到）"}, std::pair{"## 环境", "（本次未采集到）"},
          std::pair{"## 时间线", "（本次未采集到）"}, std::pair{"## 可疑点", "（本次未采集到）"},
          std::pair{"## 下一步建议", "（暂无）"}}) {
        // This is a plain substring search, so "### 现象" also satisfies "## 现象". Absent sections
        // are added at the end in the order of the list, not between existing ones.
        if (text.find(heading) == std::string::npos)
            text += fmt::format("\n\n{}\n{}", heading, placeholder);
    }
    return text;
}

}  // namespace tolm::reports
