#include "engine/tools/glob_tool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "engine/tools/glob_match.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace fs = std::filesystem;
using tolm::base::JsonNode;
using tolm::base::JsonRecord;
using tolm::base::JsonStatus;

namespace {

constexpr std::string_view kGlobTarget = "ostrel_tools::glob_tool";
constexpr std::size_t kGlobListed = 250;

constexpr std::string_view kGlobDescription =
    "Fast file pattern matching tool that works with any codebase size. Supports glob patterns like "
    "\"**/*.rs\" or \"src/**/*.ts\". Returns matching file paths sorted by modification time. Use this tool "
    "when you need to find files by name patterns.";

}  // namespace

JsonStatus json_read(const JsonNode& node, GlobInput& out) {
    return JsonRecord("GlobInput")
        .required("pattern", out.pattern)
        .defaulted("path", [&](const JsonNode& n) { return tolm::base::json_read(n, out.path); })
        .read(node);
}

std::vector<TimedPath> timestamped_matches(std::vector<fs::path> paths) {
    std::vector<TimedPath> out;
    out.reserve(paths.size());
    for (auto& p : paths) {
        std::error_code ec;
        const auto time = fs::last_write_time(p, ec);
        if (!ec)
            out.emplace_back(std::move(p), time);
    }
    return out;
}

std::string GlobTool::description() const {
    return std::string(kGlobDescription);
}

nlohmann::json GlobTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"pattern"}},
            {"properties",
             {{"pattern", {{"type", "string"}, {"description", "The glob pattern to match files against"}}},
              {"path",
               {{"type", "string"},
                {"description", "The directory to search in. Defaults to working directory."}}}}}};
}

ToolResult GlobTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<GlobInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const GlobInput& in = *parsed;
    const fs::path dir = in.path ? ctx.resolve_path(*in.path) : ctx.working_dir;
    const std::string shown = display_path(dir);

    if (auto refused = ctx.check_permission_for_path("Glob", fmt::format("Glob {} in {}", in.pattern, shown),
                                                     shown, true))
        return ToolResult::error(refused->display());
    tolm::base::log::debug(kGlobTarget, "Running glob pattern={} dir={}", in.pattern, shown);

    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return ToolResult::error("Directory not found: " + shown);

    std::string pattern = in.pattern;
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    auto compiled = GlobPathPattern::compile(pattern);
    if (!compiled)
        return ToolResult::error("Invalid glob pattern: " + compiled.error());

    std::vector<fs::path> matches;
    std::optional<std::string> refusal;
    expand_glob(dir, *compiled, [&](const fs::path& match) {
        if (!ctx.path_is_within_workspace(match)) {
            const std::string text = display_path(match);
            if (auto refused = ctx.check_permission_for_path("Glob", "Glob result " + text, text, true)) {
                refusal = refused->display();
                return false;
            }
        }
        matches.push_back(match);
        return true;
    });
    if (refusal)
        return ToolResult::error(std::move(*refusal));
    if (matches.empty())
        return ToolResult::success(fmt::format("No files matched pattern \"{}\" in {}", in.pattern, shown));

    auto timed = timestamped_matches(std::move(matches));
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TimedPath& a, const TimedPath& b) { return a.second > b.second; });
    std::string out;
    const std::size_t listed = std::min(timed.size(), kGlobListed);
    for (std::size_t i = 0; i < listed; ++i) {
        out += display_path(timed[i].first);
        out += '\n';
    }
    if (timed.size() > kGlobListed)
        out += fmt::format("\n... and {} more files (showing first {})\n", timed.size() - kGlobListed,
                           kGlobListed);
    return ToolResult::success(std::move(out));
}

}  // namespace ostrel::tools
