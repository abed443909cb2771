/*
 * Reads the apply_patch envelope into hunks and applies the chunks of an update to a file's text,
 * entirely in memory. parse_patch sorts each chunk's lines into those expected in the file and
 * those replacing them, and notes which are shared context. apply_chunks finds the expected lines
 * with seek_sequence, collects replacements by line index of the unchanged text, and builds the
 * new text in one pass once every chunk has been placed. A separate entry,
 * parse_heredoc_invocation, takes an envelope out of a shell command. Nothing is kept between
 * calls.
 */
#include "engine/tools/apply_patch_envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::tools::apply_patch::envelope {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
// The file prefixes end in a space and are compared with lines whose trailing whitespace is gone.
// A header without a path therefore loses that space, matches no prefix and is not accepted as a
// header.
constexpr std::string_view kAddFile = "*** Add File: ";
constexpr std::string_view kDeleteFile = "*** Delete File: ";
constexpr std::string_view kUpdateFile = "*** Update File: ";
constexpr std::string_view kMoveTo = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";
// Compared with the whole first line, so an opener with a command in front of it does not count
// here.
constexpr std::array<std::string_view, 3> kHeredocOpeners{"<<EOF", "<<'EOF'", "<<\"EOF\""};

std::vector<std::string> split_lines(std::string_view text) {
    const auto views = tolm::base::lines_at_feeds(text);
    return std::vector<std::string>(views.begin(), views.end());
}

// The lines of an envelope: the text trimmed, split, and one more trailing "\r" taken off each line.
std::vector<std::string> envelope_lines(std::string_view text) {
    auto lines = split_lines(utf8::trim(text));
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
    return lines;
}

bool is_heredoc_opener(std::string_view line) {
    return std::find(kHeredocOpeners.begin(), kHeredocOpeners.end(), line) != kHeredocOpeners.end();
}

std::string not_a_header(std::string_view trimmed) {
    return fmt::format(
        "'{}' is not a valid hunk header. Valid hunk headers: '*** Add File: {{path}}', '*** Delete File: "
        "{{path}}', '*** Update File: {{path}}'",
        trimmed);
}

std::string unexpected_update_line(std::string_view line) {
    return fmt::format(
        "Unexpected line found in update hunk: '{}'. Every line should start with ' ' (context line), '+' "
        "(added line), or '-' (removed line)",
        line);
}

std::string expected_marker(std::string_view line) {
    return fmt::format("Expected update hunk to start with a @@ context marker, got: '{}'", line);
}

std::string invalid_hunk(std::size_t line_number, std::string_view message) {
    return fmt::format("invalid hunk at line {}, {}", line_number, message);
}

// Checks the half-open range from `from` to `to` and returns the error, or nothing when both
// markers are in place. A range of one line fails even if it is the begin marker, since one line
// cannot be both ends.
std::optional<std::string> check_boundaries(const std::vector<std::string>& lines, std::size_t from,
                                            std::size_t to) {
    const std::string last_line = "invalid patch: The last line of the patch must be '*** End Patch'";
    if (from >= to)
        return last_line;
    if (utf8::trim(lines[from]) != kBeginPatch)
        return std::string("invalid patch: The first line of the patch must be '*** Begin Patch'");
    if (to - from < 2 || utf8::trim(lines[to - 1]) != kEndPatch)
        return last_line;
    return std::nullopt;
}

// Expects a line whose trailing whitespace is gone. `@@ foo` is a marker, `@@foo` is not.
bool is_marker(std::string_view t) {
    return t == "@@" || t.starts_with("@@ ");
}

}  // namespace

bool is_envelope(std::string_view text) {
    // The first two lines decide; a unified diff may be many megabytes.
    std::string_view rest = utf8::trim(text);
    if (rest.empty())
        return false;
    const std::string_view first = utf8::trim(tolm::base::take_line_at_feed(rest));
    if (first == kBeginPatch)
        return true;
    // The order matters: the first call above has already taken a line off `rest`, so this one
    // reads the second line.
    return is_heredoc_opener(first) && !rest.empty() &&
           utf8::trim(tolm::base::take_line_at_feed(rest)) == kBeginPatch;
}

