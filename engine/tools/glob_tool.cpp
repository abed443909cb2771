/*
 * Runs a Glob call from its JSON input to the listed paths. Once the search directory is permitted
 * and found to exist, expand_glob hands each match below it to a callback, which has
 * WorkspaceCheck tell whether the match lies inside and asks permission for one that does not; a
 * single refusal stops the walk and fails the call. Times are gathered during the walk and the cut
 * to kGlobListed comes after it, since the newest match may be the last one reached.
 */
#include "engine/tools/glob_tool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/glob_match.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace {

constexpr std::string_view kGlobTarget = "ostrel_tools::glob_tool";
constexpr std::size_t kGlobListed = 250;

constexpr std::string_view kGlobDescription =
    "Fast file pattern matching tool that works with any codebase size. Supports glob patterns like "
    "\"**/*.rs\" or \"src/**/*.ts\". Returns matching file paths sorted by modification time. Use this tool "
    "when you need to find files by name patterns.";

// Whether matches lie within the workspace, as ToolContext::path_is_within_workspace says, with the roots
// and the real location of each directory worked out once: a match that is no link is where its directory
// really is, and everything in a directory within a root is within it.
class WorkspaceCheck {
  public:
    // ctx is held by reference, so the check must not outlive it.
    explicit WorkspaceCheck(const ToolContext& ctx) : ctx_(ctx), roots_(ctx.workspace_roots()) {}

    bool operator()(const GlobMatch& match) {
        if (match.entry == nullptr)
            return joined(match.path);
        // A link's target may lie anywhere, so the place of its directory proves nothing and the
        // full check is needed.
        if (match.entry->is_link)
            return ctx_.path_is_within_workspace(match.path);
        return placed(match.directory, match.entry->name, match.path);
    }

  private:
    // real stays empty where the directory could not be resolved; within is then not consulted.
    struct Directory {
        std::optional<fs::path> real;
        bool within = false;
    };

    // A path joined from the pattern's literal components, which may hold "." or "..".
    bool joined(const std::string& match) {
        struct stat st {};
        const auto split = split_path_name(match);
        // lstat sees a link as itself. The shortcut by directory holds only for an existing path
        // that is no link and splits into a parent and a name; the context judges the rest.
        if (::lstat(match.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !split.parent || !split.name ||
            split.parent->empty())
            return ctx_.path_is_within_workspace(match);
        return placed(split.parent->native(), *split.name, match);
    }

    bool placed(std::string_view parent, const std::string& name, const std::string& match) {
        // Successive matches from one directory skip both the lookup and the copy of the key: a
        // thousand files in a row cost one canonical call.
        if (last_ == nullptr || last_parent_ != parent) {
            last_parent_ = parent;
            auto [it, fresh] = directories_.try_emplace(last_parent_);
            if (fresh) {
                std::error_code ec;
                const fs::path real = fs::canonical(last_parent_, ec);
                if (!ec) {
                    it->second.real = real;
                    it->second.within = std::any_of(roots_.begin(), roots_.end(),
                                                    [&](const fs::path& r) { return is_within(real, r); });
                }
            }
            // Elements of an unordered_map keep their address when it grows, so this pointer
            // outlives later insertions.
            last_ = &it->second;
        }
        if (!last_->real)
            return ctx_.path_is_within_workspace(match);
        if (last_->within)
            return true;
        // A root may be the match itself.
        const fs::path location = *last_->real / name;
        // With a root /w/a and the directory /w, the directory is not within the root, but the
        // match /w/a is.
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const fs::path& r) { return is_within(location, r); });
    }

    const ToolContext& ctx_;
    std::vector<fs::path> roots_;
    std::unordered_map<std::string, Directory> directories_;
    std::string last_parent_;
    const Directory* last_ = nullptr;
};

// Owns its path, because the one in a GlobMatch may be gone once the callback returns.
struct GlobFound {
    std::string path;
    std::int64_t mtime_ns = 0;
};

// The modification time of a match (links followed): the listing's when it read it, else asked by path;
// none when it cannot be read.
std::optional<std::int64_t> glob_match_time(const GlobMatch& match) {
    if (match.entry != nullptr && match.entry->has_time)
        return match.entry->mtime_ns;
    struct stat st {};
    if (::stat(match.path.c_str(), &st) != 0)
        return std::nullopt;
    // Widened before the multiplication, so that it is done in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

JsonStatus json_read(const JsonNode& node, GlobInput& out) {
    return JsonRecord("GlobInput")
        .required("pattern", out.pattern)
        .defaulted("path", [&](const JsonNode& n) { return tolm::base::json_read(n, out.path); })
        .read(node);
}

std::string normalised_glob_pattern(std::string_view pattern) {
    std::string out(pattern);
    std::replace(out.begin(), out.end(), '\\', '/');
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

    // Asked before the directory is looked up, so a refused call does not tell whether it exists.
    if (auto refused = ctx.check_permission_for_path("Glob", fmt::format("Glob {} in {}", in.pattern, shown),
                                                     shown, true))
        return ToolResult::error(refused->display());
    tolm::base::log::debug(kGlobTarget, "Running glob pattern={} dir={}", in.pattern, shown);

    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return ToolResult::error("Directory not found: " + shown);

    auto compiled = GlobPathPattern::compile(normalised_glob_pattern(in.pattern));
    if (!compiled)
        return ToolResult::error("Invalid glob pattern: " + compiled.error());

    // Matches whose time cannot be read (dangling links) are left out of the answer, not of the check.
    std::vector<GlobFound> found;
    // Kept apart from found: when only dangling links match, the answer is an empty success and
    // not the message that nothing matched.
    bool matched = false;
    std::optional<std::string> refusal;
    WorkspaceCheck inside(ctx);
    expand_glob(dir, *compiled, [&](const GlobMatch& match) {
        if (!inside(match)) {
            const std::string text = display_path(match.path);
            // Asked for each outside match as it is reached, including ones the cut to 250 would
            // later drop.
            if (auto refused = ctx.check_permission_for_path("Glob", "Glob result " + text, text, true)) {
                // The callback's result can only stop the walk, so the reason travels out through
                // this variable.
                refusal = refused->display();
                return false;
            }
        }
        matched = true;
        if (auto time = glob_match_time(match))
            found.push_back(GlobFound{match.path, *time});
        return true;
    });
    if (refusal)
        return ToolResult::error(std::move(*refusal));
    if (!matched)
        return ToolResult::success(fmt::format("No files matched pattern \"{}\" in {}", in.pattern, shown));

    // Newest first, equal times in walk order; only the listed ones need sorting.
    std::vector<std::size_t> order(found.size());
    // Indices are sorted in place of the entries. An index is also the place in the walk, which
    // settles equal times, as partial_sort is not stable.
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t listed = std::min(found.size(), kGlobListed);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(listed), order.end(),
        [&](std::size_t a, std::size_t b) {
            return found[a].mtime_ns != found[b].mtime_ns ? found[a].mtime_ns > found[b].mtime_ns : a < b;
        });
    std::string out;
    for (std::size_t i = 0; i < listed; ++i) {
        out += display_path(found[order[i]].path);
        out += '\n';
    }
    // With 251 found this says 1 more. Dangling links never entered found, so they are not
    // counted.
    if (found.size() > kGlobListed)
        out += fmt::format("\n... and {} more files (showing first {})\n", found.size() - kGlobListed,
                           kGlobListed);
    return ToolResult::success(std::move(out));
}

}  // namespace ostrel::tools
