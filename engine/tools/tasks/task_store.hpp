// The process-wide list of tracked work items that the task tools keep (TaskCreate ... TaskOutput): one
// record per task, in memory only, shared by every conversation and sub-agent of the process. It is not the
// background-task registry of shell runs and sub-agents. Entries are guarded one map part at a time by
// reader-writer locks; visitors get references that live only for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_nanos.hpp"

namespace ostrel::tools::tasks {

enum class TaskStatus : std::uint8_t { Pending, InProgress, Completed, Deleted, Running, Failed };

// "pending", "in_progress", "completed", "deleted", "running", "failed".
std::string_view status_word(TaskStatus status);
// The status words and "in-progress"; exact and case-sensitive.
std::optional<TaskStatus> parse_status_word(std::string_view text);
// Running or in progress.
bool counts_as_running(TaskStatus status);

struct Task {
    std::string id;
    std::string subject;
    std::string description;
    TaskStatus status = TaskStatus::Pending;
    std::optional<std::string> owner;
    std::vector<std::string> blocks;
    std::vector<std::string> blocked_by;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> output;
    tolm::base::UtcNanos created_at;
    tolm::base::UtcNanos updated_at;

    // All eleven fields; absent ones as null, times in RFC 3339 with "+00:00".
    nlohmann::json to_full_value() const;
    // "blocked_by", "id", "owner", "status", "subject".
    nlohmann::json to_summary_value() const;
};

class TaskStore {
  public:
    TaskStore();
    ~TaskStore();

    // Replaces a task stored under the same id.
    void insert(Task task);
    // Runs `read` on the task under shared access; false when no task has that id.
    bool read(std::string_view id, const std::function<void(const Task&)>& read) const;
    // Runs `change` on the task under exclusive access; false when no task has that id.
    bool change(std::string_view id, const std::function<void(Task&)>& change);
    // Removing an absent id does nothing.
    void remove(std::string_view id);
    // Every task, one map part at a time under that part's shared lock, in no particular order.
    void visit(const std::function<void(const Task&)>& visit) const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The process's task store, created empty on first use.
TaskStore& task_store();

}  // namespace ostrel::tools::tasks
