// The session's to-do list: the TodoWrite tool, which replaces the whole list on every call after checking
// that ids are unique and that no stored item moves its status backwards, and the file behind it,
// "<engine home>/todos/<session id>.json" (pretty JSON), which the conversation loop's reminder reads
// through load_todos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

// "pending", "in_progress", "completed".
std::string_view todo_status_text(TodoStatus status);
// The text lower-cased (Unicode) and compared exactly with the three forms; otherwise the error
// "Invalid status {quoted lower-cased text}: must be one of ...".
tolm::base::Result<TodoStatus, std::string> todo_status_from_str_ci(std::string_view text);

struct TodoItem {
    std::string id;
    std::string content;
    TodoStatus status = TodoStatus::Pending;
    std::optional<std::string> priority;
};
struct TodoWriteInput {
    std::vector<TodoItem> todos;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TodoItem& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, TodoWriteInput& out);

// The text between double quotes with ", \, tab, CR, LF and NUL escaped and other control characters as
// \u{hex}: how ids and values appear in the tool's messages.
std::string quoted_text(std::string_view text);

// False for an id holding "/", "\" or "..", which could name a file outside the to-do directory.
bool validate_session_id(std::string_view session_id);

// The stored entries of a session, as they stand in the file (any JSON array); empty for a refused id or a
// missing, unreadable or malformed file. Never fails.
std::vector<nlohmann::json> load_todos_in(const std::filesystem::path& dir, std::string_view session_id);
// The same under the engine home's "todos".
std::vector<nlohmann::json> load_todos(std::string_view session_id);

// Writes the list atomically, creating the directory; a refused id writes nothing and is no error.
tolm::base::Result<void, std::string> save_todos_in(const std::filesystem::path& dir,
                                                    std::string_view session_id,
                                                    const std::vector<nlohmann::json>& todos);
tolm::base::Result<void, std::string> save_todos(std::string_view session_id,
                                                 const std::vector<nlohmann::json>& todos);

class TodoWriteTool final : public Tool {
  public:
    std::string name() const override { return "TodoWrite"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
