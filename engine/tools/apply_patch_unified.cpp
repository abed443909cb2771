#include "engine/tools/apply_patch_unified.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/line_endings.hpp"

namespace ostrel::tools::apply_patch {

namespace utf8 = tolm::base::utf8;

std::vector<std::string_view> file_lines(std::string_view text) {
    return tolm::base::lines_at_feeds(text);
}

namespace {

// The lines of one side of a hunk: those without the other side's tag.
void side_lines(const UnifiedHunk& hunk, char other, std::vector<std::string_view>& out) {
    out.clear();
    for (const auto& l : hunk.lines)
        if (l.tag != other)
            out.emplace_back(l.text);
}

}  // namespace

std::vector<std::string_view> old_lines(const UnifiedHunk& hunk) {
    std::vector<std::string_view> out;
    side_lines(hunk, '+', out);
    return out;
}

std::vector<std::string_view> new_lines(const UnifiedHunk& hunk) {
    std::vector<std::string_view> out;
    side_lines(hunk, '-', out);
    return out;
}

tolm::base::Result<std::pair<std::size_t, std::size_t>, std::string> parse_hunk_header(
    std::string_view range, std::string_view line) {
    auto number = [](std::string_view s) -> std::optional<std::size_t> {
        if (s.starts_with('+'))
            s.remove_prefix(1);
        std::size_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return v;
    };
    const std::size_t comma = range.find(',');
    const auto start = number(range.substr(0, comma));
    const auto count =
        comma == std::string_view::npos ? std::optional<std::size_t>(1) : number(range.substr(comma + 1));
    if (!start || !count)
        return err(fmt::format("Malformed hunk header: {}", line));
    return std::pair{*start, *count};
}

std::optional<std::string> parse_header_path(std::string_view text, std::string_view prefix) {
    if (const std::size_t tab = text.find('\t'); tab != std::string_view::npos)
        text = text.substr(0, tab);
    text = utf8::trim(text);
    if (text == "/dev/null")
        return std::nullopt;
    if (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return std::string(text);
}

tolm::base::Result<std::vector<FilePatch>, std::string> parse_unified_diff(std::string_view text) {
    std::vector<FilePatch> out;
    std::optional<FilePatch> file;
    std::optional<UnifiedHunk> hunk;
    std::size_t old_left = 0;
    std::size_t new_left = 0;
    bool has_pending = false;
    std::optional<std::string> pending;

    auto flush_hunk = [&] {
        if (hunk && file)
            file->hunks.push_back(std::move(*hunk));
        hunk.reset();
    };
    // The no-newline note concerns the line before it: the old side's, the new side's or both.
    auto mark_unbroken = [&] {
        if (!hunk || hunk->lines.empty())
            return;
        const char tag = hunk->lines.back().tag;
        hunk->old_ends_unbroken = hunk->old_ends_unbroken || tag != '+';
        hunk->new_ends_unbroken = hunk->new_ends_unbroken || tag != '-';
    };
    // The lines as lines_at_feeds has them, taken one by one.
    std::string_view rest = text;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const std::string_view line = tolm::base::take_line_at_feed(rest);
        if (line.starts_with('\\')) {
            mark_unbroken();
            continue;
        }
        if (hunk && (old_left > 0 || new_left > 0)) {
            const char tag = line.empty() ? ' ' : line.front();
            if (tag != ' ' && tag != '+' && tag != '-')
                return err(
                    fmt::format("line {}: '{}' is inside a hunk that still expects {} old and {} new "
                                "line(s); every hunk line "
                                "starts with ' ', '+' or '-', and the @@ header counts must match the hunk",
                                number, line, old_left, new_left));
            const bool takes_old = tag != '+';
            const bool takes_new = tag != '-';
            if ((takes_old && old_left == 0) || (takes_new && new_left == 0))
                return err(
                    fmt::format("line {}: the hunk has more lines than its @@ header declares", number));
            old_left -= takes_old ? 1 : 0;
            new_left -= takes_new ? 1 : 0;
            // The views end before a "\r\n"'s "\r": the byte after the view tells.
            const bool crlf =
                line.data() + line.size() < text.data() + text.size() && line.data()[line.size()] == '\r';
            hunk->lines.push_back({tag, line.empty() ? std::string_view() : line.substr(1), crlf});
            continue;
        }
        if (line.size() > 3 && line.starts_with("--- ")) {
            flush_hunk();
            if (file)
                out.push_back(std::move(*file));
            file.reset();
            pending = parse_header_path(line.substr(4), "a/");
            has_pending = true;
        } else if (line.starts_with("+++ ")) {
            if (!has_pending)
                return err(fmt::format("line {}: '+++' header without a '---' header before it", number));
            file = FilePatch{{}, std::move(pending), parse_header_path(line.substr(4), "b/")};
            pending.reset();
            has_pending = false;
        } else if (line.starts_with("@@ ")) {
            flush_hunk();
            if (!file)
                return err(fmt::format("line {}: hunk header before any ---/+++ file header", number));
            std::vector<std::string_view> words;
            const std::string_view rest = line.substr(3);
            for (std::size_t at = 0; at < rest.size();) {
                while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t'))
                    ++at;
                std::size_t end = at;
                while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t')
                    ++end;
                if (end > at)
                    words.push_back(rest.substr(at, end - at));
                at = end;
            }
            if (words.size() < 2 || !words[0].starts_with('-') || !words[1].starts_with('+'))
                return err(fmt::format("Malformed hunk header: {}", line));
            auto old_range = parse_hunk_header(words[0].substr(1), line);
            if (!old_range)
                return err(std::move(old_range).error());
            auto new_range = parse_hunk_header(words[1].substr(1), line);
            if (!new_range)
                return err(std::move(new_range).error());
            old_left = old_range->second;
            new_left = new_range->second;
            UnifiedHunk h;
            // As many lines as the header counts at most, and never more than the rest of the diff holds.
            h.lines.reserve(std::min(old_left + new_left, rest.size() + 1));
            if (old_range->second != 0)
                h.start = old_range->first == 0 ? 0 : old_range->first - 1;
            else
                h.start = old_range->first;
            hunk = std::move(h);
        } else if (hunk && !line.empty() &&
                   (line.front() == ' ' || line.front() == '+' || line.front() == '-')) {
            return err(
                fmt::format("line {}: '{}' is outside any hunk; the @@ header before it declares fewer lines "
                            "than the hunk has",
                            number, line));
        }
    }
    if (old_left > 0 || new_left > 0)
        return err(fmt::format("the patch ended inside a hunk that still expects {} old and {} new line(s)",
                               old_left, new_left));
    flush_hunk();
    if (file)
        out.push_back(std::move(*file));
    return out;
}

tolm::base::Result<std::string, std::string> existing_content(const std::filesystem::path& path,
                                                              std::string_view shown) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::string();
    if (S_ISDIR(st.st_mode))
        return err(fmt::format("Failed to write file {}: it is a directory", shown));
    auto text = tolm::base::read_file(path);
    if (!text)
        return err(fmt::format("Failed to read {}: {}", shown, text.error().message()));
    if (!utf8::is_valid(*text))
        return err(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown));
    return std::move(*text);
}

