#include "engine/tools/apply_patch_unified.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

namespace {

// A path git wrote in double quotes (text[0] == '"'): its C escapes and octal bytes undone; `used` becomes
// the length taken, closing quote included. Nothing when the quote does not close or an escape is unknown.
std::optional<std::string> unquote_c(std::string_view text, std::size_t& used) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            used = i + 1;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= text.size())
            return std::nullopt;
        const char e = text[i];
        constexpr std::string_view kNamed = "abtnvfr\"\\";
        constexpr std::string_view kMeant = "\a\b\t\n\v\f\r\"\\";
        if (const std::size_t named = kNamed.find(e); named != std::string_view::npos) {
            out.push_back(kMeant[named]);
            continue;
        }
        if (e < '0' || e > '3' || i + 2 >= text.size() || text[i + 1] < '0' || text[i + 1] > '7' ||
            text[i + 2] < '0' || text[i + 2] > '7')
            return std::nullopt;
        out.push_back(static_cast<char>((e - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0')));
        i += 2;
    }
    return std::nullopt;
}

// A name git wrote after a header word, quoted or as it stands.
std::string git_name(std::string_view text) {
    std::size_t used = 0;
    if (text.starts_with('"'))
        if (auto unquoted = unquote_c(text, used))
            return std::move(*unquoted);
    return std::string(text);
}

std::string without_prefix(std::string name, std::string_view prefix) {
    if (std::string_view(name).starts_with(prefix))
        name.erase(0, prefix.size());
    return name;
}

// Whether a GNU diff time stamp ("1970-01-01 01:00:00.000000000 +0100") is the epoch, which diff -N writes
// for the side of a file that is not there.
bool is_epoch_stamp(std::string_view stamp) {
    stamp = utf8::trim(stamp);
    int v[6] = {};
    std::size_t at = 0;
    auto digits = [&](std::size_t n, int& out) {
        if (at + n > stamp.size())
            return false;
        const auto [end, ec] = std::from_chars(stamp.data() + at, stamp.data() + at + n, out);
        if (ec != std::errc() || end != stamp.data() + at + n)
            return false;
        at += n;
        return true;
    };
    auto sep = [&](char c) { return at < stamp.size() && stamp[at++] == c; };
    if (!(digits(4, v[0]) && sep('-') && digits(2, v[1]) && sep('-') && digits(2, v[2]) && sep(' ') &&
          digits(2, v[3]) && sep(':') && digits(2, v[4]) && sep(':') && digits(2, v[5])))
        return false;
    if (at < stamp.size() && stamp[at] == '.') {
        ++at;
        while (at < stamp.size() && stamp[at] == '0')
            ++at;
        if (at < stamp.size() && stamp[at] >= '1' && stamp[at] <= '9')
            return false;
    }
    long offset = 0;  // seconds east of UTC
    if (at < stamp.size()) {
        if (!sep(' ') || at >= stamp.size() || (stamp[at] != '+' && stamp[at] != '-'))
            return false;
        const int sign = stamp[at++] == '-' ? -1 : 1;
        int hh = 0;
        int mm = 0;
        if (!digits(2, hh) || !digits(2, mm) || at != stamp.size())
            return false;
        offset = sign * (hh * 3600L + mm * 60L);
    }
    // Local time of the stamp, as seconds after 1970-01-01 00:00 (only the two days around it can be 0).
    long day = 0;
    if (v[0] == 1970 && v[1] == 1 && v[2] == 1)
        day = 0;
    else if (v[0] == 1969 && v[1] == 12 && v[2] == 31)
        day = -1;
    else
        return false;
    return day * 86400L + v[3] * 3600L + v[4] * 60L + v[5] - offset == 0;
}

// Whether what follows a "-- " line is a mail signature's text (git writes its version there) or nothing,
// rather than more lines of a hunk whose header undercounts.
bool is_signature_end(std::string_view rest) {
    const std::string_view next = tolm::base::take_line_at_feed(rest);
    return next.empty() || (next.front() != ' ' && next.front() != '+' && next.front() != '-' &&
                            next.front() != '@' && next.front() != '\\');
}

// Whether every line of the text ends in "\r\n", its headers included: a patch saved with CRLF line ends.
// Those CRs are the patch file's, not its lines' (as GNU patch takes them); git itself writes its header
// lines with "\n" alone, whatever the file's lines end in.
bool saved_with_crlf(std::string_view text) {
    std::size_t feeds = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r')
            return false;
        ++feeds;
    }
    return feeds > 0;
}

