/*
 * Keeps background tasks in 16 shards, each a map behind its own shared mutex, so work on one task
 * seldom blocks work on another. A method hashes the id to a shard, locks it, and changes the
 * stored task or copies it out; no reference to a stored task leaves the lock. Output is bounded
 * twice: append_output drops the middle of the stored lines, and render_output then cuts the text
 * to the truncate windows. An unknown id is ignored by the methods that change a task.
 */
#include "engine/core/tasks.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/ids.hpp"
#include "engine/core/truncate.hpp"

namespace ostrel::core::tasks {

namespace {

// Counts newlines plus one, so "a\nb" is 2 and a trailing newline counts as one more line; empty
// text is 0, not 1.
std::uint64_t line_count(std::string_view text) {
    if (text.empty())
        return 0;
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string join_lines(std::vector<std::string>::const_iterator first,
                       std::vector<std::string>::const_iterator last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (it != first)
            out.push_back('\n');
        out.append(*it);
    }
    return out;
}

}  // namespace

std::string TaskStatus::display() const {
    switch (kind_) {
        case Kind::Running:
            return "running";
        case Kind::Completed:
            return "completed";
        case Kind::Failed:
            return "failed: " + message_;
        case Kind::Cancelled:
            return "cancelled";
    }
    // Reached only if kind_ holds a value outside the enum; it gives the function a result on
    // every path.
    return "running";
}

BackgroundTask BackgroundTask::make(std::string description) {
    BackgroundTask t;
    t.id = tolm::base::uuid_v4();
    t.description = std::move(description);
    t.started_at = std::chrono::system_clock::now();
    return t;
}

std::uint64_t dropped_lines(std::string_view full, std::string_view kept) {
    const auto a = line_count(full);
    const auto b = line_count(kept);
    return a > b ? a - b : 0;
}

// Works on this copy of the task without a lock. Which branch runs depends on whether the registry
// has already dropped lines.
std::string BackgroundTask::render_output() const {
    std::string out;
    if (lines_dropped == 0) {
        out = join_lines(output_lines.begin(), output_lines.end());
        // A result means the text was cut; otherwise the joined text is used whole.
        if (auto bounded = truncate::bound_head_tail(out))
            out = std::move(*bounded);
    } else {
        // After a drop the first 2000 elements are the head and the rest is the tail, so the gap
        // lies exactly here. The min keeps the iterator in range for a shorter list.
        const auto split = output_lines.begin() +
                           static_cast<std::ptrdiff_t>(std::min(output_lines.size(), kKeptOutputLines));
        const std::string head = join_lines(output_lines.begin(), split);
        const std::string tail = join_lines(split, output_lines.end());
        const auto head_part = truncate::head_window(head, truncate::kWindowLines, truncate::kWindowBytes);
        const auto tail_part = truncate::tail_window(tail, truncate::kWindowLines, truncate::kWindowBytes);
        // One note covers all three losses: lines cut from the end of the head, lines the registry
        // dropped, and lines cut from the start of the tail.
        const std::uint64_t omitted =
            dropped_lines(head, head_part) + lines_dropped + dropped_lines(tail, tail_part);
        out = std::string(head_part) + "\n\n... (" + std::to_string(omitted) + " lines omitted) ...\n\n" +
              std::string(tail_part);
    }
    if (output_file)
        out += "\n\n" + std::string(output_partial ? "Partial output" : "Full output") + ": " +
               output_file->string();
    return out;
}

TaskRegistry::TaskRegistry() : shards_(std::make_shared<std::array<Shard, kShards>>()) {}

// The same id always gives the same shard, which is what lets a single lock protect a task.
TaskRegistry::Shard& TaskRegistry::shard_of(std::string_view id) const {
    return (*shards_)[std::hash<std::string_view>{}(id) % kShards];
}

std::string TaskRegistry::register_task(BackgroundTask task) {
    // Copied first, because the task is moved into the map before the id is returned.
    std::string id = task.id;
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    shard.tasks.insert_or_assign(id, std::move(task));
    return id;
}

std::optional<BackgroundTask> TaskRegistry::get(std::string_view id) const {
    auto& shard = shard_of(id);
    std::shared_lock lock(shard.mu);
    auto it = shard.tasks.find(std::string(id));
    if (it == shard.tasks.end())
        return std::nullopt;
    return it->second;
}

std::vector<BackgroundTask> TaskRegistry::list() const {
    std::vector<BackgroundTask> out;
    // Shards are locked one after another, so the result is not a picture of a single moment: a
    // task added meanwhile may or may not appear.
    for (auto& shard : *shards_) {
        std::shared_lock lock(shard.mu);
        for (const auto& [id, task] : shard.tasks)
            out.push_back(task);
    }
    // Tasks with equal start times keep the order of the shard walk, which follows the hash and
    // not the order of registration.
    std::stable_sort(out.begin(), out.end(), [](const BackgroundTask& a, const BackgroundTask& b) {
        return a.started_at < b.started_at;
    });
    return out;
}

void TaskRegistry::append_output(std::string_view id, std::string text) {
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    auto it = shard.tasks.find(std::string(id));
    if (it == shard.tasks.end())
        return;
    auto& lines = it->second.output_lines;
    lines.push_back(std::move(text));
    if (lines.size() > kMaxOutputLines) {
        // At 6001 lines this removes 2001, from index 2000 up to 4000, and leaves 4000. The next
        // cut then comes only after another 2001 appends, so the cost of erasing is spread out.
        const std::size_t removed = lines.size() - 2 * kKeptOutputLines;
        lines.erase(lines.begin() + kKeptOutputLines,
                    lines.begin() + static_cast<std::ptrdiff_t>(kKeptOutputLines + removed));
        it->second.lines_dropped += removed;
    }
}

void TaskRegistry::update_status(std::string_view id, TaskStatus status) {
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    auto it = shard.tasks.find(std::string(id));
    // Only cancellation is final. A completed task can still become failed or cancelled, and it
    // keeps its first finish time.
    if (it == shard.tasks.end() || it->second.status.is_cancelled())
        return;
    const bool finished = !status.is_running();
    it->second.status = std::move(status);
    if (finished && !it->second.finished_at)
        it->second.finished_at = std::chrono::system_clock::now();
}

void TaskRegistry::complete(std::string_view id) {
    update_status(id, TaskStatus::completed());
}

void TaskRegistry::cancel(std::string_view id) {
    std::optional<tolm::base::CancellationToken> token;
    {
        auto& shard = shard_of(id);
        std::shared_lock lock(shard.mu);
        auto it = shard.tasks.find(std::string(id));
        if (it == shard.tasks.end())
            return;
        // The token is copied so that the lock can be released before it fires. A cancel callback
        // that calls the registry for this task would otherwise wait on a lock its own thread
        // holds.
        token = it->second.cancel_token;
    }
    if (token)
        token->cancel();
    update_status(id, TaskStatus::cancelled());
}

void TaskRegistry::set_output_file(std::string_view id, std::filesystem::path path, bool partial) {
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    auto it = shard.tasks.find(std::string(id));
    if (it == shard.tasks.end())
        return;
    it->second.output_file = std::move(path);
    it->second.output_partial = partial;
}

void TaskRegistry::set_pid(std::string_view id, std::uint32_t pid) {
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mu);
    auto it = shard.tasks.find(std::string(id));
    if (it != shard.tasks.end())
        it->second.pid = pid;
}

TaskRegistry& global_registry() {
    // Never deleted, so threads still running while the process exits can go on using it. The
    // language makes the first call initialize it once, even with several threads.
    static TaskRegistry* registry = new TaskRegistry();
    return *registry;
}

}  // namespace ostrel::core::tasks
