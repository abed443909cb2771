/*
 * Takes apart one fixed form of AppleScript statement and runs its command through pkexec. The
 * parser walks the script from left to right with one shared position and refuses it at the first
 * part that does not fit. The command's first word is then replaced by a program found on the
 * system-command path, and pkexec's result is turned into osascript's kind of output and error
 * text.
 */
#include "platform/osascript/osascript.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/system_command.hpp"

namespace tolm::osascript {
namespace {

// An AppleScript string starting at `pos` (at its opening quote): its text, and where it ends.
std::optional<std::pair<std::string, std::size_t>> quoted(const std::string& s, std::size_t pos) {
    if (pos >= s.size() || s[pos] != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
            continue;
        }
        if (s[i] == '"')
            return std::make_pair(out, i + 1);
        out += s[i];
    }
    // The closing quote never came.
    return std::nullopt;
}

// Moves pos only on a match. pos may equal the length of s but not pass it, as compare would then
// throw; quoted() keeps to that by returning at most s.size().
bool expect(const std::string& s, std::size_t& pos, std::string_view word) {
    if (s.compare(pos, word.size(), word) != 0)
        return false;
    pos += word.size();
    return true;
}

// Splits on spaces and tabs alone. Quotes inside the command mean nothing here, so an argument
// that holds a space comes out as two words.
std::vector<std::string> words(const std::string& command) {
    std::vector<std::string> out;
    std::string current;
    for (char c : command) {
        if (c == ' ' || c == '\t') {
            if (!current.empty())
                out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

// A program on the system-command path, by the name the script gives (the macOS path's last part).
std::string program_path(const std::string& program) {
    // "/bin/launchctl" becomes "launchctl", and the first folder with an executable of that name
    // wins. If there is none, the script's own path is passed on.
    const std::string name = std::filesystem::path(program).filename().string();
    for (const auto& dir : base::system_command_path()) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return program;
}

}  // namespace

std::optional<AdminScript> parse(const std::string& script) {
    std::size_t pos = 0;
    if (!expect(script, pos, "do shell script "))
        return std::nullopt;
    auto command = quoted(script, pos);
    if (!command)
        return std::nullopt;
    pos = command->second;
    if (!expect(script, pos, " with prompt "))
        return std::nullopt;
    auto prompt = quoted(script, pos);
    if (!prompt)
        return std::nullopt;
    pos = prompt->second;
    // The position has to be at the very end, so extra words after the last clause make the script
    // invalid.
    if (!expect(script, pos, " with administrator privileges") || pos != script.size())
        return std::nullopt;
    AdminScript a{words(command->first), prompt->first};
    // run() reads the first word without a check, so a command of nothing but blanks must be
    // refused here.
    if (a.command.empty())
        return std::nullopt;
    return a;
}

Outcome run(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "-e")
        return {1, "", "usage: osascript -e statement\n"};
    auto script = parse(args[1]);
    if (!script)
        return {1, "",
                "0:0: syntax error: 这个 osascript 只认 do shell script … with administrator privileges "
                "(-2741)\n"};
    std::vector<std::string> argv = script->command;
    argv[0] = program_path(argv[0]);
    // The ten minutes cover the wait for the administrator's consent as well as the command
    // itself.
    auto ran = base::run_system_command("pkexec", argv, std::chrono::minutes(10));
    if (!ran)
        return {1, "", "0:0: execution error: " + ran.error().message() + " (-2700)\n"};
    // Has to come before the general failure check, which would report the dismissal as an
    // ordinary error with code 126.
    if (ran->status.exited && ran->status.code == 126)
        return {1, "", "0:0: execution error: User canceled. (-128)\n"};
    if (!ran->status.success())
        return {
            1, "",
            "0:0: execution error: " + ran->stderr_bytes + " (" + std::to_string(ran->status.code) + ")\n"};
    return {0, ran->stdout_bytes, ""};
}

}  // namespace tolm::osascript
