/*
 * Builds a report folder from the application's state and the ends of its logs and returns a JSON
 * summary. A first call without report text collects: it redacts everything, fills a staging
 * folder, commits it and hands back the material for the text to be written from. A later call of
 * the same session with that text reuses the folder and, when its scene file is there, replaces
 * only the report through write_report_only. Calls run one at a time under a process-wide lock,
 * and Registry links them by session key.
 */
#include "src/reports/generate.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "src/logging/log_paths.hpp"
#include "src/reports/redact.hpp"

namespace tolm::reports {

namespace {

using nlohmann::json;

constexpr std::string_view kCutNotice = "（日志超过单份上限，已截断）\n";
constexpr std::string_view kUnwritable = "report_dir_unwritable";

// The mutex is never destroyed, so a call that still runs during exit does not meet a dead lock
// object.
std::mutex& generate_lock() {
    static auto* mu = new std::mutex();
    return *mu;
}

// `what` and `why` are joined without a separator, so the callers' texts end in a colon.
ReportError unwritable(std::string_view what, const std::string& why) {
    return ReportError{fmt::format("{}{}", what, why), "INVALID_ARGUMENT", std::string(kUnwritable)};
}

struct LogSource {
    std::string name;
    fs::path path;
};

// A plain "runtime.log" does not match, because the dash is part of the prefix.
bool is_core_log_name(std::string_view name) {
    return name.size() >= 8 && name.starts_with("runtime-") && name.ends_with(".log");
}

// Returns four sources at all times, whether or not the files exist; read_tail finds that out
// later. Their order matters, since generate spends the total byte limit from front to back.
std::vector<LogSource> log_sources(const fs::path& data_dir, const base::CivilDate& today) {
    const fs::path logs = data_dir / "logs";
    std::vector<LogSource> out;
    const fs::path app = logging::dated_log_path(logs, "app", today);
    out.push_back({app.has_filename() ? app.filename().string() : std::string("app.log"), app});

    std::optional<fs::path> core;
    fs::file_time_type newest = fs::file_time_type::min();
    std::error_code ec;
    fs::directory_iterator it(logs, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!is_core_log_name(it->path().filename().string()))
            continue;
        std::error_code time_ec;
        auto modified = it->last_write_time(time_ec);
        // A file whose time cannot be read counts as written in 1970, so it is chosen only when no
        // newer one turns up.
        if (time_ec)
            modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point());
        // The strict comparison keeps the file seen first when two have the same time.
        if (!core || modified > newest) {
            core = it->path();
            newest = modified;
        }
    }
    if (core)
        out.push_back({core->filename().string(), *core});
    else
        out.push_back({"runtime.log", logs / "runtime.log"});
    out.push_back({"helper.log", data_dir / "helper-logs" / "helper.log"});
    out.push_back({"sing-box.log", data_dir / "helper-logs" / "sing-box.log"});
    return out;
}

// The file's last `budget` bytes and whether there were more; nothing when it cannot be read.
std::optional<std::pair<std::string, bool>> read_tail(const fs::path& path, std::size_t budget) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(end);
    // With 1,000 bytes and a budget of 300, reading starts at byte 700. The comparison also keeps
    // the unsigned subtraction from wrapping for short files.
    const std::size_t from = size > budget ? size - budget : 0;
    in.seekg(static_cast<std::streamoff>(from));
    if (!in)
        return std::nullopt;
    std::string bytes(size - from, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since its size was taken; gcount gives what was really read. Such a
    // short read sets the stream's fail bit but not its bad bit, so the test below lets it pass.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        return std::nullopt;
    return std::pair(std::move(bytes), size > budget);
}

// A last line without a line break counts too: "a\nb" has two lines, "a\n" has one and an empty
// text none.
std::uint64_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

// `lines` is JSON so that it can be null for files that have no line count.
json file_entry(const std::string& name, std::uint64_t bytes, json lines, bool truncated) {
    return json{{"bytes", bytes},
                {"lines", std::move(lines)},
                {"missing", false},
                {"name", name},
                {"truncated", truncated}};
}

// total_lines keeps the line count of the stored copy, while `lines` may lose its oldest entries
// in trim_excerpts; start_line is worked out from the two.
struct Excerpt {
    std::string name;
    std::vector<std::string> lines;
    std::uint64_t total_lines = 0;
};

