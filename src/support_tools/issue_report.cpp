// IssueReport: collects the material of a problem report, then writes the report text the model made of it,
// both through the service object; the model is shown where the folder is, the log line ranges it may cite,
// the failed checks and whether visited domains stay. The window gets the folder, the log count and the
// reveal and mail actions.
#include <fmt/format.h>

#include <limits>

#include "engine/tools/tool_context.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/reports/folders.hpp"
#include "src/reports/input.hpp"
#include "src/services/services.hpp"
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {

namespace {

using app_tools::display::Fact;
using app_tools::display::FactKey;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

// Goes to app_tools::finish with every outcome and is the same string install() registers the tool
// under, so a rename has to change both.
constexpr const char* kReportToolName = "IssueReport";

// A missing key, a value that is not a string and a parent that is not an object all give the
// fallback, so a partly filled service reply does not throw here. An empty string that is present
// is returned as it is, not replaced.
std::string report_text_at(const json& value, const char* key, std::string fallback = {}) {
    if (value.is_object())
        if (const auto it = value.find(key); it != value.end() && it->is_string())
            return it->get<std::string>();
    return fallback;
}

// The pointer refers into value and must not outlive it. Null stands for missing or not an array;
// an empty array gives a non-null pointer, so callers for whom empty matters test for both.
const json* report_array_at(const json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it != value.end() && it->is_array() ? &*it : nullptr;
}

// A negative or fractional number counts as absent, so callers fall back through value_or instead
// of turning it into a huge unsigned count.
std::optional<std::uint64_t> report_count_at(const json& value, const char* key) {
    if (value.is_object())
        if (const auto it = value.find(key); it != value.end() && non_negative_integer(*it))
            return it->get<std::uint64_t>();
    return std::nullopt;
}

// The folder as the window shows it: a "~" form, a bare name or nothing that names a place outside the home.
std::optional<std::string> shown_folder(const std::string& dir) {
    // Nothing to fold here: "~/reports" and a bare "report-7" are returned untouched. A path such
    // as "/data/report-7" goes on to fold_home, and if that gives nullopt, execute leaves the
    // location fact out.
    if (dir.empty() || dir.starts_with("~") || dir.find_first_of("/\\") == std::string::npos)
        return dir;
    return reports::fold_home(dir);
}

}  // namespace

// Builds the text the model reads after the collection phase. A section without data gets a
// sentence of its own, so the model is told that logs or checks are absent instead of having to
// notice a gap.
std::string collection_content(const json& result) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("报告目录：{}", report_text_at(result, "report_dir")));
    // A copy that lives to the end of the function, because logs and checks below point into it.
    // The key is tested first since operator[] on a const json requires it to exist.
    const json materials =
        result.is_object() && result.contains("materials") ? result["materials"] : json::object();
    const json* logs = report_array_at(materials, "logs");
    if (logs == nullptr || logs->empty()) {
        lines.emplace_back("没有可用的日志");
    } else {
        for (const auto& log : *logs) {
            const std::string name = report_text_at(log, "name", "-");
            const json* entries = report_array_at(log, "lines");
            const std::uint64_t n = entries ? entries->size() : 0;
            const std::uint64_t start = report_count_at(log, "start_line").value_or(1);
            const std::uint64_t total = report_count_at(log, "total_lines").value_or(n);
            if (n > 0) {
                // The end is inclusive and saturates instead of wrapping: start 801 with 200 lines
                // gives 801–1000, while a start too close to the 64-bit maximum gives that
                // maximum. The n > 0 test above keeps n - 1 from wrapping.
                const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
                const std::uint64_t end =
                    n - 1 > room ? std::numeric_limits<std::uint64_t>::max() : start + n - 1;
                lines.push_back(fmt::format("日志/{}: 第 {}–{} 行（共 {} 行）", name, start, end, total));
            } else {
                lines.push_back(fmt::format("日志/{}: 没有可用行（共 {} 行）", name, total));
            }
        }
    }
    const json* checks = report_array_at(materials, "checks");
    if (checks == nullptr || checks->empty()) {
        lines.emplace_back("没有检查结果");
    } else {
        std::vector<std::string> failed;
        for (const auto& check : *checks)
            if (report_text_at(check, "status") == "failed" && check.is_object() && check.contains("name") &&
                check["name"].is_string())
                failed.push_back(check["name"].get<std::string>());
        if (failed.empty()) {
            lines.push_back(fmt::format("检查项全部通过（共 {} 项）", checks->size()));
        } else {
            std::string list;
            // At most five names are spelled out. With 7 failures among 12 checks the line says
            // 7/12, lists five names and ends in "等 2 项", the 2 being those left out.
            for (std::size_t i = 0; i < failed.size() && i < 5; ++i)
                list += (i ? "、" : "") + failed[i];
            if (failed.size() >= 6)
                list += fmt::format(" 等 {} 项", failed.size() - 5);
            lines.push_back(fmt::format("检查项 {}/{} 未通过：{}", failed.size(), checks->size(), list));
        }
    }
    const bool domains = materials.is_object() && materials.value("domains_included", false) == true;
    lines.push_back(fmt::format("报告{}访问过的域名", domains ? "包含" : "不包含"));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

