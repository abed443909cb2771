// Splits one shell command line into its simple commands the way a POSIX shell would tokenise it (quotes
// removed, redirections set apart), without expanding or running anything. Lines whose effect cannot be
// known from the text (substitutions, here-documents, compound commands, commands that run other commands)
// are refused, so that the Bash tool's risk check falls back to classifying the whole line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ostrel::core::shell_scan {

struct SimpleCommand {
    // Quoting removed; assignment words included; redirections and their targets left out.
    std::vector<std::string> words;
    // An output redirection to a file other than /dev/null.
    bool writes_file = false;

    // The words, each through quote_word, joined with single spaces.
    std::string text() const;
    bool operator==(const SimpleCommand&) const = default;
};

enum class ScanError : std::uint8_t {
    CommandSubstitution,
    ProcessSubstitution,
    HereDocument,
    CompoundCommand,
    IndirectCommand,
    UnterminatedQuote,
    Malformed,
};

inline constexpr std::size_t kMaxLineBytes = 65536;

// The simple commands of `line`, in order; empty for a line of blanks, comments and separators.
tolm::base::Result<std::vector<SimpleCommand>, ScanError> scan(std::string_view line);

// The word unchanged when it is non-empty and made only of ASCII letters, digits and "-_./=:,@%+";
// otherwise single-quoted, with inner single quotes written as '\''.
std::string quote_word(std::string_view word);

}  // namespace ostrel::core::shell_scan
