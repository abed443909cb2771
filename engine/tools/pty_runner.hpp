// One foreground command of the Bash tool on a pseudo-terminal. The command runs in a fresh bash wrapped in
// a short script that first enters the session's remembered directory and afterwards prints a state block:
// a marker line made fresh for the run ("__OSTREL_SHELL_STATE_" + 128 random bits in hex + "__"), the
// working directory and the exported variables (NUL-separated, as `env -0` prints them). The terminal is
// read on a blocking thread; a time-out or a cancel kills the command's whole process group. The output is
// stripped of terminal escapes, cut to its head and tail with a spill file when long, and the state block is
// written back into the session's ShellState so that the next command starts where this one ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "engine/tools/output_spill.hpp"
#include "engine/tools/sandbox.hpp"
#include "engine/tools/shell_state.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {

inline constexpr unsigned short kPtyRows = 50;
inline constexpr unsigned short kPtyColumns = 220;
inline constexpr std::chrono::milliseconds kPtyPollInterval{20};
inline constexpr std::chrono::seconds kPtyDrainAfterKill{2};

// The state-block marker of one run.
std::string fresh_state_marker();

// What a completed run gives.
struct PtyRun {
    std::string output;  // cleaned, bounded, with the spill trailer when there is one
    // After the marker: the directory, then one "NAME=value" per exported variable. Empty without a marker.
    std::vector<std::string> state_lines;
    int exit_code = -1;
    bool sandboxed = false;  // its state is recorded for sandboxed runs only
};

// The wrapper script around `command` (see the header comment); the directory entered is the remembered
// one, else `context_dir`.
std::string build_wrapper_script(std::string_view command,
                                 const std::optional<std::filesystem::path>& remembered,
                                 const std::filesystem::path& context_dir, std::string_view marker);

// The child's environment on top of the application's: TERM=dumb when there is no TERM, the session's
// exported variables, then the pager and agent variables.
void apply_child_env(tolm::base::ProcessOptions& options, const std::map<std::string, std::string>& exported);

// Runs one command (under the sandbox launcher when a profile is given). An error result for terminal
// failures, a time-out (its text with whatever output was read) and a cancel.
tolm::base::Result<PtyRun, ToolResult> run_pty_once(std::chrono::milliseconds timeout,
                                                    std::string_view command, SharedShellState& state,
                                                    const std::filesystem::path& context_dir,
                                                    const std::filesystem::path& output_dir,
                                                    const std::optional<SeatbeltProfile>& profile,
                                                    const tolm::base::CancellationToken& cancel);
// run_pty_once without a profile, finished into the Bash result.
ToolResult run_pty_foreground(std::chrono::milliseconds timeout, std::string_view command,
                              SharedShellState& state, const std::filesystem::path& context_dir,
                              const std::filesystem::path& output_dir,
                              const tolm::base::CancellationToken& cancel);

// Reads the terminal until its output ends (or goes quiet once the child has exited), then reaps the child.
struct DrivenPty {
    Captured captured;
    int exit_code = -1;
};
DrivenPty drive_pty_child(int reader, tolm::base::Child& child,
                          std::optional<std::filesystem::path> spill_path);

// Drops carriage returns and terminal escape sequences (character sets, CSI, OSC and two-character ones).
std::string strip_ansi(std::string_view text);

// The output before the last marker standing alone on its line (less the line break written before the
// marker) and the state lines after it; the whole input and no state lines when there is no such marker.
struct StateSplit {
    std::string_view output;
    std::vector<std::string> state_lines;
};
StateSplit split_state_block(std::string_view bytes, std::string_view marker);

// The text a capture shows, with its spill file and trailer (label "Full output" or "Partial output").
struct RenderedPty {
    std::string text;
    std::vector<std::string> state_lines;
};
RenderedPty render_captured_pty(Captured captured, std::string_view marker,
                                const std::optional<std::filesystem::path>& spill_path,
                                std::string_view label);

// Writes the run's state block and exported variables into the session's state (the sandboxed side only,
// for a sandboxed run) and makes the Bash result.
ToolResult finish_pty_run(PtyRun run, std::string_view command, SharedShellState& state);

// The names and values of the `export NAME=value` statements of a command text, as written.
std::vector<std::pair<std::string, std::string>> scan_exports(std::string_view command);

}  // namespace ostrel::tools
