// Grep's reading of a regular expression: RE2's syntax with the meanings ripgrep gives it, whose syntax the
// model writes. \w, \d and \s and their negations are Unicode classes, inside brackets too, \b and \B
// stand between Unicode word characters and the rest, and a class may nest classes and join its parts with
// &&, -- and ~~ (grep_class_set.hpp). The pattern is read once into a tree; from the tree
// come the expression RE2 runs, the literal text every match holds and, where RE2 cannot say a thing exactly
// (a boundary beside text that may or may not be a word character, a negated class holding \W or \S), a check
// of each line RE2 finds by a small matcher of our own that walks the same tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace ostrel::tools {

class LineMatcher;

// One compiled pattern, for the lines of one call: its checks keep caches, so one thread uses it at a time.
class GrepPattern {
  public:
    struct Settings {
        bool case_insensitive = false;
        bool dot_matches_newline = false;
    };
    // The error is the text that follows "Invalid regex: ".
    static tolm::base::Result<std::unique_ptr<GrepPattern>, std::string> compile(std::string_view pattern,
                                                                                 Settings settings);
    ~GrepPattern();
    GrepPattern(const GrepPattern&) = delete;
    GrepPattern& operator=(const GrepPattern&) = delete;

    // Matches in every line the pattern matches in; in those only when `exact()`, else each line it
    // matches in is then checked by `matches_line`. Its anchors match at line breaks and it never matches a
    // line feed, so that, where `whole_text()`, it can be run over a text of many lines at once: a match
    // then lies within one line and, where `exact()`, that line matches.
    const re2::RE2& expression() const { return *expression_; }
    bool exact() const { return checker_ == nullptr; }
    // Whether the expression reads the same over a whole text as over each of its lines: no anchor at the
    // very start or end of the subject, no inline flags that turn the line anchors off, no \C.
    bool whole_text() const { return whole_text_; }
    // Whether the pattern matches somewhere in `line` (a line without its line feed). A cancel of `cancel`
    // may cut a long check short, with false.
    // Bytes that are not UTF-8 match nothing, and are no word character to a boundary (where the line is
    // checked by the matcher of our own; RE2's boundaries of an exact expression take them for nothing).
    bool matches_line(std::string_view line, const tolm::base::CancellationToken* cancel = nullptr) const;
    // Whether a line holds bytes that are not UTF-8 but that the expression reads as a character: a match
    // of the expression in such a line must be confirmed by `matches_line`.
    static bool misread(std::string_view line);

    // The whole pattern, when it is nothing but this text compared exactly.
    const std::string& literal() const { return literal_; }
    // Text every match holds, compared exactly; empty where the reader cannot be sure of any.
    const std::string& required_text() const { return required_; }
    // The whole pattern, when it is nothing but a choice of these texts ("foo|bar"), each compared exactly.
    const std::vector<std::string>& literal_alternatives() const { return literal_alternatives_; }
    // Texts one of which every match holds, compared exactly (at most NeedleSearch::kMaxNeedles of them);
    // empty where the reader cannot be sure of any.
    const std::vector<std::string>& required_alternatives() const { return required_alternatives_; }

  private:
    GrepPattern();
    bool matches_utf8_line(std::string_view line, const tolm::base::CancellationToken* cancel) const;
    std::unique_ptr<re2::RE2> expression_;
    std::unique_ptr<LineMatcher> checker_;
    std::string literal_;
    std::string required_;
    std::vector<std::string> literal_alternatives_;
    std::vector<std::string> required_alternatives_;
    bool whole_text_ = false;
};

}  // namespace ostrel::tools
