/*
 * Replaces text in a file by an exact match and, failing that, by whole lines compared without
 * their trailing whitespace. FileEditTool::execute asks permission, takes hold of the file and
 * passes its text to resolve_edit, which works on strings alone and returns the new text or an
 * error for the model. When neither kind of match is found, closest_region scores windows of lines
 * against old_string, within a time budget, to show where the text probably is. Only a resolved
 * edit is written, then recorded, then handed to the formatter.
 */
#include "engine/tools/file_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/char_diff.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/file_read.hpp"
#include "engine/tools/formatter.hpp"
#include "engine/tools/line_endings.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kEditTarget = "ostrel_tools::file_edit";
// The UTF-8 byte order mark. It is taken off old_string and new_string, set aside from the file
// text while matching, and put back in front of the result.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kClosestMaxLines = 100000;
constexpr std::size_t kClosestListing = 30;
constexpr auto kClosestBudget = std::chrono::milliseconds(250);

constexpr std::string_view kEditDescription =
    "Performs exact string replacements in files. You MUST Read the file first. When copying text from Read "
    "output, keep the exact indentation and omit the line-number prefix (the \"12<TAB>\" before each line); "
    "never include it in old_string or new_string. Write line breaks as \\n; the file's existing CRLF or LF "
    "endings are preserved. If there is no exact match, whole lines are matched ignoring line endings and "
    "trailing whitespace, and the result says so. Either way the match must be unique (unless "
    "replace_all=true for an exact match); if old_string is not found, the error shows the closest region of "
    "the file with line numbers. Add surrounding context to disambiguate, or set replace_all=true to change "
    "every occurrence (e.g. renaming a symbol).";

constexpr std::string_view kNotFound =
    "old_string not found, even ignoring line endings and trailing whitespace. Make sure the string matches "
    "exactly, including indentation.";

// A text with its "\r\n" pairs turned into "\n", and the way back from a position in it to one in the
// original: a "\n" that came from a pair refers to the pair's "\r".
class Normalised {
  public:
    // Without a pair, text_ views the caller's string, which must then outlive this object;
    // otherwise it views storage_. For "a\r\nb\r\n" the loop stops at 2 and 5, drops the "\r"
    // before each and ends with "a\nb\n" and pair_newlines_ {1, 3}. A lone "\r" or "\n" is kept.
    explicit Normalised(std::string_view original) {
        if (original.find("\r\n") == std::string_view::npos) {
            text_ = original;
            return;
        }
        storage_.reserve(original.size());
        std::size_t copied = 0;
        for (std::size_t nl = original.find('\n'); nl != std::string_view::npos;
             nl = original.find('\n', nl + 1)) {
            if (nl == 0 || original[nl - 1] != '\r')
                continue;
            storage_.append(original.substr(copied, nl - 1 - copied));
            pair_newlines_.push_back(storage_.size());
            copied = nl;
        }
        storage_.append(original.substr(copied));
        text_ = storage_;
    }
    std::string_view text() const { return text_; }
    // Adds one for each pair whose "\n" stands before p. In "a\r\nb\r\n", position 2 (the b) has
    // one such pair and becomes 3. Position 1 is itself a pair's "\n" and is not counted, so it
    // stays 1, the "\r".
    std::size_t original_position(std::size_t p) const {
        return p +
               static_cast<std::size_t>(std::lower_bound(pair_newlines_.begin(), pair_newlines_.end(), p) -
                                        pair_newlines_.begin());
    }

  private:
    std::string storage_;
    std::string_view text_;
    std::vector<std::size_t> pair_newlines_;  // where each pair's "\n" stands in the normalised text
};

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or
// the search would not advance; resolve_edit rejects that case first. Its replacement loop steps
// in the same way, so the count equals the replacements made.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = tolm::base::find_text(text, needle, 0); at != std::string_view::npos;
         at = tolm::base::find_text(text, needle, at + needle.size()))
        ++n;
    return n;
}

// Whether every line feed of `text` comes right after a carriage return.
bool all_breaks_are_pairs(std::string_view text) {
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1))
        if (nl == 0 || text[nl - 1] != '\r')
            return false;
    return true;
}

std::string valid_text(std::string bytes) {
    if (utf8::is_valid(bytes))
        return bytes;
    return utf8::lossy(bytes);
}

// ---- closest region ----

struct ScoredLine {
    // A view into the text being compared, which has to outlive the line. Surrounding whitespace
    // is left out, so a wrong indentation does not lower the score.
    std::string_view trimmed;
    std::size_t chars = 0;
    bool ascii = false;      // every byte is a character of its own: compared without decoding
    std::u32string scalars;  // decoded on first need
    bool decoded = false;
};