namespace {

// find_context_position over lines whose texts `text_of` gives.
template <class Lines, class TextOf>
std::optional<std::size_t> find_position(const Lines& lines, const std::vector<std::string_view>& old,
                                         std::size_t expected, TextOf text_of) {
    if (old.empty() || lines.size() < old.size())
        return std::nullopt;
    const std::size_t m = lines.size() - old.size();
    const std::size_t h = std::min(expected, m);
    auto matches_at = [&](std::size_t p) {
        for (std::size_t i = 0; i < old.size(); ++i)
            if (text_of(lines[p + i]) != old[i])
                return false;
        return true;
    };
    for (std::size_t d = 0; d <= m; ++d) {
        if (h + d <= m && matches_at(h + d))
            return h + d;
        if (d >= 1 && d <= h && matches_at(h - d))
            return h - d;
    }
    return std::nullopt;
}

// A line of the file being patched: its text (without "\r\n" or "\n") and its own ending.
struct PatchedLine {
    std::string_view text;
    bool crlf = false;
};

std::vector<PatchedLine> patched_lines(std::string_view text) {
    std::vector<PatchedLine> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            out.push_back({text, false});
            break;
        }
        const bool crlf = end > 0 && text[end - 1] == '\r';
        out.push_back({text.substr(0, crlf ? end - 1 : end), crlf});
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

std::optional<std::size_t> find_context_position(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::string_view>& old,
                                                 std::size_t expected) {
    return find_position(lines, old, expected, [](std::string_view l) { return l; });
}

tolm::base::Result<UnifiedResult, std::string> apply_unified(std::string_view shown, std::string_view text,
                                                             const std::vector<UnifiedHunk>& hunks) {
    const bool dominant_crlf = LineEndings::detect(text) == LineEnding::Crlf;
    // Views into the text and the hunks: a hunk replaces views, never copies the file.
    auto lines = patched_lines(text);
    bool ends_with_break = text.empty() || text.ends_with('\n');
    UnifiedResult result;
    std::vector<std::string_view> old;
    std::vector<PatchedLine> fresh;
    std::size_t number = 0;
    for (const auto& hunk : hunks) {
        ++number;
        side_lines(hunk, '+', old);
        const auto shifted = static_cast<std::ptrdiff_t>(hunk.start) +
                             static_cast<std::ptrdiff_t>(result.added) -
                             static_cast<std::ptrdiff_t>(result.removed);
        const std::size_t expected = shifted < 0 ? 0 : static_cast<std::size_t>(shifted);
        const auto text_of = [](const PatchedLine& l) { return l.text; };
        std::optional<std::size_t> at;
        if (hunk.marks_end()) {
            // Only at the end of the file, and only when the file ends as the hunk's old side says.
            const bool ends_agree = lines.empty() || ends_with_break != hunk.old_ends_unbroken;
            if (lines.size() >= old.size() && ends_agree) {
                const std::size_t last = lines.size() - old.size();
                if (old.empty() || find_position(lines, old, last, text_of) == last)
                    at = last;
            }
        } else if (old.empty()) {
            at = std::min(expected, lines.size());
        } else {
            at = find_position(lines, old, expected, text_of);
        }
        if (!at)
            return err(fmt::format(
                "Failed to apply hunk {} in {}: Context not found near line {} (looking for {} lines of "
                "context/removes)",
                number, shown, hunk.start + 1, old.size()));

        // The new side: kept lines as the file has them, added ones ending as said above.
        const bool own_endings =
            std::any_of(hunk.lines.begin(), hunk.lines.end(), [](const auto& l) { return l.crlf; });
        fresh.clear();
        std::size_t in_file = *at;
        for (const auto& l : hunk.lines) {
            if (l.tag == ' ')
                fresh.push_back(lines[in_file++]);
            else if (l.tag == '-')
                ++in_file;
            else
                fresh.push_back({l.text, own_endings ? l.crlf : dominant_crlf});
        }
        const auto first = lines.begin() + static_cast<std::ptrdiff_t>(*at);
        const std::size_t common = std::min(old.size(), fresh.size());
        std::copy(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(common), first);
        if (old.size() > common)
            lines.erase(first + static_cast<std::ptrdiff_t>(common),
                        first + static_cast<std::ptrdiff_t>(old.size()));
        else
            lines.insert(first + static_cast<std::ptrdiff_t>(common),
                         fresh.begin() + static_cast<std::ptrdiff_t>(common), fresh.end());
        if (hunk.marks_end())
            ends_with_break = !hunk.new_ends_unbroken;
        for (const auto& l : hunk.lines) {
            result.added += l.tag == '+' ? 1 : 0;
            result.removed += l.tag == '-' ? 1 : 0;
        }
    }
    std::size_t size = 0;
    for (const auto& l : lines)
        size += l.text.size() + (l.crlf ? 2 : 1);
    // Filled in place: a file's worth of short appends costs more than the copying itself.
    result.text.resize(size);
    char* out = result.text.data();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out = std::copy(lines[i].text.begin(), lines[i].text.end(), out);
        if (i + 1 < lines.size() || ends_with_break) {
            if (lines[i].crlf)
                *out++ = '\r';
            *out++ = '\n';
        }
    }
    result.text.resize(static_cast<std::size_t>(out - result.text.data()));
    return result;
}

}  // namespace ostrel::tools::apply_patch
