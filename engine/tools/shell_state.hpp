// The per-session shell state of the Bash tool (the remembered working directory and exported variables,
// carried from one command to the next, in memory for the life of the process) and the completion notice
// text with which background work reports its end to the conversation.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::tools {

struct ShellState {
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> env;
};

// A session's state behind its lock; held only for short copies and updates. Commands run inside the
// sandbox start from and record into `sandboxed`; commands outside it use `state`, which nothing a confined
// command did can reach (a PATH into the writable /tmp, a directory holding a hostile .git/config). What a
// run outside records is copied into both, so the next sandboxed command starts where it ended too.
struct SharedShellState {
    std::mutex mu;
    ShellState state;
    ShellState sandboxed;

    ShellState& of(bool in_sandbox) { return in_sandbox ? sandboxed : state; }
};

// The session's state, created empty on first use; never removed.
std::shared_ptr<SharedShellState> session_shell_state(const std::string& session_id);

// "<tag name="value"...>\nbody\n</tag>": attribute values with control characters turned into spaces and
// &, " and < escaped; the body with trailing white space removed and &, < and > escaped.
std::string completion_notice(std::string_view tag,
                              const std::vector<std::pair<std::string, std::string>>& attributes,
                              std::string_view body);

}  // namespace ostrel::tools
