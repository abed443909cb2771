#include "engine/tools/tasks/todo_write.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/unicode.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

namespace utf8 = tolm::base::utf8;

std::string_view todo_marker(TodoStatus status) {
    switch (status) {
        case TodoStatus::Pending:
            return "[ ]";
        case TodoStatus::InProgress:
            return "[~]";
        case TodoStatus::Completed:
            return "[x]";
    }
    return "[ ]";
}

std::filesystem::path todo_home() {
    return core::Settings::config_dir() / "todos";
}

// The status each stored entry records (well-formed entries only; the last of an id wins).
std::map<std::string, TodoStatus> stored_statuses(const std::vector<nlohmann::json>& stored) {
    std::map<std::string, TodoStatus> out;
    for (const auto& entry : stored) {
        if (!entry.is_object())
            continue;
        auto id = entry.find("id");
        auto status = entry.find("status");
        // The end checks come before the iterators are dereferenced, and the type checks before
        // get<std::string>(), which throws on a value of another type.
        if (id == entry.end() || !id->is_string() || status == entry.end() || !status->is_string())
            continue;
        // An entry with an unknown status, say "done", is left out of the map, so its id is later
        // treated as new.
        if (auto parsed = todo_status_from_str_ci(status->get<std::string>()))
            out.insert_or_assign(id->get<std::string>(), *parsed);
    }
    return out;
}

// The first backward move in list order, as its error text.
std::optional<std::string> backward_move(const std::vector<TodoItem>& todos,
                                         const std::map<std::string, TodoStatus>& stored) {
    for (const auto& item : todos) {
        auto it = stored.find(item.id);
        // An id with no stored status may start anywhere, even as completed, and an unchanged
        // status passes.
        if (it == stored.end() || it->second == item.status)
            continue;
        if (it->second == TodoStatus::InProgress && item.status == TodoStatus::Pending)
            return "Task " + quoted_text(item.id) +
                   ": cannot move status backwards (\"in_progress\" \u2192 \"pending\").";
        // Equal statuses were passed over above, so any item reaching this with a completed entry
        // is a change and is refused. Skipping ahead is fine: stored pending to completed matches
        // neither check.
        if (it->second == TodoStatus::Completed)
            return "Task " + quoted_text(item.id) +
                   ": cannot change status of a completed task (currently \"completed\" \u2192 \"" +
                   std::string(todo_status_text(item.status)) + "\").";
    }
    return std::nullopt;
}

nlohmann::json stored_form(const TodoItem& item) {
    // stored_statuses reads "id" and "status" back on the next call, so these keys and the status
    // text must stay in step with it.
    nlohmann::json entry = {
        {"content", item.content}, {"id", item.id}, {"status", todo_status_text(item.status)}};
    // An absent priority leaves the key out of the file and is not written as null.
    if (item.priority)
        entry["priority"] = *item.priority;
    return entry;
}

}  // namespace

std::string_view todo_status_text(TodoStatus status) {
    switch (status) {
        case TodoStatus::Pending:
            return "pending";
        case TodoStatus::InProgress:
            return "in_progress";
        case TodoStatus::Completed:
            return "completed";
    }
    return "pending";
}

tolm::base::Result<TodoStatus, std::string> todo_status_from_str_ci(std::string_view text) {
    const std::string lower = core::to_lowercase(text);
    for (auto s : {TodoStatus::Pending, TodoStatus::InProgress, TodoStatus::Completed})
        if (lower == todo_status_text(s))
            return s;
    return tolm::base::err("Invalid status " + quoted_text(lower) +
                           ": must be one of \"pending\", \"in_progress\", or \"completed\".");
}

JsonStatus json_read(const tolm::base::JsonNode& node, TodoItem& out) {
    return JsonRecord("TodoItem")
        .required("id", out.id)
        .required("content", out.content)
        .required("status",
                  [&out](const tolm::base::JsonNode& n) -> JsonStatus {
                      std::string text;
                      // A value that is not a string keeps the reader's own error; the status
                      // parser sees strings only. The capture of out by reference holds because
                      // the record is read within this same statement.
                      if (auto r = tolm::base::json_read(n, text); !r)
                          return r;
                      auto status = todo_status_from_str_ci(text);
                      if (!status)
                          return tolm::base::err(tolm::base::json_custom_error(status.error(), n));
                      out.status = *status;
                      return {};
                  })
        .defaulted("priority", out.priority)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TodoWriteInput& out) {
    return JsonRecord("TodoWriteInput").required("todos", out.todos).read(node);
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = utf8::decode_at(text, pos);
        const char32_t c = d.scalar;
        // A decoded length of 0 is advanced as one byte; without this the loop would never end.
        const std::size_t len = d.length == 0 ? 1 : d.length;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    utf8::append(out, c);
        }
        pos += len;
    }
    out += '"';
    return out;
}

bool validate_session_id(std::string_view session_id) {
    // ".." is refused anywhere in the id, not just as a path part: "a..b" fails while "a.b"
    // passes.
    return session_id.find('/') == std::string_view::npos &&
           session_id.find('\\') == std::string_view::npos && session_id.find("..") == std::string_view::npos;
}

std::vector<nlohmann::json> load_todos_in(const std::filesystem::path& dir, std::string_view session_id) {
    if (!validate_session_id(session_id))
        return {};
    auto text = tolm::base::read_file(dir / (std::string(session_id) + ".json"));
    // Each failure here ends in the same empty list, which execute cannot tell from a session
    // without a list, so no backward move is found then.
    if (!text || !utf8::is_valid(*text))
        return {};
    auto parsed = tolm::base::parse_json(*text);
    if (!parsed || !parsed->is_array())
        return {};
    // Only the outer array is checked; its elements may be of any JSON type, so callers must test
    // each one before using it, as stored_statuses does.
    return std::vector<nlohmann::json>(parsed->begin(), parsed->end());
}

