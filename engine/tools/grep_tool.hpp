// The engine's "Grep" tool: a regular expression (RE2) searched line by line in one file or, for anything
// else, in the files of a directory tree (the shared walk: listing order, links followed, loops skipped),
// leaving out names that begin with "." and "target", "node_modules" and "__pycache__", files that hold a NUL
// byte (data), and files filtered out by type or by a name glob. Bytes that are not UTF-8 are searched as
// they are and match nothing; a line shown with them shows U+FFFD in their place. Answers with file paths,
// match counts or matching lines with context; a directory search stops after the head limit's worth of
// entries, and names the files it could not read to their end, with why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "engine/tools/grep_needles.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {

class GrepPattern;

struct GrepInput {
    std::string pattern;
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::optional<std::string> glob;
    std::string output_mode = "files_with_matches";
    std::optional<std::uint64_t> context;
    bool case_insensitive = false;     // "-i"
    std::optional<bool> line_numbers;  // "-n"
    std::optional<std::uint64_t> head_limit;
    bool multiline = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, GrepInput& out);

std::string_view default_output_mode();

// The lines of a text in which a pattern matches, each line searched alone (a "\n" ends a line and a "\r"
// right before it is not part of it). Where the pattern's expression reads the same over the whole text
// (GrepPattern::whole_text) one pass over the text finds the lines, each checked on its line alone only where
// the expression is not exact; a plain word, or text every match holds, is looked for directly. The pattern
// must outlive the search.
class LineSearch {
  public:
    // A cancel of `cancel` ends the search early (`cancelled`).
    explicit LineSearch(const GrepPattern& pattern,
                        tolm::base::CancellationToken cancel = tolm::base::CancellationToken::none());
    ~LineSearch();
    LineSearch(const LineSearch&) = delete;
    LineSearch& operator=(const LineSearch&) = delete;

    // The 0-based indices of the matching lines; with `first_only`, the first one at most.
    std::vector<std::size_t> matching_lines(std::string_view text, bool first_only = false) const;
    // How many lines match.
    std::size_t count_matching_lines(std::string_view text) const;
    // Whether a cancel ended a search: its answer, and every later one, is partial.
    bool cancelled() const { return cancelled_; }

  private:
    // Calls `found` with each matching line's index (counted only with `numbered`) until it returns false.
    template <class Found>
    void each_matching_line(std::string_view text, bool numbered, Found&& found) const;

    const GrepPattern& pattern_;
    tolm::base::CancellationToken cancel_;
    mutable bool cancelled_ = false;
    // Texts every match holds one of (a line holding one is matched alone), when they are worth looking for.
    mutable NeedleSearch needles_;  // its bytes picked again by the start of the first text searched
    mutable bool learned_ = false;
    bool sure_ = false;  // a line holding one of them matches: they are the whole pattern
    // The expression itself can run over the whole text: where there are no such texts, or they are found in
    // too many lines that do not match (their bytes, and the cost of each look, against the bytes read).
    bool whole_text_ = false;
    mutable std::uint64_t read_bytes_ = 0;
    mutable std::uint64_t tried_from_ = 0;  // where the texts were last tried
    mutable std::uint64_t missed_bytes_ = 0;
    mutable std::uint64_t expression_until_ = 0;  // where the expression hands back to the texts
    // How many of the last lines matched: where most do, each line is asked instead.
    mutable std::uint64_t lines_seen_ = 0;
    mutable std::uint64_t lines_matched_ = 0;
};

// The extensions a "type" value stands for (exact, case-sensitive); empty for a name not in the table.
std::span<const std::string_view> grep_type_extensions(std::string_view type);

// The search of one file named directly: no head limit, no filters. A leading byte-order mark is not
// searched.
ToolResult search_file(const std::string& path, std::string_view content, std::string_view output_mode,
                       const GrepPattern& pattern, std::uint64_t context, bool line_numbers);

class GrepTool final : public BuiltinTool {
  public:
    GrepTool() : BuiltinTool("Grep") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
