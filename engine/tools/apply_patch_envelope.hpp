// The patch envelope of the ApplyPatch tool, pure text work: recognising an envelope ("*** Begin Patch" ...
// "*** End Patch", optionally inside an "<<EOF" heredoc), parsing it into add, delete and update hunks with
// line-numbered errors, finding a chunk's lines in a file (exactly, then with three growing tolerances, a
// tolerant match having to be unique), applying an update's chunks while keeping the file's byte-order mark
// and line breaks, and recognising a shell command that feeds an envelope to apply_patch through a heredoc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrel::tools::apply_patch::envelope {

struct UpdateFileChunk {
    std::optional<std::string> anchor;
    std::vector<std::string> expected_lines;     // context and removed lines
    std::vector<std::string> replacement_lines;  // context and added lines
    // One per context line: its index in expected_lines and in replacement_lines.
    std::vector<std::pair<std::size_t, std::size_t>> context_pairs;
    bool at_end_of_file = false;

    bool empty() const { return expected_lines.empty() && replacement_lines.empty(); }
};

struct Hunk {
    enum class Kind : std::uint8_t { Add, Delete, Update } kind = Kind::Add;
    std::string path;                      // as written
    std::string contents;                  // Add: each line without its "+", followed by "\n"
    std::optional<std::string> move_path;  // Update
    std::vector<UpdateFileChunk> chunks;   // Update
};

bool is_envelope(std::string_view text);

// The hunks in patch order (possibly none), or "invalid patch: ..." / "invalid hunk at line N, ...".
tolm::base::Result<std::vector<Hunk>, std::string> parse_patch(std::string_view text);

struct SeekResult {
    enum class Kind : std::uint8_t { Found, NotFound, Ambiguous } kind = Kind::NotFound;
    std::size_t index = 0;       // Found
    std::size_t count = 0;       // Ambiguous: every matching position
    std::string_view tolerance;  // Ambiguous: "trailing whitespace", ...
};
SeekResult seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                         std::size_t start, bool end_of_file);

// The file's new text after an update's chunks, or the message naming the chunk that does not fit.
tolm::base::Result<std::string, std::string> apply_chunks(std::string_view text, std::string_view path,
                                                          const std::vector<UpdateFileChunk>& chunks);

struct HeredocInvocation {
    std::string patch;
    std::optional<std::string> workdir;
};
std::optional<HeredocInvocation> parse_heredoc_invocation(std::string_view command);

// Typographic spaces, dashes, the minus sign and curly quotes mapped one to one to their ASCII forms.
std::string normalise(std::string_view text);

}  // namespace ostrel::tools::apply_patch::envelope
