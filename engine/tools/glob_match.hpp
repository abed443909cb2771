// Shell-style glob patterns, the one matcher of Glob and Grep: "?" one character, "*" any run of characters,
// "[...]" a class of characters and ranges ("[!...]" negated, a "]" right after the opening bracket or "!"
// and a "-" at either end taken literally) and "**" as a whole path component for any number of
// directories. Matching is case-sensitive, by Unicode character, and a leading dot needs no literal dot.
// Patterns that do not compile are reported with the position of the fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/tools/file_walk.hpp"

namespace ostrel::tools {

class GlobPattern {
  public:
    // The fault as "Pattern syntax error near position {}: {}" (a byte position).
    static tolm::base::Result<GlobPattern, std::string> compile(std::string_view text);

    // Whether all of `text` matches (invalid UTF-8 bytes count as one character each).
    bool matches(std::string_view text) const;
    // Whether the pattern has no wildcard: it matches exactly its own text.
    bool is_literal() const;
    // The pattern is "**" alone.
    bool is_recursive() const;
    const std::string& text() const { return text_; }

    struct Token {
        enum class Kind : std::uint8_t { Char, AnyChar, AnySequence, Recursive, Class } kind = Kind::Char;
        char32_t ch = 0;                                    // Char
        bool negated = false;                               // Class
        std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
    };

  private:
    std::string text_;
    std::vector<Token> tokens_;
};

// A path pattern cut at its separators, each component compiled.
struct GlobPathPattern {
    bool absolute = false;
    std::vector<GlobPattern> components;
    static tolm::base::Result<GlobPathPattern, std::string> compile(std::string_view pattern);
};

// One path the expansion found. Valid during the call to `emit` only.
struct GlobMatch {
    const std::string& path;
    // What the listing knew of it (its status, time included, where it could be read) and the directory
    // listed; null and empty for a path joined from literal components.
    const WalkedEntry* entry = nullptr;
    std::string_view directory;
};

// Every existing path below `base` that the pattern's components match, in walk order: literal components
// are joined as written, wildcard ones match the entries of a directory in listing order, and "**" matches
// the directory itself and every directory below it (as the last component: every entry below). Links are
// followed and loops skipped as in file_walk; unreadable directories are passed over. Each path is emitted
// once, however many ways the pattern's "**" components reach it. Stops when `emit` returns false.
void expand_glob(const std::filesystem::path& base, const GlobPathPattern& pattern,
                 const std::function<bool(const GlobMatch&)>& emit);

}  // namespace ostrel::tools