bool old_side_empty(const std::vector<UnifiedHunk>& hunks) {
    return !hunks.empty() && std::all_of(hunks.begin(), hunks.end(), [](const UnifiedHunk& h) {
        return std::all_of(h.lines.begin(), h.lines.end(), [](const auto& l) { return l.tag == '+'; });
    });
}

bool new_side_empty(const std::vector<UnifiedHunk>& hunks) {
    return !hunks.empty() && std::all_of(hunks.begin(), hunks.end(), [](const UnifiedHunk& h) {
        return std::all_of(h.lines.begin(), h.lines.end(), [](const auto& l) { return l.tag == '-'; });
    });
}

// What a "diff --git" section says besides its hunks.
struct GitHeader {
    std::size_t number = 0;  // of the "diff --git" line
    std::string line;
    std::optional<std::string> a_name;  // from that line, without "a/" and "b/"
    std::optional<std::string> b_name;
    std::optional<std::string> rename_from;
    std::optional<std::string> rename_to;
    std::optional<std::string> copy_from;
    std::optional<std::string> copy_to;
    std::optional<std::string> new_file_mode;
    std::optional<std::string> deleted_file_mode;
    std::optional<std::string> old_mode;
    std::optional<std::string> new_mode;
    std::optional<std::string> index_mode;
    std::optional<std::string> binary_line;  // "Binary files ... differ"
    bool binary_data = false;                // "GIT binary patch"
};

// The two names of "diff --git a/X b/Y": quoted ones, or two halves that are the same name (which is all
// git writes unquoted without rename or copy lines to name the sides).
void read_git_names(std::string_view names, GitHeader& g) {
    if (names.starts_with('"')) {
        std::size_t used = 0;
        auto a = unquote_c(names, used);
        if (!a || used >= names.size() || names[used] != ' ')
            return;
        g.a_name = without_prefix(std::move(*a), "a/");
        g.b_name = without_prefix(git_name(names.substr(used + 1)), "b/");
        return;
    }
    if (const std::size_t q = names.find(" \""); q != std::string_view::npos) {
        g.a_name = without_prefix(std::string(names.substr(0, q)), "a/");
        g.b_name = without_prefix(git_name(names.substr(q + 1)), "b/");
        return;
    }
    if (names.size() < 5 || (names.size() - 1) % 2 != 0)
        return;
    const std::size_t half = (names.size() - 1) / 2;
    const std::string_view a = names.substr(0, half);
    const std::string_view b = names.substr(half + 1);
    if (names[half] != ' ' || !a.starts_with("a/") || !b.starts_with("b/") || a.substr(2) != b.substr(2))
        return;
    g.a_name = std::string(a.substr(2));
    g.b_name = std::string(b.substr(2));
}

bool is_regular_mode(std::string_view mode) {
    return mode == "100644" || mode == "100755" || mode == "100664";
}

// The refusal a git section's header calls for, given the file's name; none when ApplyPatch can do it all.
std::optional<std::string> git_refusal(const GitHeader& g, std::string_view name) {
    if (g.copy_from || g.copy_to)
        return fmt::format("Cannot apply the patch: ApplyPatch does not copy files ({} to {})",
                           g.copy_from.value_or("?"), g.copy_to.value_or("?"));
    for (const auto* mode : {&g.new_file_mode, &g.deleted_file_mode, &g.old_mode, &g.new_mode, &g.index_mode})
        if (*mode && !is_regular_mode(**mode))
            return fmt::format(
                "Cannot apply the patch: ApplyPatch does not write symbolic links or submodules ({}: mode "
                "{})",
                name, **mode);
    if (g.binary_data)
        return fmt::format("Cannot apply the patch: ApplyPatch does not apply binary changes ({})", name);
    if (g.binary_line)
        return fmt::format("Cannot apply the patch: \"{}\" carries no contents to apply", *g.binary_line);
    return std::nullopt;
}

// Whether the section leaves its file executable, as git reads the owner's execute bit of a regular mode;
// none when it says nothing of the file's mode (or only that it stays).
std::optional<bool> git_executable(const GitHeader& g) {
    const auto* mode = g.new_file_mode                                             ? &*g.new_file_mode
                       : g.new_mode && (!g.old_mode || *g.old_mode != *g.new_mode) ? &*g.new_mode
                                                                                   : nullptr;
    if (mode == nullptr || !is_regular_mode(*mode))
        return std::nullopt;
    return *mode == "100755";
}

// Whether a git section's header changes its file without a hunk: a rename, a new or deleted file, or a mode
// that makes it executable or not.
bool git_header_acts(const GitHeader& g) {
    return g.rename_from || g.new_file_mode || g.deleted_file_mode || git_executable(g).has_value();
}