// Tries the text as a bare envelope first and only on failure as one wrapped in a heredoc. Stops
// at the first error and names its line. An envelope with nothing between its markers gives an
// empty list, not an error.
tolm::base::Result<std::vector<Hunk>, std::string> parse_patch(std::string_view text) {
    const auto lines = envelope_lines(text);
    std::size_t from = 0;
    std::size_t to = lines.size();
    if (auto first_error = check_boundaries(lines, from, to)) {
        // Four lines are the least a wrapped envelope can have: opener, begin marker, end marker
        // and the closing EOF.
        const bool heredoc =
            lines.size() >= 4 && is_heredoc_opener(lines.front()) && lines.back().ends_with("EOF");
        if (!heredoc)
            return err(std::move(*first_error));
        from = 1;
        to = lines.size() - 1;
        if (auto second_error = check_boundaries(lines, from, to))
            return err(std::move(*second_error));
    }

    std::vector<Hunk> hunks;
    std::optional<Hunk> current;
    std::size_t current_header_line = 0;

    // Closes the current hunk at the line numbered `closing_number` whose text is `closing`.
    auto close_hunk = [&](std::size_t closing_number,
                          std::string_view closing) -> std::optional<std::string> {
        if (!current)
            return std::nullopt;
        // Only updates are checked: an added file may have no lines and so be empty, and a
        // deletion consists of its header alone.
        if (current->kind == Hunk::Kind::Update) {
            if (current->chunks.empty())
                return invalid_hunk(current_header_line,
                                    fmt::format("Update file hunk for path '{}' is empty", current->path));
            // Looking at the last chunk is enough, because a new marker is refused while the chunk
            // before it is empty. The wording depends on what ended the chunk: the end marker
            // means lines are missing, a file header means it came where a line was due.
            if (current->chunks.back().empty()) {
                if (closing == kEndPatch)
                    return invalid_hunk(closing_number, "Update hunk does not contain any lines");
                return invalid_hunk(closing_number, unexpected_update_line(closing));
            }
        }
        hunks.push_back(std::move(*current));
        current.reset();
        return std::nullopt;
    };

    // Skips the begin and end markers, which check_boundaries has already verified.
    for (std::size_t i = from + 1; i + 1 < to; ++i) {
        const std::string& raw = lines[i];
        const std::size_t number = i + 1;
        const bool in_update = current && current->kind == Hunk::Kind::Update;
        // Inside an update a leading space marks context, so ` *** Add File: x` is a line of the
        // file there. Anywhere else an indented header is accepted.
        const std::string_view header_text = in_update ? utf8::trim_end(raw) : utf8::trim(raw);

        std::optional<Hunk::Kind> header;
        std::string_view header_path;
        for (const auto& [prefix, kind] :
             {std::pair{kAddFile, Hunk::Kind::Add}, std::pair{kDeleteFile, Hunk::Kind::Delete},
              std::pair{kUpdateFile, Hunk::Kind::Update}}) {
            if (header_text.starts_with(prefix)) {
                header = kind;
                header_path = header_text.substr(prefix.size());
                break;
            }
        }
        if (header) {
            if (auto e = close_hunk(number, utf8::trim(raw)))
                return err(std::move(*e));
            current = Hunk{};
            current->kind = *header;
            current->path = std::string(header_path);
            current_header_line = number;
            continue;
        }
        if (!current)
            return err(invalid_hunk(number, not_a_header(utf8::trim(raw))));
        if (current->kind == Hunk::Kind::Add) {
            // Each line of an added file needs its `+`, even an empty one. A lone `+` becomes an
            // empty line, and the last line gets a line feed like the others.
            if (raw.empty() || raw.front() != '+')
                return err(invalid_hunk(number, not_a_header(utf8::trim(raw))));
            current->contents.append(raw, 1);
            current->contents += '\n';
            continue;
        }
        if (current->kind == Hunk::Kind::Delete)
            return err(invalid_hunk(number, not_a_header(utf8::trim(raw))));

        // An update hunk.
        const std::string_view t = utf8::trim_end(raw);
        auto& chunks = current->chunks;
        // A move is accepted once, directly after the header. Later on, the same text falls
        // through to the tag check below and is refused because of its `*`.
        if (chunks.empty() && !current->move_path && t.starts_with(kMoveTo)) {
            current->move_path = std::string(t.substr(kMoveTo.size()));
            continue;
        }
        // After the end-of-file marker the chunk is complete: blank lines are skipped, and only a
        // new `@@` marker or a file header may follow.
        if (!chunks.empty() && chunks.back().at_end_of_file) {
            if (t.empty())
                continue;
            if (!is_marker(t))
                return err(invalid_hunk(number, expected_marker(raw)));
        }
        if (is_marker(t)) {
            if (!chunks.empty() && chunks.back().empty())
                return err(invalid_hunk(number, unexpected_update_line(raw)));
            UpdateFileChunk chunk;
            // A bare `@@` starts a chunk without an anchor, so its search simply goes on from
            // where the previous chunk ended.
            if (t.starts_with("@@ "))
                chunk.anchor = std::string(t.substr(3));
            chunks.push_back(std::move(chunk));
            continue;
        }
        if (t == kEndOfFile) {
            if (chunks.empty() || chunks.back().empty())
                return err(invalid_hunk(number, "Update hunk does not contain any lines"));
            chunks.back().at_end_of_file = true;
            continue;
        }
        // A completely empty line counts as an empty context line, as if it were a single space.
        char tag = ' ';
        std::string body;
        if (!raw.empty()) {
            tag = raw.front();
            if (tag != ' ' && tag != '-' && tag != '+') {
                // Both cases are errors. Once the chunk has lines, a stray line is taken for a
                // missing `@@`, otherwise for a line without its tag.
                if (!chunks.empty() && !chunks.back().empty())
                    return err(invalid_hunk(number, expected_marker(raw)));
                return err(invalid_hunk(number, unexpected_update_line(raw)));
            }
            body = raw.substr(1);
        }
        // The first chunk may begin without a marker.
        if (chunks.empty())
            chunks.emplace_back();
        auto& chunk = chunks.back();
        if (tag == ' ') {
            // Stores the positions the context line is about to take in both lists, so this has to
            // come before the two pushes. The lines ` a`, `-b`, `+c`, ` d` give expected a, b, d,
            // replacement a, c, d, and the pairs (0,0) and (2,2).
            chunk.context_pairs.emplace_back(chunk.expected_lines.size(), chunk.replacement_lines.size());
            chunk.expected_lines.push_back(body);
            chunk.replacement_lines.push_back(std::move(body));
        } else if (tag == '-') {
            chunk.expected_lines.push_back(std::move(body));
        } else {
            chunk.replacement_lines.push_back(std::move(body));
        }
    }
    // The end marker's line number equals `to`, since numbers start at 1 and the bound is
    // exclusive.
    if (auto e = close_hunk(to, kEndPatch))
        return err(std::move(*e));
    return hunks;
}

