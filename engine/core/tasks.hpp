// The process-wide registry of background tasks (shell commands and agents run in the background): one
// record per task with its status, process id, captured output lines (bounded by count) and output file.
// In memory only; copies of tasks are handed out, and the registry is safe to use from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.hpp"

namespace ostrel::core::tasks {

class TaskStatus {
  public:
    enum class Kind : std::uint8_t { Running, Completed, Failed, Cancelled };

    static TaskStatus running() { return {Kind::Running, {}}; }
    static TaskStatus completed() { return {Kind::Completed, {}}; }
    static TaskStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static TaskStatus cancelled() { return {Kind::Cancelled, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    bool is_running() const { return kind_ == Kind::Running; }
    bool is_completed() const { return kind_ == Kind::Completed; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    // "running", "completed", "failed: {message}", "cancelled".
    std::string display() const;
    bool operator==(const TaskStatus&) const = default;

  private:
    TaskStatus(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_ = Kind::Running;
    std::string message_;
};

struct BackgroundTask {
    std::string id;  // a random UUID v4, lower-case
    std::string description;
    TaskStatus status = TaskStatus::running();
    std::vector<std::string> output_lines;
    std::optional<std::filesystem::path> output_file;
    bool output_partial = false;
    std::optional<std::uint32_t> pid;
    std::uint64_t lines_dropped = 0;
    std::optional<tolm::base::CancellationToken> cancel_token;
    std::chrono::system_clock::time_point started_at;
    std::optional<std::chrono::system_clock::time_point> finished_at;

    // A running task with a fresh id, started now.
    static BackgroundTask make(std::string description);
    // The captured output for the model, head and tail around a note of omitted lines when lines were
    // dropped, and the output file's path last.
    std::string render_output() const;
};

// Lines a cut removed: line count of `full` minus that of `kept` (0 when negative).
std::uint64_t dropped_lines(std::string_view full, std::string_view kept);

inline constexpr std::size_t kMaxOutputLines = 6000;
inline constexpr std::size_t kKeptOutputLines = 2000;

class TaskRegistry {
  public:
    TaskRegistry();

    // Stores the task under its id (replacing one stored there) and gives the id.
    std::string register_task(BackgroundTask task);
    std::optional<BackgroundTask> get(std::string_view id) const;
    // Oldest first.
    std::vector<BackgroundTask> list() const;
    // Adds one element; past kMaxOutputLines the middle is dropped down to the first and last 2000.
    void append_output(std::string_view id, std::string text);
    // A cancelled task stays cancelled; the first status other than running records the finish time.
    void update_status(std::string_view id, TaskStatus status);
    void complete(std::string_view id);
    // Fires the task's token (outside every lock), then marks it cancelled.
    void cancel(std::string_view id);
    void set_output_file(std::string_view id, std::filesystem::path path, bool partial);
    void set_pid(std::string_view id, std::uint32_t pid);

  private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, BackgroundTask> tasks;
    };
    Shard& shard_of(std::string_view id) const;
    std::shared_ptr<std::array<Shard, kShards>> shards_;
};

// The process's registry, created on first use.
TaskRegistry& global_registry();

}  // namespace ostrel::core::tasks