// No default is declared for include_domains because leaving it out has a meaning of its own, as
// its description tells the model. The 40–400 range is repeated in the refusal message in execute,
// so the two change together.
json IssueReportTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"log_lines", {{"type", "integer"}, {"minimum", 40}, {"maximum", 400}, {"default", 200}}},
          {"include_domains",
           {{"type", "boolean"}, {"description", "省略表示遵循用户的隐私设置；显式传 false 才是主动收窄。"}}},
          {"report_markdown", {{"type", "string"}, {"maxLength", 131072}}}}},
        {"additionalProperties", false}};
}

// One service call serves both phases. The phase field of the reply, not the input, decides
// whether the model gets the collected material or the short confirmation.
ostrel::tools::ToolResult IssueReportTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    const auto fail = [&](app_tools::envelope::OrvenError error, app_tools::display::Changed changed) {
        return app_tools::finish(ctx, kReportToolName,
                                 ToolOutcome::fail(std::move(error)).with_display({}, changed));
    };
    // Has to run before the service call: input is moved away there, and only a refusal made
    // before any work can report Changed::None.
    if (auto parsed = reports::parse_input(input); !parsed)
        return fail(app_tools::envelope::OrvenError::make("INVALID_ARGUMENT",
                                                          "这次调用的参数不对（没有路径、日志行数 40–400）。")
                        .with_details({{"reason", parsed.error()}}),
                    app_tools::display::Changed::None);
    auto result = services_->issue_report(ctx.session_id, std::move(input));
    if (!result) {
        // The report may be written in part (a folder that turned out unwritable, say).
        auto error = app_tools::service_error(result.error());
        // Overrides whatever service_error decided, because the state left on disk is not known
        // after a failure.
        error.retryable = false;
        return fail(std::move(error), app_tools::display::Changed::Unknown);
    }
    const json& value = *result;
    const bool written = report_text_at(value, "phase") == "written";
    const std::string report_id = report_text_at(value, "report_id");
    std::uint64_t log_count = 0;
    // Counts only logs that are present: "日志/a" counts, "日志/b" with missing set to true does not,
    // and neither does a file without the prefix.
    if (const json* files = report_array_at(value, "files"))
        for (const auto& file : *files)
            if (report_text_at(file, "name").starts_with("日志/") &&
                !(file.is_object() && file.contains("missing") && file["missing"] == true))
                ++log_count;

    std::vector<Fact> facts;
    if (auto folder = shown_folder(report_text_at(value, "report_dir")))
        facts.push_back(Fact{json{{"path", *folder}}, FactKey::ReportLocation});
    facts.push_back(Fact{json{{"count", log_count}}, FactKey::ReportLogCount});
    // The whole service value goes along as data in both phases; only the text for the model
    // differs.
    auto outcome =
        ToolOutcome::success(written ? std::string("问题报告已生成。") : collection_content(value), value)
            .with_display(std::move(facts), app_tools::display::Changed::None);
    // Both actions carry the report id, not the folder path.
    outcome.display.actions = {app_tools::display::RevealReportDir{report_id},
                               app_tools::display::ComposeReportMail{report_id}};
    return app_tools::finish(ctx, kReportToolName, std::move(outcome));
}

}  // namespace tolm::support_tools
