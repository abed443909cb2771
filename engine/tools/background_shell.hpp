// Bash commands run in the background: a task in the engine's background-task registry, bash as a plain
// child with piped output in its own process group, its output recorded line by line and kept whole in a file
// under the tool-output directory, bounded by the call's time-out, cancellable through the registry, and
// (when asked) a completion notice to the conversation when it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::tools {

class ToolContext;
struct SharedShellState;

inline constexpr std::size_t kBackgroundLineLimit = 262144;
inline constexpr std::chrono::seconds kBackgroundDrainAfterKill{2};

// Registers the task, starts the run detached and gives the start text for the model. The run starts in
// the session's remembered directory; exported variables are not carried into it.
std::string start_background_run(const std::string& command, std::chrono::milliseconds timeout,
                                 SharedShellState& state, const std::filesystem::path& output_dir,
                                 const ToolContext& ctx, std::optional<bool> notify);

}  // namespace ostrel::tools