bool keeps_its_lines(const Excerpt& e) {
    return is_core_log_name(e.name) || e.name == "sing-box.log";
}

// Drops the oldest lines of the longest excerpts until all of them hold 400 lines at most, the proxy core's
// logs last.
void trim_excerpts(std::vector<Excerpt>& excerpts) {
    std::size_t total = 0;
    for (const auto& e : excerpts)
        total += e.lines.size();
    // The first pass spares the excerpts named by keeps_its_lines, the second spares none. With
    // 300 app, 50 helper, 200 dated core and 100 sing-box lines the total is 650, and the app
    // excerpt drops to 50 to reach 400. If the spared excerpts alone exceed the limit, the first
    // pass runs out of candidates and the second shortens them.
    for (const bool spare_core : {true, false}) {
        while (total > kExcerptLines) {
            Excerpt* longest = nullptr;
            for (auto& e : excerpts)
                if (!e.lines.empty() && !(spare_core && keeps_its_lines(e)) &&
                    (longest == nullptr || e.lines.size() > longest->lines.size()))
                    longest = &e;
            if (longest == nullptr)
                break;
            longest->lines.erase(longest->lines.begin());
            --total;
        }
    }
}

std::string placeholder_report(const ReportContext& c) {
    // A runtime that is no object, or a key that is absent or not a string, gives "unknown", so
    // the template can always be filled.
    const auto text_of = [&](const char* key) {
        const auto it = c.runtime.is_object() ? c.runtime.find(key) : c.runtime.end();
        return c.runtime.is_object() && it != c.runtime.end() && it->is_string() ? it->get<std::string>()
                                                                                 : std::string("unknown");
    };
    // These values come straight from the context and are not redacted yet; generate passes the
    // finished text through stored_report for that.
    return fmt::format(
        "# 问题报告\n"
        "\n"
        "> 本报告由 Tolm 与用户配置的模型生成，可能不准确。\n"
        "> 报告中的 `***` 表示已打码（域名子域、节点地址、公网 IP 等）。\n"
        "> 报告文件只保存在本机；是否发送由你决定。\n"
        "\n"
        "## 现象\n"
        "（用户未补充描述；现场材料已按当前状态生成。）\n"
        "\n"
        "## 环境\n"
        "- 应用版本：{}\n"
        "- 系统：{} / {}\n"
        "- 连接模式：{}\n"
        "- 当前状态：{}\n"
        "- 走法：{}\n"
        "- 节点数 / 配置数：{} / {}\n"
        "\n"
        "## 下一步建议\n"
        "1. 重新连接一次，观察是否恢复。\n"
        "2. 换一个节点再试。\n"
        "3. 把本文件夹里的 `现场.json` 与 `日志/` 一起发给支持方，或让助手继续看日志。\n",
        c.app_version, c.platform, c.arch, text_of("mode"), text_of("state"),
        c.routing_mode.value_or("unknown"), c.node_count, c.config_count);
}

// Without a location the line is left out: the folder either has no final name yet or lies outside
// the home.
std::string guide_text(const std::optional<std::string>& location) {
    std::string text =
        "报告只保存在你的电脑上；生成时，脱敏后的日志会发给你配置的 AI 服务。要不要把它发出去，由你决定。\n"
        "\n"
        "*** 表示这里被打码了（域名子域、节点地址、公网 IP 等），不是乱码。\n"
        "里面有：报告.md（现象与可疑点）、现场.json（当时的状态）、日志/（日志尾部副本，行号可直接引用）。\n"
        "发送邮件时请把 现场.json 与 日志/ 一起附上，只发正文会缺材料。\n";
    if (location)
        text += fmt::format("\n实际保存位置：{}\n", *location);
    return text;
}

// The report text as stored: normalised, redacted and, beyond 262,144 bytes, cut to 65,536 characters.
std::pair<std::string, bool> stored_report(Redactor& redactor, std::string_view text) {
    // Redaction comes before the size test, so the limit applies to the text that gets stored. The
    // test counts bytes, the cut counts characters.
    std::string redacted = redactor.redact_text(text);
    if (redacted.size() > kReportBytes)
        return {clip_chars(redacted, kReportClipChars), true};
    return {std::move(redacted), false};
}

}  // namespace

std::string clip_chars(std::string_view text, std::size_t max_chars) {
    return std::string(base::utf8::truncate(text, max_chars));
}

