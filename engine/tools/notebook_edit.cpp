#include "engine/tools/notebook_edit.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

using nlohmann::json;

namespace {

constexpr std::string_view kNotebookTarget = "ostrel_tools::notebook_edit";

constexpr std::string_view kNotebookDescription =
    "Edit cells in a Jupyter notebook (.ipynb file). Supports three edit modes:\n"
    "- replace: modify an existing cell's source (requires cell_id)\n"
    "- insert: add a new cell after a given cell (or at the start if no cell_id)\n"
    "- delete: remove a cell (requires cell_id)\n"
    "You MUST read the notebook file before editing.";

tolm::base::Result<json*, std::string> cells_of(json& notebook) {
    if (!notebook.is_object())
        return err(std::string("Notebook has no 'cells' array"));
    auto it = notebook.find("cells");
    if (it == notebook.end() || !it->is_array())
        return err(std::string("Notebook has no 'cells' array"));
    return &*it;
}

// A fresh id of 8 hex digits that no cell of the notebook has yet.
std::string new_cell_id(const json& cells) {
    for (;;) {
        std::string id = tolm::base::random_hex(4);
        bool taken = false;
        for (const auto& cell : cells)
            if (cell.is_object() && cell.contains("id") && cell["id"] == id)
                taken = true;
        if (!taken)
            return id;
    }
}

}  // namespace

JsonStatus json_read(const JsonNode& node, NotebookEditInput& out) {
    return JsonRecord("NotebookEditInput")
        .required("notebook_path", out.notebook_path)
        .defaulted("cell_id", [&](const JsonNode& n) { return tolm::base::json_read(n, out.cell_id); })
        .defaulted("new_source", [&](const JsonNode& n) { return tolm::base::json_read(n, out.new_source); })
        .defaulted("cell_type", out.cell_type)
        .defaulted("edit_mode", out.edit_mode)
        .read(node);
}

json source_lines(std::string_view text) {
    json out = json::array();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(std::string(text.substr(start)));
            break;
        }
        out.push_back(std::string(text.substr(start, nl + 1 - start)));
        start = nl + 1;
    }
    return out;
}

tolm::base::Result<std::size_t, std::string> find_cell_index(const json& cells, const std::string& ref) {
    if (ref.starts_with("cell-")) {
        std::string_view digits = std::string_view(ref).substr(5);
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        const bool all_digits =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (all_digits && ec == std::errc() && end == digits.data() + digits.size()) {
            if (index < cells.size())
                return index;
            return err(
                fmt::format("Cell index {} is out of range (notebook has {} cells)", index, cells.size()));
        }
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& cell = cells[i];
        if (cell.is_object()) {
            auto id = cell.find("id");
            if (id != cell.end() && id->is_string() && id->get_ref<const std::string&>() == ref)
                return i;
        }
    }
    return err(fmt::format("Cell '{}' not found", ref));
}

tolm::base::Result<std::string, std::string> delete_cell(json& notebook, const std::string& ref) {
    auto cells = cells_of(notebook);
    if (!cells)
        return err(std::move(cells).error());
    auto index = find_cell_index(**cells, ref);
    if (!index)
        return err(std::move(index).error());
    (*cells)->erase(*index);
    return fmt::format("Deleted cell '{}' (was at index {})", ref, *index);
}

tolm::base::Result<std::string, std::string> insert_cell(json& notebook,
                                                         const std::optional<std::string>& after,
                                                         const std::string& source,
                                                         const std::string& cell_type) {
    auto cells = cells_of(notebook);
    if (!cells)
        return err(std::move(cells).error());
    std::size_t position = 0;
    if (after) {
        auto index = find_cell_index(**cells, *after);
        if (!index)
            return err(std::move(index).error());
        position = *index + 1;
    }
    const std::string id = new_cell_id(**cells);
    json cell = {{"id", id}, {"metadata", json::object()}, {"source", source_lines(source)}};
    if (cell_type == "markdown") {
        cell["cell_type"] = "markdown";
    } else {
        cell["cell_type"] = "code";
        cell["outputs"] = json::array();
        cell["execution_count"] = nullptr;
    }
    (*cells)->insert((*cells)->begin() + static_cast<std::ptrdiff_t>(position), std::move(cell));
    return fmt::format("Inserted {} cell '{}' at position {}", cell_type, id, position);
}