ScoredLine scored_line(std::string_view text) {
    ScoredLine line;
    line.trimmed = utf8::trim(text);
    line.ascii = std::all_of(line.trimmed.begin(), line.trimmed.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    line.chars = line.ascii ? line.trimmed.size() : utf8::count(line.trimmed);
    return line;
}

std::u32string decode_scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        out.push_back(d.scalar);
        i += d.length;
    }
    return out;
}

const std::u32string& scalars_of(ScoredLine& line) {
    if (!line.decoded) {
        line.scalars = decode_scalars(line.trimmed);
        line.decoded = true;
    }
    return line.scalars;
}

// The score of a pair when the diff is not needed: 1 for equal texts, the length ratio when one is more than
// three times as long as the other; else none.
std::optional<float> cheap_pair_score(const ScoredLine& piece, const ScoredLine& line) {
    // Lengths 2 and 7 give 2 * 2 / 9, about 0.44, without a diff. This is the most such a pair
    // could reach, and with one side over three times the other it stays below one half. Two blank
    // lines are equal and score 1; a blank line against text scores 0.
    if (piece.trimmed == line.trimmed)
        return 1.0f;
    const std::size_t a = piece.chars;
    const std::size_t b = line.chars;
    const std::size_t lo = std::min(a, b);
    if (std::max(a, b) > 3 * lo)
        return a + b == 0 ? 0.0f : 2.0f * static_cast<float>(lo) / static_cast<float>(a + b);
    return std::nullopt;
}

// The most a pair can score: its score when the diff is not needed, else that of keeping every character
// of the shorter text.
float pair_score_bound(const ScoredLine& piece, const ScoredLine& line) {
    if (auto cheap = cheap_pair_score(piece, line))
        return *cheap;
    return 2.0f * static_cast<float>(std::min(piece.chars, line.chars)) /
           static_cast<float>(piece.chars + line.chars);
}

// The pair's score, or none once the diff shows it is below `at_least`.
std::optional<float> pair_score(ScoredLine& piece, ScoredLine& line, double at_least,
                                std::chrono::steady_clock::time_point deadline) {
    if (auto cheap = cheap_pair_score(piece, line))
        return cheap;
    const std::size_t total = piece.chars + line.chars;
    // One character fewer than the bare minimum, so that no rounding of the float score can tell otherwise.
    const double wanted = std::ceil(at_least * static_cast<double>(total) / 2.0) - 1.0;
    // With at_least 0.75 and 20 characters in total, 7.5 rounds up to 8 and one is taken off, so
    // the diff may stop once fewer than 7 can be kept. at_least can be negative when the other
    // pairs suffice, and a negative double must not be cast to an unsigned type.
    const std::size_t kept_at_least = wanted > 0.0 ? static_cast<std::size_t>(wanted) : 0;
    const auto kept =
        piece.ascii && line.ascii
            ? common_ascii_characters_at_least(piece.trimmed, line.trimmed, kept_at_least, deadline)
            : common_characters_at_least(scalars_of(piece), scalars_of(line), kept_at_least, deadline);
    if (!kept)
        return std::nullopt;
    return 2.0f * static_cast<float>(*kept) / static_cast<float>(total);
}

// The average score of the window of `lines` at `at` against `pieces`, pairs added in order as floats; none
// when it cannot be above `best`. A pair is diffed only as far as the window could still beat `best`, given
// the exact scores before it and the bounds of those after it (in doubles, with a margin larger than the
// rounding of the float sum, so a window left out could not have won).
std::optional<float> window_score(std::vector<ScoredLine>& pieces, std::vector<ScoredLine>& lines,
                                  std::size_t at, float best, std::vector<double>& bounds_after,
                                  std::chrono::steady_clock::time_point deadline) {
    // bounds_after[j] is the most that pairs j to k - 1 can add, and bounds_after[k] is 0. Take
    // two pairs and a best of 0.9, so about 1.8 is needed. Bounds of 1.0 and 0.7 rule the window
    // out with no diff. With bounds of 1.0 and 1.0 the first pair must reach 0.8; if it scores
    // 0.85, the second must reach 0.95.
    const std::size_t k = pieces.size();
    bounds_after.assign(k + 1, 0.0);
    for (std::size_t j = k; j-- > 0;)
        bounds_after[j] =
            bounds_after[j + 1] + static_cast<double>(pair_score_bound(pieces[j], lines[at + j]));
    const double margin = 2.5e-7 * static_cast<double>(k + 2);
    const double needed_sum = (static_cast<double>(best) - margin) * static_cast<double>(k);
    if (bounds_after[0] < needed_sum)
        return std::nullopt;
    float sum = 0.0f;
    double exact = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        const auto score =
            pair_score(pieces[j], lines[at + j], needed_sum - exact - bounds_after[j + 1], deadline);
        if (!score)
            return std::nullopt;
        sum += *score;
        exact += static_cast<double>(*score);
    }
    return sum / static_cast<float>(k);
}

