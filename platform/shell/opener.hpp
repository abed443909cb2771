// The URL opener: hands a URL to the system's `open` tool (found through the system-command path, where the
// platform/open stand-in stands on Linux), which shows it in the default browser. The URL travels as one
// argument; nothing reads it as a command line.
#pragma once

#include <string>

#include "platform/shell/shell.hpp"

namespace tolm::shell {

// Runs `open URL` and waits for it; an error text when it cannot start or ends with another status than 0.
ShellResult<void> open_url_with_system(const std::string& url);

}  // namespace tolm::shell