std::string changes_nothing(std::size_t number, std::string_view name) {
    return fmt::format(
        "line {}: the part for {} has no hunk, and no rename, mode, new file or deleted file line: it would "
        "change nothing",
        number, name);
}

// The file of "diff --cc <name>" or "diff --combined <name>".
std::optional<std::string> combined_diff_name(std::string_view line) {
    for (std::string_view word : {"diff --cc ", "diff --combined "})
        if (line.starts_with(word))
            return git_name(line.substr(word.size()));
    return std::nullopt;
}

std::string combined_refusal(std::string_view name) {
    return fmt::format(
        "Cannot apply the patch: ApplyPatch does not apply combined diffs, which show a merge against all of "
        "its parents at once ({}); a diff against one parent applies",
        name);
}

// "commit <id>" as `git log` and `git show` begin each commit, a decoration possibly after it.
bool is_commit_line(std::string_view line) {
    if (!line.starts_with("commit "))
        return false;
    const std::string_view rest = line.substr(7);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    return (end == 40 || end == 64) &&
           std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) &&
                      !std::isupper(static_cast<unsigned char>(c));
           });
}

// The boundary a multipart mail's Content-Type header names (the header possibly folded onto the lines after
// it, which `rest` begins with), or none.
std::optional<std::string> mime_boundary(std::string_view line, std::string_view rest) {
    constexpr std::string_view kHeader = "content-type:";
    if (line.size() < kHeader.size() ||
        !utf8::equals_ignore_ascii_case(line.substr(0, kHeader.size()), kHeader))
        return std::nullopt;
    std::string header(line);
    for (std::string_view next = tolm::base::take_line_at_feed(rest);
         !next.empty() && (next.front() == ' ' || next.front() == '\t');
         next = tolm::base::take_line_at_feed(rest))
        header.append(next);
    const std::string lower = utf8::to_ascii_lower(header);
    for (std::size_t at = lower.find("boundary="); at != std::string::npos;
         at = lower.find("boundary=", at + 1)) {
        if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t')
            continue;
        std::string_view value = std::string_view(header).substr(at + 9);
        if (value.starts_with('"')) {
            const std::size_t close = value.find('"', 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            value = value.substr(1, close - 1);
        } else {
            value = value.substr(0, std::min(value.find_first_of("; \t"), value.size()));
        }
        if (value.empty())
            return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// "--<boundary>" or "--<boundary>--" for a boundary a mail has named.
bool is_boundary_line(std::string_view line, const std::vector<std::string>& boundaries) {
    if (!line.starts_with("--"))
        return false;
    for (const auto& b : boundaries) {
        const std::string_view after = line.substr(2);
        if (after.starts_with(b) && (after.size() == b.size() || after.substr(b.size()) == "--"))
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> parse_header_path(std::string_view text, std::string_view prefix) {
    std::string path;
    std::size_t used = 0;
    std::optional<std::string> quoted;
    if (text.starts_with('"'))
        quoted = unquote_c(text, used);
    if (quoted) {
        path = std::move(*quoted);
    } else {
        if (const std::size_t tab = text.find('\t'); tab != std::string_view::npos)
            text = text.substr(0, tab);
        text = utf8::trim(text);
        if (text == "/dev/null")
            return std::nullopt;
        path = std::string(text);
    }
    return without_prefix(std::move(path), prefix);
}

tolm::base::Result<std::vector<FilePatch>, std::string> parse_unified_diff(std::string_view text) {
    std::vector<FilePatch> out;
    std::optional<FilePatch> file;
    std::optional<UnifiedHunk> hunk;
    std::size_t old_left = 0;
    std::size_t new_left = 0;
    bool has_pending = false;
    std::optional<std::string> pending;
    bool pending_epoch = false;
    bool old_epoch = false;
    bool new_epoch = false;
    std::optional<GitHeader> git;  // the "diff --git" section being read
    bool git_has_file = false;     // its ---/+++ lines came, so `file` carries what it says
    bool prose = false;            // mail text or binary data, passed over up to the next file header
    bool combined = false;         // a combined diff's section, passed over up to the next "diff " line
    std::size_t file_line = 0;     // of the "+++" line that started `file`
    std::vector<std::string> boundaries;  // of the MIME parts mails have named so far

    auto flush_hunk = [&] {
        if (hunk && file)
            file->hunks.push_back(std::move(*hunk));
        hunk.reset();
    };
    // The file record being read, or a git section that had no ---/+++ lines, goes to the result.
    auto push_file = [&]() -> tolm::base::Result<void, std::string> {
        flush_hunk();
        // (Both sides /dev/null is a fault of its own, told by the caller.)
        if (file && file->hunks.empty() && !file->refusal && (file->old_path || file->new_path) &&
            !(git && git_header_acts(*git)))
            return err(
                changes_nothing(file_line, file->new_path ? *file->new_path : file->old_path.value_or("")));
        if (file) {
            if (old_epoch && file->old_path && old_side_empty(file->hunks))
                file->old_path.reset();
            if (new_epoch && file->new_path && new_side_empty(file->hunks))
                file->new_path.reset();
            out.push_back(std::move(*file));
            file.reset();
        } else if (git) {
            const GitHeader& g = *git;
            FilePatch fp;
            const auto a = g.rename_from ? g.rename_from : g.copy_from ? g.copy_from : g.a_name;
            const auto b = g.rename_to ? g.rename_to : g.copy_to ? g.copy_to : g.b_name;
            fp.refusal = git_refusal(g, b ? *b : a ? *a : g.line);
            fp.executable = git_executable(g);
            if (!fp.refusal && !git_header_acts(g)) {
                // Only index lines, or modes that stay: `git apply` refuses such a part too.
                return err(changes_nothing(g.number, b ? *b : a ? *a : g.line));
            } else if (!fp.refusal && (!a || !b)) {
                return err(fmt::format("line {}: cannot tell the file names from '{}'", g.number, g.line));
            } else {
                if (!g.new_file_mode)
                    fp.old_path = a;
                if (!g.deleted_file_mode)
                    fp.new_path = b;
                fp.rename = g.rename_from.has_value();
                fp.deletes_whole_file = g.deleted_file_mode.has_value();
                if (fp.refusal && !fp.old_path && !fp.new_path)
                    fp.new_path = b ? b : a;
                out.push_back(std::move(fp));
            }
        }
        git.reset();
        git_has_file = false;
        old_epoch = new_epoch = false;
        return {};
    };
    // The no-newline note concerns the line before it: the old side's, the new side's or both.
    auto mark_unbroken = [&] {
        if (!hunk || hunk->lines.empty())
            return;
        const char tag = hunk->lines.back().tag;
        hunk->old_ends_unbroken = hunk->old_ends_unbroken || tag != '+';
        hunk->new_ends_unbroken = hunk->new_ends_unbroken || tag != '-';
    };
    const bool patch_crlf = saved_with_crlf(text);
    // The lines as lines_at_feeds has them, taken one by one.
    std::string_view rest = text;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const std::string_view line = tolm::base::take_line_at_feed(rest);
        if (line.starts_with('\\') && !prose) {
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
            // The views end before a "\r\n"'s "\r": the byte after the view tells. In a patch saved with
            // CRLF that "\r" is the patch's own, and a line's own is the one before it.
            std::string_view body = line.empty() ? std::string_view() : line.substr(1);
            bool crlf =
                line.data() + line.size() < text.data() + text.size() && line.data()[line.size()] == '\r';
            if (patch_crlf) {
                crlf = body.ends_with('\r');
                if (crlf)
                    body.remove_suffix(1);
            }
            hunk->lines.push_back({tag, body, crlf});
            continue;
        }
        const bool file_header = line.size() > 3 && line.starts_with("--- ");
        if (auto boundary = mime_boundary(line, rest);
            boundary && std::find(boundaries.begin(), boundaries.end(), *boundary) == boundaries.end())
            boundaries.push_back(std::move(*boundary));
        if (combined) {
            if (!line.starts_with("diff "))
                continue;
            combined = false;
        }
        if (prose) {
            // Only a file header ends it: "diff --git", or "--- " right above "+++ ".
            std::string_view ahead = rest;
            if (!line.starts_with("diff --git ") &&
                !(file_header && tolm::base::take_line_at_feed(ahead).starts_with("+++ ")))
                continue;
            prose = false;
        }
        if (line.starts_with("diff --git ")) {
            if (auto pushed = push_file(); !pushed)
                return err(std::move(pushed).error());
            has_pending = false;
            pending.reset();
            git.emplace();
            git->number = number;
            git->line = std::string(line);
            read_git_names(line.substr(11), *git);
        } else if (const auto cc = combined_diff_name(line)) {
            // git's diff of a merge against each parent at once: no side of it is a file to patch.
            if (auto pushed = push_file(); !pushed)
                return err(std::move(pushed).error());
            has_pending = false;
            pending.reset();
            FilePatch fp;
            fp.new_path = *cc;
            fp.refusal = combined_refusal(*cc);
            out.push_back(std::move(fp));
            combined = true;
        } else if (line.starts_with("From ") || (line == "-- " && is_signature_end(rest)) ||
                   is_commit_line(line) || is_boundary_line(line, boundaries)) {
            // The next mail of an mbox, a mail's signature, the next commit of `git log -p`, or the end of a
            // MIME part (the attachment or inline part of `git format-patch`): what follows up to a file
            // header is mail or log text.
            if (auto pushed = push_file(); !pushed)
                return err(std::move(pushed).error());
            has_pending = false;
            pending.reset();
            prose = true;
        } else if (git && !git_has_file && !file_header && !line.starts_with("+++ ") &&
                   !line.starts_with("@@ ")) {
            // git's extended header lines.
            auto after = [&](std::string_view word) -> std::optional<std::string_view> {
                if (!line.starts_with(word))
                    return std::nullopt;
                return line.substr(word.size());
            };
            if (auto v = after("rename from "))
                git->rename_from = git_name(*v);
            else if (auto v = after("rename to "))
                git->rename_to = git_name(*v);
            else if (auto v = after("copy from "))
                git->copy_from = git_name(*v);
            else if (auto v = after("copy to "))
                git->copy_to = git_name(*v);
            else if (auto v = after("new file mode "))
                git->new_file_mode = std::string(utf8::trim(*v));
            else if (auto v = after("deleted file mode "))
                git->deleted_file_mode = std::string(utf8::trim(*v));
            else if (auto v = after("old mode "))
                git->old_mode = std::string(utf8::trim(*v));
            else if (auto v = after("new mode "))
                git->new_mode = std::string(utf8::trim(*v));
            else if (auto v = after("index ")) {
                if (const std::size_t space = v->find(' '); space != std::string_view::npos)
                    git->index_mode = std::string(utf8::trim(v->substr(space + 1)));
            } else if (line.starts_with("Binary files ") && line.ends_with(" differ")) {
                git->binary_line = std::string(line);
            } else if (line == "GIT binary patch") {
                git->binary_data = true;
                prose = true;  // its data lines
            }
        } else if (file_header) {
            flush_hunk();
            if (file) {
                if (auto pushed = push_file(); !pushed)
                    return err(std::move(pushed).error());
            }
            const std::string_view header = line.substr(4);
            pending = parse_header_path(header, "a/");
            const std::size_t tab = header.find('\t');
            pending_epoch = tab != std::string_view::npos && is_epoch_stamp(header.substr(tab + 1));
            has_pending = true;
        } else if (line.starts_with("+++ ")) {
            if (!has_pending)
                return err(fmt::format("line {}: '+++' header without a '---' header before it", number));
            const std::string_view header = line.substr(4);
            file.emplace();
            file->old_path = std::move(pending);
            file->new_path = parse_header_path(header, "b/");
            const std::size_t tab = header.find('\t');
            old_epoch = pending_epoch;
            new_epoch = tab != std::string_view::npos && is_epoch_stamp(header.substr(tab + 1));
            pending.reset();
            has_pending = false;
            file_line = number;
            if (git) {
                git_has_file = true;
                file->rename = git->rename_from && git->rename_to;
                file->deletes_whole_file = git->deleted_file_mode.has_value();
                file->executable = git_executable(*git);
                file->refusal =
                    git_refusal(*git, file->new_path ? *file->new_path : file->old_path.value_or(""));
            }
        } else if (line.starts_with("@@@ ") && file) {
            // A combined diff's hunk, its "diff --cc" line left out.
            file->refusal = combined_refusal(file->new_path.value_or(file->old_path.value_or("")));
            combined = true;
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
        } else if (line.starts_with("Binary files ") && line.ends_with(" differ")) {
            // diff -r's word for two binary files: nothing here says what to write.
            if (auto pushed = push_file(); !pushed)
                return err(std::move(pushed).error());
            FilePatch fp;
            fp.refusal = fmt::format("Cannot apply the patch: \"{}\" carries no contents to apply", line);
            out.push_back(std::move(fp));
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
    if (auto pushed = push_file(); !pushed)
        return err(std::move(pushed).error());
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

        // The new side: kept lines as the file has them, added ones ending as said above. A diff line's own
        // ending counts only where the old lines matched the file with their endings as they are (a diff
        // taken byte for byte, and a change of ending a line's own); where the match needed the CRs dropped,
        // the diff's endings are not the file's, and added lines end as the file's do.
        bool own_endings = !old.empty();
        for (std::size_t i = 0, in_file = *at; i < hunk.lines.size() && own_endings; ++i)
            if (hunk.lines[i].tag != '+')
                own_endings = hunk.lines[i].crlf == lines[in_file++].crlf;
        if (old.empty())
            own_endings =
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