std::size_t digits_of(std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// ---- the tool ----

struct LineSpan {
    std::size_t start;
    std::size_t end;  // after its "\n", or the end of the text
};

// The spans join without gaps, so a run of lines can be cut out by its first start and last end.
// "a\nb" gives {0, 2} and {2, 3}; a final "\n" adds no empty line, and an empty text has no spans.
std::vector<LineSpan> spans_with_breaks(std::string_view text) {
    std::vector<LineSpan> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back({start, end});
        start = end;
    }
    return out;
}

tolm::base::Result<EditResolution, std::string> line_pass(std::string_view text, const Normalised& old_norm,
                                                          const Normalised& new_norm, LineEnding ending,
                                                          std::string_view mark) {
    std::string_view old_text = old_norm.text();
    // A final break is taken off before the split, which would otherwise ask for an extra blank
    // line after the match. The flag later decides whether the file's own break belongs to the
    // replaced region.
    const bool ended_with_break = old_text.ends_with('\n');
    if (ended_with_break)
        old_text.remove_suffix(1);
    auto not_found = [&]() -> tolm::base::Result<EditResolution, std::string> {
        auto hint = closest_region(Normalised(text).text(), old_norm.text());
        return err(
            std::string(kNotFound) +
            (hint ? "\n\n" + *hint : std::string("\n\nNo similar region was found; re-read the file.")));
    };
    // With trailing whitespace ignored, a blank old_string would match any blank line.
    if (utf8::trim(old_text).empty())
        return not_found();

    std::vector<std::string_view> old_lines;
    for (std::size_t start = 0;;) {
        const std::size_t nl = old_text.find('\n', start);
        old_lines.push_back(
            utf8::trim_end(old_text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    const auto file_lines = spans_with_breaks(text);
    std::size_t matches = 0;
    std::size_t first = 0;
    if (old_lines.size() <= file_lines.size()) {
        for (std::size_t w = 0; w + old_lines.size() <= file_lines.size(); ++w) {
            bool all = true;
            for (std::size_t j = 0; j < old_lines.size() && all; ++j) {
                const LineSpan& l = file_lines[w + j];
                // The span includes its line break, which trim_end removes along with trailing
                // blanks, so "x = 1;  \r\n" equals "x = 1;". Leading whitespace still has to
                // agree.
                all = utf8::trim_end(text.substr(l.start, l.end - l.start)) == old_lines[j];
            }
            if (all) {
                if (matches == 0)
                    first = w;
                ++matches;
            }
        }
    }
    if (matches == 0)
        return not_found();
    if (matches > 1)
        return err(fmt::format(
            "old_string has no exact match, and ignoring trailing whitespace it matches {} places. Copy "
            "old_string exactly from the file, with enough surrounding lines to make it unique.",
            matches));
    // The region is cut from the original text, not from trimmed lines. In "a \nb \nc\n" with
    // old_string "a\nb", the last line spans 3 to 6; old_string had no final break, so the end
    // moves back to 5 and the file keeps its "\n". The blank after b lies inside the region and
    // goes. Replacing with "x" gives "x\nc\n".
    const std::size_t region_start = file_lines[first].start;
    const LineSpan& last = file_lines[first + old_lines.size() - 1];
    std::size_t region_end = last.end;
    if (!ended_with_break) {
        while (region_end > last.start && (text[region_end - 1] == '\n' || text[region_end - 1] == '\r'))
            --region_end;
    }
    std::string out(mark);
    out.append(text.substr(0, region_start));
    out += LineEndings::apply(ending, new_norm.text());
    out.append(text.substr(region_end));
    return EditResolution{valid_text(std::move(out)), 1, "trailing_whitespace_normalized"};
}

}  // namespace

std::string_view without_bom(std::string_view text) {
    if (text.starts_with(kBom))
        text.remove_prefix(kBom.size());
    return text;
}

JsonStatus json_read(const JsonNode& node, FileEditInput& out) {
    return JsonRecord("FileEditInput")
        .required("file_path", out.file_path)
        .required("old_string", out.old_string)
        .required("new_string", out.new_string)
        .defaulted("replace_all", out.replace_all)
        .read(node);
}

// Tries the exact match first and line_pass only when it finds nothing, so a loose match can't win
// over an exact one. Several exact matches without replace_all are an error, not a choice of the
// first. No file is touched, which lets a batch run edit after edit on text in memory.
tolm::base::Result<EditResolution, std::string> resolve_edit(std::string_view file_text,
                                                             std::string_view old_string,
                                                             std::string_view new_string, bool replace_all) {
    old_string = without_bom(old_string);
    new_string = without_bom(new_string);
    // Tested after the mark is removed, so an old_string holding only a byte order mark counts as
    // empty.
    if (old_string.empty())
        return err(std::string("old_string must not be empty"));
    if (old_string == new_string)
        return err(std::string("old_string and new_string must be different"));
    const std::string_view mark = file_text.starts_with(kBom) ? kBom : std::string_view();
    const std::string_view text = file_text.substr(mark.size());
    const LineEnding ending = LineEndings::detect(text);
    const Normalised old_norm(old_string);
    const Normalised new_norm(new_string);

    // Where to look: a file whose every line feed ends a "\r\n" pair is searched as it is, for old_string
    // with its line feeds written as pairs (the same places, without a normalised copy of the file);
    // otherwise the file's normalised copy.
    std::optional<Normalised> file_norm;
    std::string crlf_needle;
    std::string_view haystack = text;
    std::string_view needle = old_norm.text();
    if (text.find("\r\n") != std::string_view::npos) {
        if (all_breaks_are_pairs(text) && needle.find('\r') == std::string_view::npos) {
            crlf_needle = LineEndings::apply(LineEnding::Crlf, needle);
            needle = crlf_needle;
        } else {
            file_norm.emplace(text);
            haystack = file_norm->text();
        }
    }
    // Matches are found in haystack but cut from text, so positions need translating whenever
    // haystack is the normalised copy.
    auto original = [&](std::size_t p) { return file_norm ? file_norm->original_position(p) : p; };

    const std::size_t count = count_occurrences(haystack, needle);
    if (count == 0)
        return line_pass(text, old_norm, new_norm, ending, mark);
    if (count >= 2 && !replace_all)
        return err(
            fmt::format("old_string appears {} times. Either provide a larger string with more surrounding "
                        "context to make it unique, or set replace_all to true to replace every occurrence.",
                        count));

    const std::string replacement = LineEndings::apply(ending, new_norm.text());
    std::string out(mark);
    // The difference is taken only when the replacement is longer, as the sizes are unsigned and
    // would wrap. Going from 3 to 5 bytes at 4 places reserves 8 more.
    out.reserve(file_text.size() +
                (replacement.size() > needle.size() ? (replacement.size() - needle.size()) * count : 0));
    std::size_t copied = 0;
    for (std::size_t at = tolm::base::find_text(haystack, needle, 0); at != std::string_view::npos;
         at = tolm::base::find_text(haystack, needle, at + needle.size())) {
        // Both ends are translated separately, since the match may hold pairs itself. In
        // "a\r\nb\nc" the needle "a" ends at 1, which maps to the "\r", so the pair after it
        // survives whole. The needle "b" at 2 to 3 becomes 3 to 4.
        const std::size_t start = original(at);
        const std::size_t end = original(at + needle.size());
        out.append(text.substr(copied, start - copied));
        out += replacement;
        copied = end;
        if (!replace_all)
            break;
    }
    out.append(text.substr(copied));
    return EditResolution{valid_text(std::move(out)), replace_all ? count : 1, "exact"};
}

// Slides a window as tall as old_text over the file and lists the best one with its surroundings.
// The result is a hint for an error message and never decides an edit. An empty file, one above
// the line limit, or a best score under one half gives none.
std::optional<std::string> closest_region(std::string_view file_text, std::string_view old_text) {
    const auto deadline = std::chrono::steady_clock::now() + kClosestBudget;
    const std::vector<std::string_view> file_lines = tolm::base::lines_at_feeds(file_text);
    if (file_lines.empty() || file_lines.size() > kClosestMaxLines)
        return std::nullopt;

    while (old_text.ends_with('\n'))
        old_text.remove_suffix(1);
    std::vector<ScoredLine> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t nl = old_text.find('\n', start);
        pieces.push_back(scored_line(old_text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    std::vector<ScoredLine> lines;
    lines.reserve(file_lines.size());
    for (const auto line : file_lines)
        lines.push_back(scored_line(line));

    const std::size_t n = file_lines.size();
    // An old_text taller than the file is cut to its first n lines, so at least one window fits. k
    // is at least 1, which the averaging in window_score relies on.
    const std::size_t k = std::min(pieces.size(), n);
    pieces.resize(k);
    float best = 0.0f;
    std::size_t best_at = 0;
    std::vector<double> bounds_after;
    for (std::size_t p = 0; p + k <= n; ++p) {
        // When the time is up, the best window so far is used. Below, a window must beat the best
        // strictly, so the earliest of equal ones is kept.
        if (std::chrono::steady_clock::now() > deadline)
            break;
        const auto average = window_score(pieces, lines, p, best, bounds_after, deadline);
        if (average && *average > best) {
            best = *average;
            best_at = p;
        }
    }
    if (best < 0.5f)
        return std::nullopt;

    const std::size_t s = best_at >= 2 ? best_at - 2 : 0;
    const std::size_t e = std::min({best_at + k + 2, n, s + kClosestListing});
    const std::size_t width = digits_of(e);
    std::string out = fmt::format("Closest match is lines {}-{} ({}% similar):\n", best_at + 1, best_at + k,
                                  static_cast<long>(std::nearbyint(best * 100.0f)));
    for (std::size_t i = s; i < e; ++i)
        out += fmt::format("{:>{}}\t{}\n", i + 1, width, cut_line(file_lines[i]));
    out += "Copy old_string from the file exactly and retry.";
    return out;
}

std::string FileEditTool::description() const {
    return std::string(kEditDescription);
}

nlohmann::json FileEditTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path", "old_string", "new_string"}},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
          {"old_string",
           {{"type", "string"},
            {"description", "The text to replace (must be unique in the file unless replace_all is true)"}}},
          {"new_string",
           {{"type", "string"},
            {"description", "The text to replace it with (must be different from old_string)"}}},
          {"replace_all",
           {{"type", "boolean"},
            {"description", "Replace all occurrences of old_string (default false)"}}}}}};
}