std::vector<nlohmann::json> load_todos(std::string_view session_id) {
    return load_todos_in(todo_home(), session_id);
}

tolm::base::Result<void, std::string> save_todos_in(const std::filesystem::path& dir,
                                                    std::string_view session_id,
                                                    const std::vector<nlohmann::json>& todos) {
    if (!validate_session_id(session_id))
        return {};
    // The directory has to exist before the atomic write, as on the first save under a new home.
    if (auto made = tolm::base::ensure_dir(dir); !made)
        return tolm::base::err(tolm::base::io_error_text(dir, made.error().message()));
    const auto path = dir / (std::string(session_id) + ".json");
    // The vector converts to a JSON array even when empty, so clearing the list leaves a file that
    // load_todos_in still accepts.
    if (auto written = tolm::base::write_file_atomic(path, pretty_json(nlohmann::json(todos))); !written)
        return tolm::base::err(tolm::base::io_error_text(written.error()));
    return {};
}

tolm::base::Result<void, std::string> save_todos(std::string_view session_id,
                                                 const std::vector<nlohmann::json>& todos) {
    return save_todos_in(todo_home(), session_id, todos);
}

std::string TodoWriteTool::description() const {
    return "Write and manage a todo/task list. Provide the complete list of todos each time (this replaces "
           "the "
           "entire list). Use this to track progress on multi-step tasks.";
}

nlohmann::json TodoWriteTool::input_schema() const {
    const nlohmann::json string_type = {{"type", "string"}};
    // Built separately and moved into the "items" slot below. The enum offers the lower-case forms
    // only, although the reader also takes other casings, and "priority" is missing from
    // "required" because it may be absent.
    nlohmann::json item = {
        {"type", "object"},
        {"required", nlohmann::json::array({"id", "content", "status"})},
        {"properties",
         {
             {"id", string_type},
             {"content", string_type},
             {"status",
              {{"type", "string"}, {"enum", nlohmann::json::array({"pending", "in_progress", "completed"})}}},
             {"priority", string_type},
         }},
    };
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"todos"})},
        {"properties",
         {{"todos",
           {{"type", "array"},
            {"description", "The complete list of todo items"},
            {"items", std::move(item)}}}}},
    };
}

ToolResult TodoWriteTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<TodoWriteInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const auto& todos = parsed->todos;
    tolm::base::log::debug("ostrel_tools::todo_write", "Writing todo list; count={}", todos.size());

    std::set<std::string_view> seen;
    for (const auto& item : todos)
        if (!seen.insert(item.id).second)
            return ToolResult::error("Duplicate task ID " + quoted_text(item.id) +
                                     " in the provided list. IDs must be unique.");
    // Runs before anything is saved, so a refused call leaves the stored list as it was. One bad
    // item refuses the whole call.
    if (auto refused = backward_move(todos, stored_statuses(load_todos(ctx.session_id))))
        return ToolResult::error(std::move(*refused));

    std::size_t completed = 0;
    std::size_t in_progress = 0;
    for (const auto& item : todos) {
        completed += item.status == TodoStatus::Completed ? 1 : 0;
        in_progress += item.status == TodoStatus::InProgress ? 1 : 0;
    }
    const std::size_t total = todos.size();
    // Pending is what remains: with four items, one completed and two in progress, it is 4 - 1 - 2
    // = 1. Each item has one status, so the subtraction cannot go below zero.
    const std::size_t pending = total - completed - in_progress;

    std::string text =
        fmt::format("Todo list updated ({} total: {} pending, {} in progress, {} completed)\n\n", total,
                    pending, in_progress, completed);
    std::vector<nlohmann::json> stored;
    stored.reserve(total);
    // One pass fills both the report and the entries to save, so the two keep the caller's order.
    for (const auto& item : todos) {
        text += fmt::format("{} {} ({})\n", todo_marker(item.status), item.content, item.id);
        stored.push_back(stored_form(item));
    }
    // The outcome is held back so that a failure can be added after the summary.
    auto saved = save_todos(ctx.session_id, stored);

    // The test on total keeps an empty list, where 0 == 0, from being praised as finished; such a
    // list gets neither closing text.
    if (total > 0 && completed == total) {
        text += "\n\nAll tasks completed! Great work \u2014 the session todo list is fully done.";
    } else if (total > 0) {
        if (in_progress > 0)
            text += fmt::format(
                "\n\nReminder: {} task{} are in_progress \u2014 complete them before marking the session "
                "done.",
                in_progress, in_progress == 1 ? "" : "s");
        // Items in progress count as open too, so the four items above give 4 - 1 = 3 and "3 tasks
        // are still incomplete", after a reminder about the two in progress.
        const std::size_t open = total - completed;
        text += fmt::format("\n\nWARNING: {} task{} still incomplete. Continue working on them.", open,
                            open == 1 ? " is" : "s are");
    }
    // A failed save does not turn the call into an error: the report still goes out as a success
    // with the reason at its end.
    if (!saved)
        text += "\n\nNote: the list was not saved: " + saved.error();
    // The same figures as in the heading line, as numbers, so a consumer need not parse the text.
    nlohmann::json counts = {
        {"total", total}, {"completed", completed}, {"in_progress", in_progress}, {"pending", pending}};
    return ToolResult::success(std::move(text)).with_metadata(std::move(counts));
}

}  // namespace ostrel::tools::tasks