// Looks for the pattern at or after `start`, first exactly and then with three rising degrees of
// tolerance. An exact match may occur several times and the first is taken. A tolerant match has
// to be the only one, otherwise the result is Ambiguous with the count and the tolerance used.
SeekResult seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                         std::size_t start, bool end_of_file) {
    if (pattern.empty())
        return SeekResult{SeekResult::Kind::Found, start, 0, {}};
    if (pattern.size() > lines.size())
        return {};
    const std::size_t last = lines.size() - pattern.size();
    // With end_of_file only the last possible position is tried. For 10 lines and a pattern of 3,
    // last is 7, so a start of 2 becomes 7. A start already beyond 7 leaves no room and gives
    // NotFound.
    const std::size_t first = end_of_file && start < last ? last : start;
    if (first > last)
        return {};
    for (std::size_t p = first; p <= last; ++p) {
        if (std::equal(pattern.begin(), pattern.end(), lines.begin() + static_cast<std::ptrdiff_t>(p)))
            return SeekResult{SeekResult::Kind::Found, p, 0, {}};
    }

    using Prepare = std::function<std::string(std::string_view)>;
    const std::array<std::pair<std::string_view, Prepare>, 3> passes{{
        {"trailing whitespace", [](std::string_view s) { return std::string(utf8::trim_end(s)); }},
        {"leading and trailing whitespace", [](std::string_view s) { return std::string(utf8::trim(s)); }},
        {"whitespace and Unicode punctuation", [](std::string_view s) { return normalise(utf8::trim(s)); }},
    }};
    // The first degree with a match decides, even when it is ambiguous, because a looser one
    // accepts at least the same places.
    for (const auto& [name, prepare] : passes) {
        std::vector<std::string> want;
        want.reserve(pattern.size());
        for (const auto& l : pattern)
            want.push_back(prepare(l));
        // Each file line is prepared when first needed and kept for this pass, since neighbouring
        // candidate positions compare the same lines again.
        std::vector<std::optional<std::string>> have(lines.size());
        auto prepared = [&, &prepare = prepare](std::size_t i) -> const std::string& {
            if (!have[i])
                have[i] = prepare(lines[i]);
            return *have[i];
        };
        auto matches_at = [&](std::size_t p) {
            for (std::size_t j = 0; j < want.size(); ++j)
                if (prepared(p + j) != want[j])
                    return false;
            return true;
        };
        for (std::size_t p = first; p <= last; ++p) {
            if (!matches_at(p))
                continue;
            std::size_t further = 0;
            // The scan goes on after the first hit to count the rest. One hit with two more behind
            // it is reported as 3.
            for (std::size_t q = p + 1; q <= last; ++q)
                if (matches_at(q))
                    ++further;
            if (further == 0)
                return SeekResult{SeekResult::Kind::Found, p, 0, {}};
            return SeekResult{SeekResult::Kind::Ambiguous, 0, further + 1, name};
        }
    }
    return {};
}

