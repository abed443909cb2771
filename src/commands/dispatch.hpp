// The backend end of the command channel: the invocation wrapper (marks the page alive, renders the
// arguments for the log with secrets masked, times the dispatch, writes one log line) and the dispatcher
// (finds the name, decodes the arguments, runs the body on the delivering thread or as a task, answers once).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/app_commands/files.hpp"
#include "src/commands/invocation.hpp"
#include "src/commands/registry.hpp"

namespace tolm::shell {
struct Invocation;
}

namespace tolm::commands {

inline constexpr const char* kLogTarget = "tolm_lib";

// The argument text of the log line: the payload with credential-like and content values masked, the sign-in
// "code" as "***" and "url" arguments as scheme and host only, as compact JSON; raw bytes as "<raw N 字节>".
std::string argument_log_text(const Payload& payload);

// Consumes the invocation and answers it (now or from a task). False, without answering, for a name outside
// the table.
bool dispatch_command(const Registry& registry, const Context& context, Invocation call);

// The wrapper around dispatch_command through which every call passes; returns the handled flag.
bool handle_invoke(const Registry& registry, const Context& context, Invocation call);

// The shell's handler of named commands over a registry and a context; they live as long as the handler.
std::function<bool(shell::Invocation)> shell_handler(std::shared_ptr<const Registry> registry,
                                                     Context context);

// The log line of a page-side message (src/app_commands/files.hpp).
using app_commands::commands::ui_log;

}  // namespace tolm::commands
