/*
 * Turns the shell's call into the dispatcher's by moving name, arguments and responder across.
 */
#include "src/commands/invocation.hpp"

namespace tolm::commands {

Invocation from_shell(shell::Invocation call) {
    Invocation out;
    out.command = std::move(call.command);
    out.payload = std::move(call.args);
    out.reply = std::move(call.responder);
    return out;
}

}  // namespace tolm::commands
