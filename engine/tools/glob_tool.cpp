#include "engine/tools/glob_tool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "engine/tools/file_guard.hpp"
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

// Whether matches lie within the workspace, as ToolContext::path_is_within_workspace says, with the roots
// and the real location of each directory worked out once: a match that is no link is where its directory
// really is.
class WorkspaceCheck {
  public:
    explicit WorkspaceCheck(const ToolContext& ctx) : ctx_(ctx), roots_(ctx.workspace_roots()) {}
    bool operator()(const fs::path& match) {
        struct stat st {};
        const auto split = split_path_name(match);
        if (::lstat(match.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !split.parent || !split.name ||
            split.parent->empty())
            return ctx_.path_is_within_workspace(match);
        auto [it, fresh] = directories_.try_emplace(*split.parent);
        if (fresh) {
            std::error_code ec;
            const fs::path real = fs::canonical(*split.parent, ec);
            it->second = ec ? std::nullopt : std::optional<fs::path>(real);
        }
        if (!it->second)
            return ctx_.path_is_within_workspace(match);
        const fs::path location = *it->second / *split.name;
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const fs::path& r) { return is_within(location, r); });
    }

  private:
    const ToolContext& ctx_;
    std::vector<fs::path> roots_;
    std::map<fs::path, std::optional<fs::path>> directories_;
};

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
    WorkspaceCheck inside(ctx);
    expand_glob(dir, *compiled, [&](const fs::path& match) {
        if (!inside(match)) {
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