namespace {

struct SourceLine {
    std::string text;
    std::string_view brk;  // "\n", "\r\n", "\r" or ""
};

// One edit, in line indices of the unchanged file: `removed` lines from `start` on give way to
// `inserted`, whose texts carry no line break. With `removed` at 0 it is an insertion before
// `start`.
struct Replacement {
    std::size_t start;
    std::size_t removed;
    std::vector<std::string> inserted;
};

// Splits a chunk at its context lines so that those are copied from the file, not from the patch.
// After a tolerant match the file thus keeps its own spacing and line breaks there. With a match
// at 10, expected a, b, d, replacement a, c, d and pairs (0,0), (2,2), the only edit is start 11,
// one line removed, `c` inserted.
void compute_replacements(std::size_t at, std::size_t expected, const std::vector<std::string>& replacement,
                          std::size_t replacement_count,
                          const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                          std::vector<Replacement>& out) {
    std::size_t o = 0;
    std::size_t r = 0;
    auto lines_from = [&](std::size_t a, std::size_t b) {
        return std::vector<std::string>(replacement.begin() + static_cast<std::ptrdiff_t>(a),
                                        replacement.begin() + static_cast<std::ptrdiff_t>(b));
    };
    for (const auto& [pe, pr] : pairs) {
        // apply_chunks may pass counts one shorter than the lists, and a pair for the dropped last
        // line must not be used.
        if (pe >= expected || pr >= replacement_count)
            break;
        if (pe > o || pr > r)
            out.push_back(Replacement{at + o, pe - o, lines_from(r, pr)});
        o = pe + 1;
        r = pr + 1;
    }
    // What follows the last context line, or the whole chunk when it has none.
    if (expected > o || replacement_count > r)
        out.push_back(Replacement{at + o, expected > o ? expected - o : 0, lines_from(r, replacement_count)});
}

}  // namespace