// A file whose size cannot be read is left out of the list. One that is unreadable or not valid
// UTF-8 is listed with null lines.
void listed_files(json& files, const std::string& name, const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return;
    auto text = base::read_file(path);
    json lines = text && base::utf8::is_valid(*text) ? json(count_lines(*text)) : json(nullptr);
    files.push_back(file_entry(name, size, std::move(lines), false));
}

namespace {

// The second call of a session whose folder holds the collected material: only "报告.md" changes.
base::Result<json, ReportError> write_report_only(const fs::path& folder, const std::string& report_id,
                                                  const std::string& markdown, Redactor& redactor) {
    // The frame is completed first, so that the added parts go through the same redaction and size
    // limit as the rest.
    const auto [text, truncated] = stored_report(redactor, ensure_report_structure(markdown));
    (void)truncated;
    if (auto written = write_atomic(folder, kReportFile, text); !written)
        return base::err(unwritable("写报告失败：", written.error().message()));
    json scene;
    // Parsing without exceptions turns broken JSON into a discarded value, which becomes null
    // below. The report has already been replaced by then, so an unusable scene only costs the
    // stored counts.
    if (auto stored = base::read_file(folder / kSceneFile))
        scene = json::parse(*stored, nullptr, false);
    if (scene.is_discarded())
        scene = nullptr;

    json files = json::array();
    std::vector<fs::path> logs;
    std::error_code ec;
    fs::directory_iterator it(folder / kLogFolder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        logs.push_back(it->path());
    // Directory order is unspecified; sorting makes the list the same from call to call.
    std::sort(logs.begin(), logs.end());
    for (const auto& log : logs)
        listed_files(files, fmt::format("{}/{}", kLogFolder, log.filename().string()), log);
    for (std::string_view name : {kReportFile, kSceneFile, kGuideFile})
        listed_files(files, std::string(name), folder / std::string(name));

    // These are the counts of the call that wrote the scene. The scene file is not rewritten here,
    // so each later text adds its own counts to that same base and not to a running sum.
    const json stored_counts =
        scene.is_object() && scene.contains("redactions") ? scene["redactions"] : json();
    json counts = counts_json(redactor.counts(), "minimal");
    for (auto& [key, value] : counts.items()) {
        if (key == "mode")
            continue;
        if (stored_counts.is_object() && stored_counts.contains(key) &&
            stored_counts[key].is_number_unsigned())
            value = value.get<std::uint64_t>() + stored_counts[key].get<std::uint64_t>();
    }
    // The mode is taken over from the scene, because the stored material was redacted under that
    // setting, whatever this call asks for.
    counts["mode"] =
        stored_counts.is_object() && stored_counts.contains("mode") ? stored_counts["mode"] : json("minimal");
    return json{{"ai_report", true},
                {"files", std::move(files)},
                {"phase", "written"},
                {"redactions", std::move(counts)},
                {"report_dir", public_dir(folder)},
                {"report_id", report_id}};
}

}  // namespace

base::Result<json, ReportError> generate(const std::string& session_key, const ReportInput& input,
                                         const ReportContext& context, const fs::path& root,
                                         const base::Clock& clock) {
    // The lock is held to the end, so two calls of one session cannot both miss the registry and
    // create separate folders.
    std::lock_guard serial(generate_lock());
    // Domains appear only when the context allows them and the input does not object; an absent
    // input value counts as agreement.
    const bool include = context.include_domains && input.include_domains.value_or(true);
    const std::string phase = input.report_markdown ? "written" : "collected";
    // One reading of the clock serves the report id, the folder name and the date of the app log,
    // so they agree even when the call crosses midnight.
    const auto now_ms = clock.now_ms();
    const auto offset = clock.local_offset_seconds(now_ms);
    const LocalTime start = LocalTime::at(now_ms, offset);

    std::string report_id;
    fs::path work;
    std::optional<StagingGuard> guard;
    // A session whose folder still exists keeps its id and works directly in that folder, without
    // staging or commit.
    const auto reused = Registry::instance().session_report(session_key);
    if (reused) {
        report_id = reused->first;
        work = reused->second;
    } else {
        // The mask leaves 24 bits, which always fit the six hex digits.
        report_id = fmt::format("rpt-{}-{:06x}", start.compact(), base::random_u64() & 0xFFFFFF);
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec)
            return base::err(unwritable("没写成，检查桌面权限：", ec.message()));
        // Staging inside the root keeps the later rename within one folder, hence on one file
        // system, and the ".tmp-" prefix hides the folder from lookup.
        work = root / fmt::format(".tmp-{:016x}", base::random_u64());
        // mkdir fails when the name already exists, so the guard set up below only ever owns a
        // folder that this call created.
        if (::mkdir(work.c_str(), 0777) != 0)
            return base::err(unwritable("没写成，检查桌面权限：",
                                        std::error_code(errno, std::generic_category()).message()));
        // From here on each early return removes the half-built folder. After the commit the path
        // is gone and the guard finds nothing to do.
        guard.emplace(work);
        // Narrows the folder to mode 0700. The error is not examined, so a refusal here does not
        // stop the report.
        fs::permissions(work, fs::perms::owner_all, ec);
    }

