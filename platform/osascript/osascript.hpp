// osascript of this platform, for the one script the application runs it with:
//   do shell script "<command>" with prompt "<text>" with administrator privileges
// The command's words run as one argv through pkexec (found on the system-command path), which asks for the
// administrator's consent; the program is looked up there by its name too. A dismissed prompt (pkexec's 126)
// reads as macOS prints it, "User canceled. (-128)". Any other script is a syntax error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolm::osascript {

struct AdminScript {
    std::vector<std::string> command;  // the shell command's words
    std::string prompt;
};

// The script's parts, with AppleScript's string escapes undone; nothing when it is not that form.
std::optional<AdminScript> parse(const std::string& script);

struct Outcome {
    int exit = 0;
    std::string out;
    std::string err;
};

// osascript's command line: "-e <script>".
Outcome run(const std::vector<std::string>& args);

}  // namespace tolm::osascript
