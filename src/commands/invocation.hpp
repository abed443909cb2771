// One named command from the page as the dispatcher sees it, independent of the window: the name, the
// argument payload (a JSON object, or raw bytes) and the answer channel, which answers exactly once.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell/shell.hpp"

namespace tolm::commands {

using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, RawBytes>;

// The answer channel of one call, shared with the shell: answers exactly once; a call whose last copy goes
// unanswered is rejected with "Command {} answered nothing".
using Reply = shell::Responder;

struct Invocation {
    std::string command;
    Payload payload = nlohmann::json::object();
    Reply reply;
};

// The shell's invocation as the dispatcher's: the argument object as the payload, answers to its responder.
Invocation from_shell(shell::Invocation call);

}  // namespace tolm::commands
