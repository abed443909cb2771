/*
 * Applies a list of exact replacements in three passes, and writes to disk only in the last. The
 * first resolves the paths and asks permission edit by edit, after which the paths are locked
 * together. The second opens each file, runs resolve_edit on text held in memory and collects the
 * errors of the whole batch. The third writes the finished texts and, when a write fails, walks
 * back over those already written. The last two share the PreparedEdit list, which has one entry
 * per file.
 */
#include "engine/tools/batch_edit.hpp"

#include <fmt/format.h>

#include "base/guard.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/file_edit.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

using tolm::base::UniqueFd;

namespace {

constexpr std::string_view kBatchTarget = "ostrel_tools::batch_edit";

constexpr std::string_view kBatchDescription =
    "Apply multiple file edits atomically. All edits are validated before any file is modified. If any edit "
    "would fail (old_string not found or not unique) the entire batch is rejected with no changes made. If a "
    "write fails mid-batch, already-written files are rolled back.";

// One file of the batch, however many edits name it. old_text stays as read, for the history and
// the rollback, while current_text takes the edits in turn. path is the name for messages;
// location is the confirmed place that is compared and written.
struct PreparedEdit {
    fs::path path;
    fs::path location;
    UniqueFd file;
    std::string old_text;
    std::string current_text;
};

}  // namespace

JsonStatus json_read(const JsonNode& node, SingleEdit& out) {
    return JsonRecord("SingleEdit")
        .required("file_path", out.file_path)
        .required("old_string", out.old_string)
        .required("new_string", out.new_string)
        .read(node);
}

JsonStatus json_read(const JsonNode& node, BatchEditInput& out) {
    return JsonRecord("BatchEditInput")
        .required("edits", out.edits)
        .defaulted("description",
                   [&](const JsonNode& n) { return tolm::base::json_read(n, out.description); })
        .read(node);
}

std::string BatchEditTool::description() const {
    return std::string(kBatchDescription);
}

nlohmann::json BatchEditTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"edits"}},
        {"properties",
         {{"edits",
           {{"type", "array"},
            {"description", "List of edits to apply atomically"},
            {"items",
             {{"type", "object"},
              {"required", {"file_path", "old_string", "new_string"}},
              {"properties",
               {{"file_path", {{"type", "string"}, {"description", "Absolute path to the file to modify"}}},
                {"old_string",
                 {{"type", "string"},
                  {"description", "Text to replace (must occur exactly once in the file)"}}},
                {"new_string", {{"type", "string"}, {"description", "Replacement text"}}}}}}}}},
          {"description",
           {{"type", "string"},
            {"description", "Optional human-readable description of what this batch edit does"}}}}}};
}