    // One redactor serves the state, the checks, the logs and the report text, so the counts read
    // from it at the end cover all of them.
    Redactor redactor = Redactor(include).with_aliases(context.node_servers, context.node_names,
                                                       context.config_names, context.node_passwords);
    std::error_code scene_ec;
    // Without a scene file the folder holds no complete material, so a call with report text then
    // goes on to collect everything into the reused folder.
    if (reused && input.report_markdown && fs::is_regular_file(work / kSceneFile, scene_ec))
        return write_report_only(work, report_id, *input.report_markdown, redactor);

    // The context is const and still feeds the placeholder and the scene, so redaction works on
    // copies that later become the returned materials.
    json runtime = context.runtime;
    redact_json(redactor, runtime);
    json checks = context.checks;
    redact_json(redactor, checks);

    const fs::path log_dir = work / kLogFolder;
    {
        std::error_code ec;
        fs::create_directories(log_dir, ec);
        if (ec)
            return base::err(
                ReportError{fmt::format("创建日志目录失败：{}", ec.message()), "INTERNAL", std::nullopt});
        fs::permissions(log_dir, fs::perms::owner_all, ec);
    }

    json files = json::array();
    json scene_logs = json::array();
    std::vector<Excerpt> excerpts;
    std::size_t written_total = 0;
    for (const auto& source : log_sources(context.data_dir, start.date)) {
        // The budget is the per-file limit or what is left of the total, whichever is smaller. The
        // cut notice can carry written_total past the total limit, and the condition keeps the
        // unsigned subtraction from wrapping then.
        const std::size_t budget =
            std::min(kLogReadBytes, written_total >= kLogTotalBytes ? 0 : kLogTotalBytes - written_total);
        const std::string entry_name = fmt::format("{}/{}", kLogFolder, source.name);
        const auto tail = written_total >= kLogTotalBytes ? std::nullopt : read_tail(source.path, budget);
        // An absent or unreadable log, or one that comes after the total is used up, is no error:
        // both lists get an entry that says so.
        if (!tail) {
            files.push_back(json{{"bytes", 0},
                                 {"lines", nullptr},
                                 {"missing", true},
                                 {"name", entry_name},
                                 {"truncated", false}});
            scene_logs.push_back(json{{"lines", 0},
                                      {"missing", true},
                                      {"name", source.name},
                                      {"redacted", true},
                                      {"truncated", false}});
            continue;
        }
        const std::string text = base::utf8::lossy(tail->first);
        auto lines = base::lines_of(text);
        bool truncated = tail->second;
        // A tail that starts inside the file most likely starts inside a line, so its first line
        // is dropped.
        if (truncated && !lines.empty())
            lines.erase(lines.begin());
        // Keeps the newest lines: with 1,000 lines and log_lines at 300 the first 700 go. A limit
        // of 0 leaves an empty copy.
        if (lines.size() > input.log_lines) {
            lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(input.log_lines));
            truncated = true;
        }
        std::string copy = lines.empty() ? std::string() : redactor.redact_lines(lines);
        // Redaction can lengthen the text beyond the bytes read, so the budget is checked again.
        // Equality counts as too long because the closing line break would need one more byte. The
        // cut moves back to a character boundary to keep the copy valid UTF-8.
        if (copy.size() >= budget) {
            copy.resize(base::utf8::floor_char_boundary(copy, budget));
            copy += kCutNotice;
        } else if (!copy.empty()) {
            copy += '\n';
        }
        if (auto written = write_atomic(log_dir, source.name, copy); !written)
            return base::err(unwritable("写日志失败：", written.error().message()));
        written_total += copy.size();
        const auto total_lines = count_lines(copy);
        files.push_back(file_entry(entry_name, copy.size(), total_lines, truncated));
        scene_logs.push_back(json{{"lines", total_lines},
                                  {"missing", false},
                                  {"name", source.name},
                                  {"redacted", true},
                                  {"truncated", truncated}});
        // The excerpt is what the copy holds, so that its line numbers stay those of the file.
        Excerpt excerpt{source.name, {}, total_lines};
        for (const auto line : base::lines_of(copy))
            excerpt.lines.push_back(clip_chars(line, kExcerptLineChars));
        excerpts.push_back(std::move(excerpt));
    }
    // Trimming has to wait until all excerpts are there, since the line limit applies to their
    // sum.
    trim_excerpts(excerpts);
    json logs = json::array();
    for (const auto& e : excerpts) {
        const std::uint64_t kept = e.lines.size();
        logs.push_back(json{{"lines", e.lines},
                            {"name", e.name},
                            {"start_line", e.total_lines < kept ? 1 : e.total_lines - kept + 1},
                            {"total_lines", e.total_lines}});
    }

    // Text from the caller gets its frame completed; the placeholder is used as it stands. Both
    // are then redacted and clipped the same way.
    const auto [report_text, report_truncated] =
        stored_report(redactor, input.report_markdown ? ensure_report_structure(*input.report_markdown)
                                                      : placeholder_report(context));
    if (auto written = write_atomic(work, kReportFile, report_text); !written)
        return base::err(unwritable("写报告失败：", written.error().message()));
    files.push_back(
        file_entry(std::string(kReportFile), report_text.size(), count_lines(report_text), report_truncated));

    // The scene is built after the logs and the report text, because it takes their log entries
    // and the redactor that has by then worked through them.
    const json scene = scene_json(report_id, context, redactor, include, scene_logs);
    std::string scene_text = scene.dump(2);
    // Indentation is given up when it makes the scene too large; the content stays the same.
    if (scene_text.size() > kScenePrettyBytes)
        scene_text = scene.dump();
    if (auto written = write_atomic(work, kSceneFile, scene_text); !written)
        return base::err(unwritable("写现场失败：", written.error().message()));
    files.push_back(file_entry(std::string(kSceneFile), scene_text.size(), nullptr,
                               scene_text.size() >= kScenePrettyBytes));

    // A new folder learns its final name only at the commit: the guide names it once it has one.
    std::string guide = guide_text(reused ? fold_home(work.string()) : std::nullopt);
    if (auto written = write_atomic(work, kGuideFile, guide); !written)
        return base::err(unwritable("写说明失败：", written.error().message()));
    // The marker is written before the commit, so a folder that appears under its final name can
    // already be found by its id.
    if (auto written = write_atomic(work, kMarkerFile, report_id); !written)
        return base::err(unwritable("写报告编号失败：", written.error().message()));

    fs::path folder = work;
    if (!reused) {
        auto committed = commit_staging(work, root, start);
        if (!committed)
            return base::err(unwritable("保存报告目录失败：", committed.error()));
        folder = *committed;
        // Outside the home fold_home gives nothing, and the guide keeps its first version without
        // the location.
        if (auto location = fold_home(folder.string())) {
            std::string placed = guide_text(location);
            // The guide without its location line is still right; a failed rewrite keeps it.
            if (write_atomic(folder, kGuideFile, placed))
                guide = std::move(placed);
        }
    }
    // Listed only now, because the location line changes the guide's size and line count.
    files.push_back(file_entry(std::string(kGuideFile), guide.size(), count_lines(guide), false));
    // Registration comes after the files are written and the folder is committed, so a call that
    // failed before this point leaves the session's previous entry untouched.
    Registry::instance().record(report_id, folder, session_key);

    json result{{"ai_report", input.report_markdown.has_value()},
                {"files", std::move(files)},
                {"phase", phase},
                {"redactions", counts_json(redactor.counts(), include ? "detailed" : "minimal")},
                {"report_dir", public_dir(folder)},
                {"report_id", report_id}};
    // Only a collecting call returns the redacted material. A call that brought its own text needs
    // none.
    if (!input.report_markdown)
        result["materials"] = json{{"checks", std::move(checks)},
                                   {"domains_included", include},
                                   {"logs", std::move(logs)},
                                   {"runtime", std::move(runtime)}};
    return result;
}

}  // namespace tolm::reports