tolm::base::Result<std::string, std::string> replace_cell(json& notebook, const std::string& ref,
                                                          const std::string& source) {
    auto cells = cells_of(notebook);
    if (!cells)
        return err(std::move(cells).error());
    auto index = find_cell_index(**cells, ref);
    if (!index)
        return err(std::move(index).error());
    json& cell = (**cells)[*index];
    if (!cell.is_object() && !cell.is_null())
        return err(fmt::format("Cell '{}' is not an object", ref));
    cell["source"] = source_lines(source);
    auto type = cell.find("cell_type");
    if (type != cell.end() && *type == "code") {
        cell["outputs"] = json::array();
        cell["execution_count"] = nullptr;
    }
    return fmt::format("Replaced cell '{}' (index {})", ref, *index);
}

std::string NotebookEditTool::description() const {
    return std::string(kNotebookDescription);
}

json NotebookEditTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"notebook_path"}},
            {"properties",
             {{"notebook_path",
               {{"type", "string"}, {"description", "Absolute path to the .ipynb notebook file"}}},
              {"cell_id",
               {{"type", "string"},
                {"description", "Cell ID (UUID or 'cell-N' index). Required for replace/delete."}}},
              {"new_source",
               {{"type", "string"}, {"description", "New cell content. Required for replace/insert."}}},
              {"cell_type",
               {{"type", "string"},
                {"enum", {"code", "markdown"}},
                {"description", "Cell type for insert operations (default: code)"}}},
              {"edit_mode",
               {{"type", "string"},
                {"enum", {"replace", "insert", "delete"}},
                {"description", "Edit mode: replace, insert, or delete (default: replace)"}}}}}};
}

ToolResult NotebookEditTool::execute(json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<NotebookEditInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const NotebookEditInput& in = *parsed;
    const fs::path path = ctx.resolve_path(in.notebook_path);
    if (path_extension(path) != std::optional<std::string>("ipynb"))
        return ToolResult::error("File must have .ipynb extension");
    const std::string shown = display_path(path);
    auto granted = ctx.request_permission_inner(
        ctx.build_permission_request("NotebookEdit", "Edit notebook " + shown, std::nullopt, shown, false));
    if (!granted)
        return ToolResult::error(granted.error().display());

    auto held = hold_file_for_edit(ctx, "NotebookEdit", "Edit notebook", path, *granted);
    if (!held) {
        const auto& failure = held.error();
        if (failure.step == HoldFailure::Step::Open || failure.step == HoldFailure::Step::Read)
            return ToolResult::error("Failed to read notebook: " + failure.text);
        return ToolResult::error(failure.text);
    }
    const std::string& text = held->text;
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    options.max_depth = 1024;
    auto notebook = tolm::base::parse_json(text, options);
    if (!notebook)
        return ToolResult::error("Invalid notebook JSON: " + notebook.error().to_string());
    tolm::base::log::debug(kNotebookTarget, "Editing notebook path={} mode={}", shown, in.edit_mode);

    tolm::base::Result<std::string, std::string> done = err(std::string());
    if (in.edit_mode == "delete") {
        if (!in.cell_id)
            return ToolResult::error("cell_id is required for delete mode");
        done = delete_cell(*notebook, *in.cell_id);
    } else if (in.edit_mode == "insert") {
        if (!in.new_source)
            return ToolResult::error("new_source is required for insert mode");
        done = insert_cell(*notebook, in.cell_id, *in.new_source, in.cell_type);
    } else if (in.edit_mode == "replace") {
        if (!in.cell_id)
            return ToolResult::error("cell_id is required for replace mode");
        if (!in.new_source)
            return ToolResult::error("new_source is required for replace mode");
        done = replace_cell(*notebook, *in.cell_id, *in.new_source);
    } else {
        return ToolResult::error("Unknown edit_mode: " + in.edit_mode);
    }
    if (!done)
        return ToolResult::error(done.error());

    std::string serialised;
    try {
        serialised = notebook->dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return ToolResult::error(std::string("Failed to serialize notebook: ") + e.what());
    }
    auto written = write_atomic_bound(held->file.get(), held->location, serialised);
    if (!written)
        return ToolResult::error("Failed to write notebook: " + written.error());
    written->reset();
    ctx.record_file_change(path, text, serialised, "NotebookEdit");
    return ToolResult::success(std::move(*done));
}

}  // namespace ostrel::tools