ToolResult BatchEditTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<BatchEditInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const BatchEditInput& in = *parsed;
    if (in.edits.empty())
        return ToolResult::error("edits array must not be empty");
    const std::string description = in.description.value_or("batch file edits");

    // Both lists run parallel to in.edits: validation takes paths[i] and grants[i] for edit i, so
    // a pass of this loop must add one to each or leave the function.
    std::vector<fs::path> paths;
    std::vector<PermissionGrant> grants;
    for (const auto& edit : in.edits) {
        paths.push_back(ctx.resolve_path(edit.file_path));
        const std::string shown = display_path(paths.back());
        auto granted = ctx.request_permission_inner(ctx.build_permission_request(
            "BatchEdit", fmt::format("BatchEdit: {} ({})", description, shown), std::nullopt, shown, false));
        if (!granted)
            return ToolResult::error(granted.error().display());
        grants.push_back(*granted);
    }
    // Locking comes after the permissions, so no lock is held while a prompt waits for its answer,
    // and before the first read, so the text that is checked is still the one being replaced at
    // the write. locks must live until the rollback is over.
    auto locks = lock_files(paths, ctx.cancel_token);
    if (!locks)
        return ToolResult::error("Cancelled");

    std::vector<PreparedEdit> prepared;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < in.edits.size(); ++i) {
        const fs::path& path = paths[i];
        const std::string shown = display_path(path);
        tolm::base::log::debug(kBatchTarget, "BatchEdit pre-check path={} index={}", shown, i);
        auto opened = open_regular_file(path);
        if (!opened) {
            errors.push_back(fmt::format("Edit {}: cannot read {}: {}", i, shown, opened.error()));
            continue;
        }
        auto location = ctx.confirm_opened_path("BatchEdit", "BatchEdit", path, opened->get(),
                                                grants[i].interactive, false);
        if (!location) {
            errors.push_back(fmt::format("Edit {}: {}", i, location.error()));
            continue;
        }
        // Looked up afresh for each edit, because push_back may move the entries and leave an
        // earlier pointer dangling. Comparing the confirmed location, not the path, lets two
        // spellings of one file share an entry.
        PreparedEdit* target = nullptr;
        for (auto& p : prepared)
            if (p.location == *location)
                target = &p;
        // Only the first edit of a file reads it, and its handle moves into the entry for the
        // later write. The handle of a repeated edit closes at the end of its pass.
        if (target == nullptr) {
            auto text = read_text_file(opened->get(), kEditableFileBytes);
            if (!text) {
                errors.push_back(fmt::format("Edit {}: cannot read {}: {}", i, shown, text.error()));
                continue;
            }
            prepared.push_back(PreparedEdit{path, std::move(*location), std::move(*opened), *text, *text});
            target = &prepared.back();
        }
        // Matching runs on the text as the earlier edits left it: once edit 0 has turned alpha
        // into ALPHA, edit 1 can look for ALPHA. With replace_all false, old_string must be unique
        // at that moment.
        auto resolved =
            resolve_edit(target->current_text, in.edits[i].old_string, in.edits[i].new_string, false);
        if (!resolved) {
            errors.push_back(fmt::format("Edit {} in {}: {}", i, shown, resolved.error()));
            continue;
        }
        target->current_text = std::move(resolved->new_text);
    }
    if (!errors.empty())
        return ToolResult::error(fmt::format("BatchEdit aborted — {} validation error(s):\n{}", errors.size(),
                                             tolm::base::join_lines(errors)));

    // An index into prepared with the handle that the write gave back; a rollback writes through
    // that handle, not through the one opened for reading.
    std::vector<std::pair<std::size_t, UniqueFd>> written;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        PreparedEdit& p = prepared[i];
        auto done = write_atomic_bound(p.file.get(), p.location, p.current_text);
        if (done) {
            written.emplace_back(i, std::move(*done));
            ctx.record_file_change(p.path, p.old_text, p.current_text, "BatchEdit");
            continue;
        }
        // Restoring goes newest first, and a restore that fails is noted without stopping the
        // others. Files after the failed one have not been written, so they need nothing.
        std::size_t rolled_back = 0;
        std::vector<std::string> rollback_errors;
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            PreparedEdit& w = prepared[it->first];
            auto restored = write_atomic_bound(it->second.get(), w.location, w.old_text);
            if (!restored) {
                rollback_errors.push_back(
                    fmt::format("rollback {}: {}", display_path(w.path), restored.error()));
                continue;
            }
            ++rolled_back;
            ctx.record_file_change(w.path, w.current_text, w.old_text, "BatchEdit");
        }
        std::string text = fmt::format("BatchEdit failed while writing {} ({}). Rolled back {} file(s).",
                                       display_path(p.path), done.error(), rolled_back);
        if (!rollback_errors.empty())
            text += "\nRollback errors:\n" + tolm::base::join_lines(rollback_errors);
        return ToolResult::error(std::move(text));
    }

    nlohmann::json files = nlohmann::json::array();
    for (const auto& p : prepared)
        files.push_back(display_path(p.path));
    // Edits and files are counted apart: three edits over two files give edits_applied 3 and
    // files_modified 2.
    const std::size_t edits = in.edits.size();
    return ToolResult::success(fmt::format("BatchEdit applied {} edit{} across {} file{}.", edits,
                                           edits == 1 ? "" : "s", prepared.size(),
                                           prepared.size() == 1 ? "" : "s"))
        .with_metadata({{"edits_applied", edits}, {"files_modified", prepared.size()}, {"files", files}});
}

}  // namespace ostrel::tools