// Returns the new text, or an error as soon as one chunk cannot be placed. All searches run on the
// original lines, so an earlier chunk's additions cannot be matched by a later one.
tolm::base::Result<std::string, std::string> apply_chunks(std::string_view text, std::string_view path,
                                                          const std::vector<UpdateFileChunk>& chunks) {
    std::string_view bom;
    // The byte order mark is set aside so that the first line can match exactly, and is put back
    // in front of the result.
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) {
        bom = text.substr(0, 3);
        text.remove_prefix(3);
    }
    std::vector<SourceLine> source;
    std::string_view default_break;
    // A line ends at a line feed, a carriage return or the pair of them. A final break adds no
    // empty line: `a`, break, `b`, break gives two lines.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        SourceLine line{std::string(text.substr(start, end - start)), {}};
        if (end < text.size()) {
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
                line.brk = "\r\n";
            else
                line.brk = text[end] == '\n' ? std::string_view("\n") : std::string_view("\r");
            // The first break in the file becomes the one for inserted lines, so a file that
            // starts with "\r\n" gets "\r\n" there even if later lines differ.
            if (default_break.empty())
                default_break = line.brk;
        }
        start = end + line.brk.size();
        source.push_back(std::move(line));
    }
    if (default_break.empty())
        default_break = "\n";
    std::vector<std::string> texts;
    texts.reserve(source.size());
    for (const auto& l : source)
        texts.push_back(l.text);

    // Only moves forward, so chunks that expect lines have to be in file order.
    std::size_t cursor = 0;
    std::vector<Replacement> replacements;
    for (const auto& chunk : chunks) {
        if (chunk.anchor) {
            const auto found = seek_sequence(texts, {*chunk.anchor}, cursor, false);
            if (found.kind == SeekResult::Kind::NotFound)
                return err(fmt::format("Failed to find context '{}' in {}", *chunk.anchor, path));
            if (found.kind == SeekResult::Kind::Ambiguous)
                return err(
                    fmt::format("Context '{}' matches {} lines in {} only when ignoring {}; copy the line "
                                "exactly or add an "
                                "earlier @@ anchor",
                                *chunk.anchor, found.count, path, found.tolerance));
            // The search resumes below the anchor line, so the anchor must not be repeated among
            // the chunk's own lines.
            cursor = found.index + 1;
        }
        // With nothing to find, the lines are added at the end of the file. An anchor has still
        // been checked above and has moved the cursor.
        if (chunk.expected_lines.empty()) {
            replacements.push_back(Replacement{texts.size(), 0, chunk.replacement_lines});
            continue;
        }
        std::vector<std::string> expected = chunk.expected_lines;
        std::size_t replacement_count = chunk.replacement_lines.size();
        auto found = seek_sequence(texts, expected, cursor, chunk.at_end_of_file);
        // A patch may show the file's final line break as one more empty line, which the list of
        // lines does not contain. For a file holding just `a` and a break, expected `a` and an
        // empty line fails, and the second try with `a` alone succeeds. The replacement loses its
        // empty last line as well, so no blank line is added.
        if (found.kind == SeekResult::Kind::NotFound && expected.back().empty()) {
            expected.pop_back();
            if (replacement_count > 0 && chunk.replacement_lines.back().empty())
                --replacement_count;
            found = seek_sequence(texts, expected, cursor, chunk.at_end_of_file);
        }
        if (found.kind == SeekResult::Kind::NotFound)
            return err(fmt::format("Failed to find expected lines in {}:\n{}", path,
                                   tolm::base::join_lines(chunk.expected_lines)));
        if (found.kind == SeekResult::Kind::Ambiguous)
            return err(fmt::format(
                "The expected lines match {} places in {} only when ignoring {}; copy them "
                "exactly or add context "
                "lines or an @@ anchor so they match once:\n{}",
                found.count, path, found.tolerance, tolm::base::join_lines(chunk.expected_lines)));
        compute_replacements(found.index, expected.size(), chunk.replacement_lines, replacement_count,
                             chunk.context_pairs, replacements);
        // Continues after the matched block, so two chunks cannot claim the same lines.
        cursor = found.index + expected.size();
    }
    // Additions at the end may come before other edits in the patch, while the copying below needs
    // rising positions. The sort is stable so that several additions at the same place keep the
    // patch's order.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const Replacement& a, const Replacement& b) { return a.start < b.start; });

    std::string out(bom);
    std::size_t next = 0;  // the next file line to copy
    // A last line without a break gets the default one, so a result that has any lines ends in a
    // line break.
    auto copy_upto = [&](std::size_t end) {
        for (; next < end && next < source.size(); ++next) {
            out += source[next].text;
            out += source[next].brk.empty() ? default_break : source[next].brk;
        }
    };
    for (const auto& r : replacements) {
        copy_upto(r.start);
        // Skips the removed lines, kept within the file and without ever moving back over lines
        // already copied.
        next = std::max(next, std::min(source.size(), r.start + r.removed));
        for (const auto& l : r.inserted) {
            out += l;
            out += default_break;
        }
    }
    copy_upto(source.size());
    return out;
}

