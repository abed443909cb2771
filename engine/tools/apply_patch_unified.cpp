#include "engine/tools/apply_patch_unified.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "engine/tools/line_endings.hpp"

namespace ostrel::tools::apply_patch {

namespace utf8 = tolm::base::utf8;
using tolm::base::err;

std::vector<std::string> file_lines(std::string_view text) {
    const auto views = tolm::base::lines_at_feeds(text);
    return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> old_lines(const UnifiedHunk& hunk) {
    std::vector<std::string> out;
    for (const auto& l : hunk.lines)
        if (l.tag == ' ' || l.tag == '-')
            out.push_back(l.text);
    return out;
}

std::vector<std::string> new_lines(const UnifiedHunk& hunk) {
    std::vector<std::string> out;
    for (const auto& l : hunk.lines)
        if (l.tag != '-')
            out.push_back(l.text);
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
    const auto lines = file_lines(text);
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
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t number = i + 1;
        if (hunk && (old_left > 0 || new_left > 0)) {
            if (line.starts_with('\\'))
                continue;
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
            hunk->lines.push_back({tag, line.empty() ? std::string() : line.substr(1)});
            continue;
        }
        if (line.size() > 3 && line.starts_with("--- ")) {
            flush_hunk();
            if (file)
                out.push_back(std::move(*file));
            file.reset();
            pending = parse_header_path(std::string_view(line).substr(4), "a/");
            has_pending = true;
        } else if (line.starts_with("+++ ")) {
            if (!has_pending)
                return err(fmt::format("line {}: '+++' header without a '---' header before it", number));
            file =
                FilePatch{{}, std::move(pending), parse_header_path(std::string_view(line).substr(4), "b/")};
            pending.reset();
            has_pending = false;
        } else if (line.starts_with("@@ ")) {
            flush_hunk();
            if (!file)
                return err(fmt::format("line {}: hunk header before any ---/+++ file header", number));
            std::vector<std::string_view> words;
            const std::string_view rest = std::string_view(line).substr(3);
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

std::optional<std::size_t> find_context_position(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& old, std::size_t expected) {
    if (old.empty() || lines.size() < old.size())
        return std::nullopt;
    const std::size_t m = lines.size() - old.size();
    const std::size_t h = std::min(expected, m);
    auto matches_at = [&](std::size_t p) {
        return std::equal(old.begin(), old.end(), lines.begin() + static_cast<std::ptrdiff_t>(p));
    };
    for (std::size_t d = 0; d <= m; ++d) {
        if (h + d <= m && matches_at(h + d))
            return h + d;
        if (d >= 1 && d <= h && matches_at(h - d))
            return h - d;
    }
    return std::nullopt;
}

tolm::base::Result<UnifiedResult, std::string> apply_unified(std::string_view shown, std::string_view text,
                                                             const std::vector<UnifiedHunk>& hunks) {
    const LineEnding ending = LineEndings::detect(text);
    auto lines = file_lines(text);
    UnifiedResult result;
    std::size_t number = 0;
    for (const auto& hunk : hunks) {
        ++number;
        const auto old = old_lines(hunk);
        auto fresh = new_lines(hunk);
        const auto shifted = static_cast<std::ptrdiff_t>(hunk.start) +
                             static_cast<std::ptrdiff_t>(result.added) -
                             static_cast<std::ptrdiff_t>(result.removed);
        const std::size_t expected = shifted < 0 ? 0 : static_cast<std::size_t>(shifted);
        if (old.empty()) {
            const std::size_t at = std::min(expected, lines.size());
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
        } else {
            const auto at = find_context_position(lines, old, expected);
            if (!at)
                return err(fmt::format(
                    "Failed to apply hunk {} in {}: Context not found near line {} (looking for {} lines of "
                    "context/removes)",
                    number, shown, hunk.start + 1, old.size()));
            const auto first = lines.begin() + static_cast<std::ptrdiff_t>(*at);
            lines.erase(first, first + static_cast<std::ptrdiff_t>(old.size()));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at), fresh.begin(), fresh.end());
        }
        for (const auto& l : hunk.lines) {
            result.added += l.tag == '+' ? 1 : 0;
            result.removed += l.tag == '-' ? 1 : 0;
        }
    }
    if (lines.empty())
        return result;
    const std::string_view brk = ending == LineEnding::Crlf ? "\r\n" : "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            result.text += brk;
        result.text += lines[i];
    }
    if (text.empty() || text.ends_with('\n'))
        result.text += brk;
    return result;
}

}  // namespace ostrel::tools::apply_patch
