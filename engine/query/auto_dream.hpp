// Memory consolidation at the end of an answer: three cheap gates (a day since the last consolidation, five
// transcripts changed since, no consolidation under way) decide whether a sub-agent should go over the
// memory files and tidy them; the memory directory's lock file and state file carry this between runs and
// processes. The sub-agent itself is started through the sub-agent tool (agent_tool.hpp), whatever tools the
// run offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

struct ConsolidationState {
    std::optional<std::uint64_t> last_consolidated_at;  // seconds since the epoch
    std::optional<std::string> lock_etag;               // read, never used; written as null
    bool operator==(const ConsolidationState&) const = default;
};
// Pretty JSON, two-space indent, "last_consolidated_at" then "lock_etag".
std::string consolidation_state_text(const ConsolidationState& state);
// Nothing for a text that is not such an object.
std::optional<ConsolidationState> parse_consolidation_state(std::string_view text);

struct ConsolidationTask {
    std::string prompt;
    std::filesystem::path memory_dir;
    std::filesystem::path state_path;
    std::filesystem::path lock_path;
};

// Seconds since the epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

class AutoDream {
  public:
    static constexpr double kMinHours = 24.0;
    static constexpr std::uint64_t kMinSessions = 5;
    static constexpr std::uint64_t kLockStaleSecs = 3600;

    AutoDream(std::filesystem::path memory_dir, std::filesystem::path transcripts_dir);

    // A task when every gate passes and the lock was taken; nothing when a gate holds; an error when the
    // transcripts could not be listed or the lock could not be written.
    tolm::base::Result<std::optional<ConsolidationTask>, std::error_code> maybe_trigger() const;

    ConsolidationState load_state() const;
    bool time_gate_passes(std::optional<std::uint64_t> last_consolidated_at) const;
    tolm::base::Result<bool, std::error_code> session_gate_passes(
        std::optional<std::uint64_t> last_consolidated_at) const;
    tolm::base::Result<bool, std::error_code> acquire_lock() const;
    std::string consolidation_prompt() const;

    const std::filesystem::path& lock_path() const { return lock_path_; }
    const std::filesystem::path& state_path() const { return state_path_; }

  private:
    std::filesystem::path memory_dir_;
    std::filesystem::path transcripts_dir_;
    std::filesystem::path lock_path_;
    std::filesystem::path state_path_;
};

// Records the consolidation's time in the state file and removes the lock; every failure is ignored.
void finish_consolidation(const ConsolidationTask& task);

// Calls `agent` (in the background mode, which returns once the sub-agent has started) with a copy of the
// run's context, then finishes the consolidation whatever the call gave. Blocking.
void run_consolidation(const tools::Tool& agent, const ConsolidationTask& task,
                       const tools::ToolContext& ctx);

// run_consolidation with the sub-agent tool, on a task of its own that nobody waits for.
void start_consolidation(const ConsolidationTask& task, const tools::ToolContext& ctx);

}  // namespace ostrel::query