// Recognises one narrow form of shell command: an optional `cd <dir> &&`, then apply_patch fed by
// a heredoc, and nothing after it. Anything else gives nothing, as this code does not interpret
// shell syntax in general.
std::optional<HeredocInvocation> parse_heredoc_invocation(std::string_view command) {
    command = utf8::trim_start(command);
    const std::size_t nl = command.find('\n');
    if (nl == std::string_view::npos)
        return std::nullopt;
    std::string_view first = command.substr(0, nl);
    while (first.ends_with('\r'))
        first.remove_suffix(1);
    const std::string_view body = command.substr(nl + 1);

    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < first.size();) {
        const auto d = utf8::decode_at(first, i);
        if (utf8::is_whitespace(d.scalar)) {
            i += d.length;
            continue;
        }
        std::size_t j = i;
        while (j < first.size()) {
            const auto w = utf8::decode_at(first, j);
            if (utf8::is_whitespace(w.scalar))
                break;
            j += w.length;
        }
        words.push_back(first.substr(i, j - i));
        i = j;
    }
    std::size_t at = 0;
    std::optional<std::string> workdir;
    if (!words.empty() && words[0] == "cd") {
        // At least four words are needed: `cd`, the directory, `&&` and the command itself.
        if (words.size() < 4 || words[2] != "&&")
            return std::nullopt;
        const std::string_view dir = words[1];
        // Quotes, `$`, backslashes and wildcards are refused because they would need the shell to
        // resolve them, and a leading `-` because cd would take it as an option. A `~` is let
        // through and handed on unexpanded.
        const bool plain =
            !dir.empty() && !dir.starts_with('-') && std::all_of(dir.begin(), dir.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-~+@%:,").find(c) != std::string_view::npos;
            });
        if (!plain)
            return std::nullopt;
        workdir = std::string(dir);
        at = 3;
    }
    if (at >= words.size() || (words[at] != "apply_patch" && words[at] != "applypatch"))
        return std::nullopt;
    // Joining the words makes `<< EOF` and `<<EOF` the same. Further shell syntax on the line ends
    // up in the delimiter, where `>` or `|` fails the character check below.
    std::string rest;
    for (std::size_t i = at + 1; i < words.size(); ++i)
        rest += words[i];
    if (!rest.starts_with("<<") || rest.size() < 3)
        return std::nullopt;
    std::string delimiter = rest.substr(2);
    // More than two characters are required so that something remains between the quotes.
    if (delimiter.size() > 2 && ((delimiter.front() == '"' && delimiter.back() == '"') ||
                                 (delimiter.front() == '\'' && delimiter.back() == '\'')))
        delimiter = delimiter.substr(1, delimiter.size() - 2);
    if (delimiter.empty() || !std::all_of(delimiter.begin(), delimiter.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        }))
        return std::nullopt;

    std::vector<std::string_view> body_lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = body.find('\n', start);
        std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        body_lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // The closing line has to equal the delimiter exactly, apart from one carriage return at its
    // end. An indented one does not close the heredoc.
    const auto closing = std::find(body_lines.begin(), body_lines.end(), std::string_view(delimiter));
    if (closing == body_lines.end())
        return std::nullopt;
    std::string patch;
    for (auto it = body_lines.begin(); it != closing; ++it) {
        patch.append(*it);
        patch += '\n';
    }
    // Text after the heredoc would be a further command, so only blank lines are accepted there.
    for (auto it = closing + 1; it != body_lines.end(); ++it)
        if (!utf8::trim(*it).empty())
            return std::nullopt;
    if (!is_envelope(patch))
        return std::nullopt;
    return HeredocInvocation{std::move(patch), std::move(workdir)};
}

// Folds typographic spaces, hyphens and quotes to their ASCII forms for the loosest pass of
// seek_sequence, which uses the result only to compare. Each such character becomes exactly one,
// so runs are not shortened: two spaces still differ from one.
std::string normalise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        // Invalid bytes are copied as they are, so two lines with different broken bytes remain
        // different.
        if (!d.valid) {
            out.append(text.substr(i, d.length));
            i += d.length;
            continue;
        }
        const char32_t c = d.scalar;
        if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
            out += ' ';
        else if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212)
            out += '-';
        else if (c >= 0x2018 && c <= 0x201B)
            out += '\'';
        else if (c >= 0x201C && c <= 0x201F)
            out += '"';
        else
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

}  // namespace ostrel::tools::apply_patch::envelope
