#include "engine/tools/file_write.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/formatter.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace {

constexpr std::string_view kWriteTarget = "ostrel_tools::file_write";

constexpr std::string_view kWriteDescription =
    "Writes a file to the local filesystem. This tool will overwrite the existing file if there is one. "
    "Prefer "
    "the Edit tool for modifying existing files. Only use this tool to create new files or for complete "
    "rewrites.";

std::size_t written_lines(std::string_view content) {
    const auto breaks = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    return breaks + (!content.empty() && content.back() != '\n' ? 1 : 0);
}

}  // namespace

JsonStatus json_read(const JsonNode& node, FileWriteInput& out) {
    return JsonRecord("FileWriteInput")
        .required("file_path", out.file_path)
        .required("content", out.content)
        .read(node);
}

std::string FileWriteTool::description() const {
    return std::string(kWriteDescription);
}

nlohmann::json FileWriteTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"file_path", "content"}},
            {"properties",
             {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to write"}}},
              {"content", {{"type", "string"}, {"description", "The content to write to the file"}}}}}};
}

ToolResult FileWriteTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<FileWriteInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const FileWriteInput& in = *parsed;
    const fs::path path = ctx.resolve_path(in.file_path);
    const std::string shown = display_path(path);
    tolm::base::log::debug(kWriteTarget, "Writing file path={}", shown);
    auto granted = ctx.request_permission_inner(
        ctx.build_permission_request("Write", "Write " + shown, std::nullopt, shown, false));
    if (!granted)
        return ToolResult::error(granted.error().display());

    // Where the file really lands: a directory link on the way may lead out of the place the question
    // named. That place is asked about before a directory is made or anything is read or written there.
    // A link in the file's own name is not followed: the file replaces it.
    fs::path target = path;
    bool target_allowed = granted->interactive;
    const auto split = split_path_name(path);
    if (split.parent && !split.parent->empty() && split.name) {
        fs::path dir = *split.parent;
        const fs::path real_dir = resolved(dir);
        const fs::path real = real_dir / *split.name;
        if (real != lexically_normalised(path)) {
            const std::string real_shown = display_path(real);
            auto again = ctx.request_permission_inner(ctx.build_permission_request(
                "Write", "Write " + real_shown, std::nullopt, real_shown, false));
            if (!again)
                return ToolResult::error(again.error().display());
            target = real;
            target_allowed = true;
            dir = real_dir;
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            // Made below the part that exists, held open and placed first: a directory on the way swapped
            // for a link since the question makes nothing outside the place it named (it is asked about
            // again, or nothing is made).
            const auto failed = [&](const std::string& why) {
                return ToolResult::error(
                    fmt::format("Failed to create directory {}: {}", display_path(dir), why));
            };
            auto start = open_directory_start(dir);
            if (!start)
                return failed(start.error());
            if (auto placed = ctx.confirm_in_directory("Write", "Write", target, start->destination(),
                                                       *split.name, false, target_allowed);
                !placed)
                return ToolResult::error(std::move(placed).error());
            if (auto made = make_missing_directories(std::move(*start)); !made)
                return failed(made.error());
        }
    }

    auto locks = lock_files({target}, ctx.cancel_token);
    if (!locks)
        return ToolResult::error("Cancelled");
    // The directory held open from here on, checked once more to be where the question said (it may have
    // been swapped for a link meanwhile).
    auto parent = open_parent_directory(target, false);
    if (!parent)
        return ToolResult::error(fmt::format("Failed to write file {}: {}", shown, parent.error().message()));
    auto confirmed = ctx.confirm_opened_directory("Write", "Write", target, parent->dir.get(), parent->name,
                                                  target_allowed);
    if (!confirmed)
        return ToolResult::error(std::move(confirmed).error());
    std::string old;
    bool is_new = true;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        auto read = tolm::base::read_file(target);
        if (!read)
            return ToolResult::error(
                fmt::format("Failed to read existing file {}: {}", shown, read.error().message()));
        old = std::move(*read);
        is_new = false;
    }
    if (auto written = write_atomic_at(parent->dir.get(), parent->name, in.content); !written)
        return ToolResult::error(
            fmt::format("Failed to write file {}: {}", shown, written.error().message()));
    ctx.record_file_change(path, old, in.content, "Write");
    try_format_file(shown, ctx.config, ctx.cancel_token);

    const std::size_t lines = written_lines(in.content);
    return ToolResult::success(fmt::format("{} {} ({} lines, {} bytes)", is_new ? "Created" : "Wrote", shown,
                                           lines, in.content.size()))
        .with_metadata(
            {{"file_path", shown}, {"is_new", is_new}, {"lines", lines}, {"bytes", in.content.size()}});
}

}  // namespace ostrel::tools
