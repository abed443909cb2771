#include "engine/tools/monitor_tool.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/tasks.hpp"

namespace ostrel::tools {

namespace tasks = core::tasks;

namespace {

std::string status_word(const tasks::TaskStatus& status, bool detailed) {
    if (detailed && status.is_completed())
        return "completed (exit 0)";
    return status.display();
}

}  // namespace

JsonStatus json_read(const JsonNode& node, MonitorAction& out) {
    static constexpr tolm::base::JsonEnumName<MonitorAction> kNames[] = {{"list", MonitorAction::List},
                                                                         {"status", MonitorAction::Status},
                                                                         {"output", MonitorAction::Output},
                                                                         {"cancel", MonitorAction::Cancel}};
    return tolm::base::json_read_enum(node, out, kNames);
}

JsonStatus json_read(const JsonNode& node, MonitorInput& out) {
    return tolm::base::JsonRecord("MonitorInput")
        .defaulted("action", out.action)
        .optional("task_id", out.task_id)
        .read(node);
}

std::string MonitorTool::description() const {
    return "Monitor background tasks started with run_in_background=true. List all tasks, check status, "
           "retrieve "
           "output, or cancel a running task.";
}

nlohmann::json MonitorTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"list", "status", "output", "cancel"}},
            {"default", "list"},
            {"description",
             "Action to perform. 'list' shows all tasks, 'status'/'output' inspect a specific task, 'cancel' "
             "terminates a running task."}}},
          {"task_id",
           {{"type", "string"},
            {"description", "Task ID to inspect or cancel. Required for status, output, cancel actions."}}}}},
    };
}

ToolResult MonitorTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<MonitorInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const MonitorInput in = std::move(*parsed);
    auto& registry = tasks::global_registry();

    if (in.action == MonitorAction::List) {
        const auto all = registry.list();
        if (all.empty())
            return ToolResult::success("No background tasks.");
        std::string text = "Background tasks:";
        for (const auto& t : all)
            text += "\n  " + t.id + " [" + status_word(t.status, false) + "] " + t.description;
        return ToolResult::success(std::move(text));
    }

    const std::string_view action = in.action == MonitorAction::Status   ? "status"
                                    : in.action == MonitorAction::Output ? "output"
                                                                         : "cancel";
    if (!in.task_id)
        return ToolResult::error(fmt::format("task_id required for {} action", action));
    const std::string& id = *in.task_id;
    auto task = registry.get(id);
    if (!task)
        return ToolResult::error("Task " + id + " not found");

    switch (in.action) {
        case MonitorAction::Status:
            return ToolResult::success("Task: " + id + "\nStatus: " + status_word(task->status, true) +
                                       "\nCommand: " + task->description + "\nOutput lines: " +
                                       std::to_string(task->output_lines.size() + task->lines_dropped));
        case MonitorAction::Output: {
            std::string text = task->render_output();
            return ToolResult::success(text.empty() ? std::string("(no output yet)") : std::move(text));
        }
        case MonitorAction::Cancel:
            if (!task->status.is_running())
                return ToolResult::error("Task " + id + " is not running (status: " + task->status.display() +
                                         ")");
            if (task->pid && !task->cancel_token) {
                tolm::base::ProcessOptions o;
                o.search_path = tolm::base::search_path_from_env();
                o.stdout_mode = o.stderr_mode = tolm::base::Output::null;
                o.timeout = std::chrono::seconds(30);
                (void)tolm::base::run("kill", {"-TERM", std::to_string(*task->pid)}, o);
            }
            registry.cancel(id);
            return ToolResult::success("Task " + id + " cancelled.");
        case MonitorAction::List:
            break;
    }
    return ToolResult::error("Task " + id + " not found");
}

}  // namespace ostrel::tools
