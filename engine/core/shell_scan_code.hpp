// What code of another language that a command line carries (awk's program, perl -e, python -c, ruby -e,
// node -e, php -r, lua -e, osascript -e) hands to a shell or runs as a program, and what it prints, as far as
// the code writes it out: the shell check judges those texts as shell text of their own. The code is read as
// its language tokenises it (strings, comments, calls), not run; what the code computes (a variable, a string
// it builds from parts it reads) is not known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core::shell_scan {

enum class CodeLanguage : std::uint8_t { Awk, Perl, Python, Ruby, JavaScript, Php, Lua, AppleScript };

// The language a program (its base name, a version after it allowed: "python3.12", "perl5.36") runs code
// of; nothing for any other program.
std::optional<CodeLanguage> code_language(std::string_view program);

// The shell texts that `code` runs. Where the code calls a shell or a program (a call whose name holds
// system, exec, spawn, popen, shell, run, call, output, capture, pipe or open: os.system, subprocess.run,
// execSync, shell_exec, os.execute, do shell script...; a command literal: backquotes, qx, %x; awk's pipes
// to and from a command), every string the code writes is such a text, and so is each argument of such a
// call made of several strings joined, and the call's arguments as one program list ("rm", "-rf", "/").
// Linear in the code.
std::vector<std::string> shell_texts_of_code(std::string_view code, CodeLanguage language);

// Every string `code` writes, in order: what it prints as far as the text shows it.
std::vector<std::string> strings_of_code(std::string_view code, CodeLanguage language);

}  // namespace ostrel::core::shell_scan
