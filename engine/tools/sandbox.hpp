// Confining shell commands with the sandbox launcher ("sandbox-exec" with a Seatbelt policy): whether a
// command is sandboxed in a context at all, the policy and its parameters (read everything, write only below
// the writable roots minus version-control, engine and credential directories, network only when allowed),
// the launcher's argument list, and the judgement afterwards whether a failure was likely the sandbox's
// doing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::tools {

class ToolContext;

struct SeatbeltProfile {
    std::string policy;
    // Parameter definitions the policy refers to by name, in order.
    std::vector<std::pair<std::string, std::filesystem::path>> params;

    static SeatbeltProfile make(const std::vector<std::filesystem::path>& writable_roots,
                                const std::vector<std::filesystem::path>& read_only_paths, bool network);
    // "-p", the policy, "-D<name>=<path>" per parameter, "--".
    std::vector<std::string> args() const;
};

// The profile to run `command` under, or nothing when it runs unsandboxed (mode off or launcher unusable,
// or an approved program).
std::optional<SeatbeltProfile> profile_for(const ToolContext& ctx, std::string_view command);

// The launcher to start a profiled command with ("/usr/bin/sandbox-exec" on macOS).
std::filesystem::path sandbox_launcher();

// The names kept read-only inside every writable root (".git", ".ostrel", ".ssh", ".aws", ".gnupg"), and
// the canonical targets of those that are links.
std::vector<std::filesystem::path> protected_paths(const std::vector<std::filesystem::path>& writable_roots);

// The command's program word, as written, when the command is one simple program call that may be matched
// against the configured unsandboxed prefixes; nothing for lists, pipes, redirections, substitutions,
// assignments and programs that run other programs.
std::optional<std::string> unsandboxed_prefix(std::string_view command);

// Whether a failed run likely failed because the sandbox blocked it.
bool is_likely_sandbox_denied(int exit_code, std::string_view output, bool network_allowed);

}  // namespace ostrel::tools
