#include "engine/tools/tasks/task_store.hpp"

#include <mutex>
#include <unordered_map>

#include "engine/tools/tasks/sharded.hpp"

namespace ostrel::tools::tasks {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string task_time_text(tolm::base::UtcNanos t) {
    return tolm::base::format_rfc3339_nanos(t, tolm::base::Rfc3339Zone::Offset);
}

}  // namespace

std::string_view status_word(TaskStatus status) {
    switch (status) {
        case TaskStatus::Pending:
            return "pending";
        case TaskStatus::InProgress:
            return "in_progress";
        case TaskStatus::Completed:
            return "completed";
        case TaskStatus::Deleted:
            return "deleted";
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Failed:
            return "failed";
    }
    return "pending";
}

std::optional<TaskStatus> parse_status_word(std::string_view text) {
    if (text == "in-progress")
        return TaskStatus::InProgress;
    for (auto s : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Completed, TaskStatus::Deleted,
                   TaskStatus::Running, TaskStatus::Failed})
        if (status_word(s) == text)
            return s;
    return std::nullopt;
}

bool counts_as_running(TaskStatus status) {
    return status == TaskStatus::Running || status == TaskStatus::InProgress;
}

nlohmann::json Task::to_full_value() const {
    return {
        {"id", id},
        {"subject", subject},
        {"description", description},
        {"status", status_word(status)},
        {"owner", optional_text(owner)},
        {"blocks", blocks},
        {"blocked_by", blocked_by},
        {"metadata", metadata ? *metadata : nlohmann::json(nullptr)},
        {"output", optional_text(output)},
        {"created_at", task_time_text(created_at)},
        {"updated_at", task_time_text(updated_at)},
    };
}

nlohmann::json Task::to_summary_value() const {
    return {
        {"id", id},
        {"subject", subject},
        {"status", status_word(status)},
        {"owner", optional_text(owner)},
        {"blocked_by", blocked_by},
    };
}

struct TaskStore::Parts : Sharded<std::unordered_map<std::string, Task>, 32> {};

TaskStore::TaskStore() : parts_(std::make_unique<Parts>()) {}
TaskStore::~TaskStore() = default;

void TaskStore::insert(Task task) {
    auto& part = parts_->part_of(task.id);
    std::unique_lock lock(part.mu);
    std::string key = task.id;
    part.map.insert_or_assign(std::move(key), std::move(task));
}

bool TaskStore::read(std::string_view id, const std::function<void(const Task&)>& read) const {
    const auto& part = parts_->part_of(id);
    std::shared_lock lock(part.mu);
    auto it = part.map.find(std::string(id));
    if (it == part.map.end())
        return false;
    read(it->second);
    return true;
}

bool TaskStore::change(std::string_view id, const std::function<void(Task&)>& change) {
    auto& part = parts_->part_of(id);
    std::unique_lock lock(part.mu);
    auto it = part.map.find(std::string(id));
    if (it == part.map.end())
        return false;
    change(it->second);
    return true;
}

void TaskStore::remove(std::string_view id) {
    auto& part = parts_->part_of(id);
    std::unique_lock lock(part.mu);
    part.map.erase(std::string(id));
}

void TaskStore::visit(const std::function<void(const Task&)>& visit) const {
    for (const auto& part : parts_->parts()) {
        std::shared_lock lock(part.mu);
        for (const auto& [id, task] : part.map)
            visit(task);
    }
}

TaskStore& task_store() {
    static TaskStore store;
    return store;
}

}  // namespace ostrel::tools::tasks