ToolResult FileEditTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<FileEditInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const FileEditInput& in = *parsed;
    // Checked here as well as in resolve_edit, so that a pointless edit is turned down before the
    // user is asked for permission.
    const std::string_view old_string = without_bom(in.old_string);
    const std::string_view new_string = without_bom(in.new_string);
    if (old_string == new_string)
        return ToolResult::error("old_string and new_string must be different");
    if (old_string.empty())
        return ToolResult::error("old_string must not be empty");

    const fs::path path = ctx.resolve_path(in.file_path);
    const std::string shown = display_path(path);
    tolm::base::log::debug(kEditTarget, "Editing file path={}", shown);
    auto granted = ctx.request_permission_inner(
        ctx.build_permission_request("Edit", "Edit " + shown, std::nullopt, shown, false));
    if (!granted)
        return ToolResult::error(granted.error().display());

    auto held = hold_file_for_edit(ctx, "Edit", "Edit", path, *granted);
    if (!held) {
        const auto& failure = held.error();
        if (failure.step == HoldFailure::Step::Open || failure.step == HoldFailure::Step::Read)
            return ToolResult::error(fmt::format("Failed to read file {}: {}", shown, failure.text));
        return ToolResult::error(failure.text);
    }
    // A reference into held, which must stay alive: this text is both what the edit is resolved
    // against and the old side of the history entry.
    const std::string& text = held->text;
    auto resolved = resolve_edit(text, old_string, new_string, in.replace_all);
    if (!resolved)
        return ToolResult::error(fmt::format("Cannot edit {}: {}", shown, resolved.error()));
    auto written = write_atomic_bound(held->file.get(), held->location, resolved->new_text);
    if (!written)
        return ToolResult::error(fmt::format("Failed to write file {}: {}", shown, written.error()));
    // The handle from the write is released before the formatter gets the file by name. The
    // history is recorded first, so it shows the text as the edit left it, without changes the
    // formatter may make. Nothing is read back from the formatter, so the answer reports the edit
    // alone.
    written->reset();
    ctx.record_file_change(path, text, resolved->new_text, "Edit");
    try_format_file(display_path(held->location), ctx.config, ctx.cancel_token);

    const std::uint64_t n = resolved->replacements;
    // A match by lines is named in the answer, so the model learns that its old_string differed
    // from the file.
    const std::string note = resolved->match_kind == "exact"
                                 ? std::string()
                                 : std::string("; matched after ignoring trailing whitespace");
    return ToolResult::success(
               fmt::format("Successfully edited {} ({} replacement{}{}).", shown, n, n == 1 ? "" : "s", note))
        .with_metadata({{"file_path", shown}, {"replacements", n}, {"match", resolved->match_kind}});
}

}  // namespace ostrel::tools
