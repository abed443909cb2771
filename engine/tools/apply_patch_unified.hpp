// Unified diffs for the ApplyPatch tool: parsing "--- "/"+++ " file headers and "@@ " hunks into file
// records with line-numbered errors, reading a file that may not exist, and applying one file's hunks,
// each searched outward from the position its header states (exact comparison, later candidates first at
// each distance).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrel::tools::apply_patch {

struct UnifiedHunk {
    struct Line {
        char tag = ' ';         // ' ', '+' or '-'
        std::string_view text;  // into the diff's text, which must outlive the records
        // The line's own end is "\r\n" (which the text leaves out): the diff's line ended so, or, in a patch
        // saved with CRLF line ends, it held one more "\r" before the patch's own.
        bool crlf = false;
    };
    std::vector<Line> lines;
    std::size_t start = 0;  // 0-based index in the file
    // "\\ No newline at end of file" after the old side's or the new side's last line: the hunk reaches the
    // end of the file, which ends without a line break on that side.
    bool old_ends_unbroken = false;
    bool new_ends_unbroken = false;
    bool marks_end() const { return old_ends_unbroken || new_ends_unbroken; }
};

struct FilePatch {
    std::vector<UnifiedHunk> hunks;
    std::optional<std::string> old_path;  // none: /dev/null
    std::optional<std::string> new_path;
    // git's "rename from"/"rename to": the old file moves to the new path, changed by the hunks if any.
    bool rename = false;
    // A git deletion shows the whole file, so what its hunks leave (an empty file: no hunk) must be nothing.
    bool deletes_whole_file = false;
    // What git's mode lines make of the file: executable or plain (a new file's mode, or a changed one);
    // none leaves its permission bits as they are.
    std::optional<bool> executable;
    // A part of the diff that ApplyPatch does not apply (binary contents, a copy, a symbolic link or
    // submodule, a combined diff of a merge): the text the whole patch is refused with, before anything is
    // asked or written.
    std::optional<std::string> refusal;
};

// The views of the hunks' lines point into `text`. Read as `git apply` reads its input: git's extended
// headers ("diff --git", renames, modes, binary parts) shape the file records, and text around the diffs
// (a `git format-patch` mail's headers, message, diffstat and "-- " signature, its MIME boundaries, the next
// mail of an mbox, the next commit of `git log -p`) is passed over. A side of a GNU diff dated at the epoch
// with an empty range is /dev/null. A file part that would change nothing (no hunk, and no rename, mode,
// new file or deleted file line) is an error, as in `git apply`. A patch whose every line ends in "\r\n" was
// saved with CRLF line ends: those CRs are taken off its lines, as GNU patch does, so that what it adds ends
// as the file's lines do.
tolm::base::Result<std::vector<FilePatch>, std::string> parse_unified_diff(std::string_view text);
// A range "start[,count]" of the header `line`.
tolm::base::Result<std::pair<std::size_t, std::size_t>, std::string> parse_hunk_header(std::string_view range,
                                                                                       std::string_view line);
// The path after "--- " or "+++ " without a trailing tab and timestamp and without `prefix`; none for
// /dev/null. A path in double quotes is unquoted as git quotes it (C escapes, octal bytes).
std::optional<std::string> parse_header_path(std::string_view text, std::string_view prefix);

// The file's text, the empty text when it does not exist, or the message (a directory, a read failure).
tolm::base::Result<std::string, std::string> existing_content(const std::filesystem::path& path,
                                                              std::string_view shown);

// Lines of a text: "\n" ends a line (a "\r" right before it dropped), a final break starts no further line.
// The views (here and of a hunk's sides) point into the text or the hunk.
std::vector<std::string_view> file_lines(std::string_view text);
std::vector<std::string_view> old_lines(const UnifiedHunk& hunk);
std::vector<std::string_view> new_lines(const UnifiedHunk& hunk);
// Where the old lines stand in the file: the expected index (lowered to the last possible one) first, then
// at each distance the later candidate before the earlier one.
std::optional<std::size_t> find_context_position(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::string_view>& old,
                                                 std::size_t expected);

// The new text of a file from its text and hunks, lines compared without a "\r" before their "\n". Lines the
// hunks keep keep their own line ending; an added line ends as its diff line does where the hunk's old lines
// match the file with their endings as they are (a diff taken byte for byte, as git writes it), or, in a hunk
// of added lines alone, where the hunk holds a "\r\n" line; else with the file's dominant ending. A hunk
// that marks a side as ending without a line break must end at the file's end, which must then end as its
// old side says; the new side decides how the result ends. Hunks without such marks leave the file's final
// line break as it was.
struct UnifiedResult {
    std::string text;
    std::size_t added = 0;
    std::size_t removed = 0;
};
tolm::base::Result<UnifiedResult, std::string> apply_unified(std::string_view shown, std::string_view text,
                                                             const std::vector<UnifiedHunk>& hunks);

}  // namespace ostrel::tools::apply_patch
