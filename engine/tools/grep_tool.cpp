#include "engine/tools/grep_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_edit.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/file_walk.hpp"
#include "engine/tools/glob_match.hpp"
#include "engine/tools/grep_needles.hpp"
#include "engine/tools/grep_pattern.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kGrepTarget = "ostrel_tools::grep_tool";
constexpr std::uint64_t kGrepDefaultHeadLimit = 250;

constexpr std::string_view kGrepDescription =
    "A powerful search tool built on regex. Supports full regex syntax. Filter files with the `glob` "
    "parameter or `type` parameter. Output modes: \"content\" shows matching lines, \"files_with_matches\" "
    "shows only file paths (default), \"count\" shows match counts.";

struct GrepType {
    std::string_view name;
    std::span<const std::string_view> extensions;
};
constexpr std::array<std::string_view, 1> kRs{"rs"};
constexpr std::array<std::string_view, 4> kJs{"js", "jsx", "mjs", "cjs"};
constexpr std::array<std::string_view, 4> kTs{"ts", "tsx", "mts", "cts"};
constexpr std::array<std::string_view, 2> kPy{"py", "pyi"};
constexpr std::array<std::string_view, 1> kGo{"go"};
constexpr std::array<std::string_view, 1> kRb{"rb"};
constexpr std::array<std::string_view, 2> kKt{"kt", "kts"};
constexpr std::array<std::string_view, 2> kMd{"md", "markdown"};
constexpr std::array<std::string_view, 3> kSh{"sh", "bash", "zsh"};
constexpr std::array<std::string_view, 2> kC{"c", "h"};
constexpr std::array<std::string_view, 5> kCpp{"cpp", "hpp", "cc", "hh", "cxx"};
constexpr std::array<std::string_view, 1> kPhp{"php"};
constexpr std::array<std::string_view, 4> kCss{"css", "scss", "sass", "less"};
constexpr std::array<std::string_view, 2> kYaml{"yaml", "yml"};
constexpr std::array<std::string_view, 1> kXml{"xml"};
constexpr std::array<std::string_view, 1> kJava{"java"};
constexpr std::array<std::string_view, 2> kHtml{"html", "htm"};
constexpr std::array<std::string_view, 1> kJson{"json"};
constexpr std::array<std::string_view, 1> kToml{"toml"};
constexpr std::array<std::string_view, 1> kSwift{"swift"};
const std::array<GrepType, 28> kGrepTypes{{
    {"rs", kRs},       {"rust", kRs},   {"js", kJs},     {"ts", kTs},       {"py", kPy},     {"python", kPy},
    {"go", kGo},       {"rb", kRb},     {"ruby", kRb},   {"kt", kKt},       {"kotlin", kKt}, {"md", kMd},
    {"markdown", kMd}, {"sh", kSh},     {"bash", kSh},   {"shell", kSh},    {"c", kC},       {"cpp", kCpp},
    {"php", kPhp},     {"css", kCss},   {"yml", kYaml},  {"yaml", kYaml},   {"xml", kXml},   {"java", kJava},
    {"html", kHtml},   {"json", kJson}, {"toml", kToml}, {"swift", kSwift},
}};

// A file's lines seen in order, a block of whole lines at a time: the number of matching lines and, for
// content, each matching line's window (the context lines before and after it, "--" after each window when
// there is context; windows of nearby matches are not merged). Only the windows are kept: a window's lines
// before its match come from its block, and those of the blocks before from the last `context` lines of
// them, copied once a block.
class LineScan {
  public:
    struct Entry {
        std::uint64_t number = 0;  // 1-based; 0 for the "--" after a window
        std::string text;
    };
    LineScan(const LineSearch& search, bool windows, std::uint64_t context, bool first_only)
        : search_(search), windows_(windows), context_(context), first_only_(first_only) {}

    // Whole lines (each ended by "\n", the file's last line possibly not).
    void feed(std::string_view block) {
        if (done())
            return;
        if (!windows_) {
            matches_ += first_only_ ? search_.matching_lines(block, true).size()
                                    : search_.count_matching_lines(block);
            return;
        }
        const auto hits = search_.matching_lines(block, false);
        const auto lines = tolm::base::lines_at_feeds(block);
        std::size_t next_hit = 0;
        for (std::size_t i = 0; i < lines.size(); ++i, ++seen_) {
            const std::string_view line = lines[i];
            for (auto& w : open_) {
                if (w.after_left > 0) {
                    w.entries.push_back({seen_ + 1, std::string(line)});
                    --w.after_left;
                }
            }
            if (next_hit < hits.size() && hits[next_hit] == i) {
                ++next_hit;
                ++matches_;
                Window w;
                // The lines before it: those of this block, after those kept from the blocks before.
                const std::size_t here = std::min<std::uint64_t>(i, context_);
                const std::size_t kept = std::min<std::uint64_t>(before_.size(), context_ - here);
                for (std::size_t b = before_.size() - kept; b < before_.size(); ++b)
                    w.entries.push_back({seen_ - (before_.size() - b) - here + 1, before_[b]});
                for (std::size_t b = i - here; b < i; ++b)
                    w.entries.push_back({seen_ - (i - b) + 1, std::string(lines[b])});
                w.entries.push_back({seen_ + 1, std::string(line)});
                w.after_left = context_;
                open_.push_back(std::move(w));
            }
            close_windows();
        }
        // The block's last lines are kept for the windows of the next block's first matches.
        if (context_ > 0) {
            const std::size_t last = std::min<std::uint64_t>(lines.size(), context_);
            for (std::size_t b = lines.size() - last; b < lines.size(); ++b) {
                if (before_.size() == context_)
                    before_.pop_front();
                before_.emplace_back(lines[b]);
            }
        }
    }
    // The end of the file: windows still waiting for lines end there.
    void finish() {
        for (auto& w : open_)
            w.after_left = 0;
        close_windows();
    }
    // Files mode has its answer at the first matching line.
    bool done() const { return first_only_ && !windows_ && matches_ > 0; }
    // The search stopped at a cancel: what was fed is not all searched.
    bool cancelled() const { return search_.cancelled(); }
    std::uint64_t matches() const { return matches_; }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    struct Window {
        std::vector<Entry> entries;
        std::uint64_t after_left = 0;
    };
    void close_windows() {
        while (!open_.empty() && open_.front().after_left == 0) {
            // A line is searched as bytes, and shown as text: what is not UTF-8 shows as U+FFFD.
            for (auto& e : open_.front().entries)
                entries_.push_back(
                    {e.number, utf8::is_valid(e.text) ? std::move(e.text) : utf8::lossy(e.text)});
            if (context_ > 0)
                entries_.push_back({0, "--"});
            open_.pop_front();
        }
    }

    const LineSearch& search_;
    bool windows_;
    std::uint64_t context_;
    bool first_only_;
    std::uint64_t matches_ = 0;
    std::uint64_t seen_ = 0;
    std::deque<std::string> before_;
    std::deque<Window> open_;
    std::vector<Entry> entries_;
};

// Reading a file for Grep: blocks of whole lines go to the scan as they arrive, so that memory stays at a
// block and the longest line, whatever the file's size. The token is looked at after each read, and the
// search looks at it as it goes (LineSearch).
constexpr std::size_t kGrepReadBytes = 1u << 20;
constexpr std::size_t kGrepLongestLine = 64u << 20;
// How many of the files a directory search could not read its answer names (the rest are counted).
constexpr std::size_t kNotSearchedNamed = 20;

enum class ScanEnd : std::uint8_t { Done, Binary, LineTooLong, Cancelled, ReadError };
struct ScanOutcome {
    ScanEnd end = ScanEnd::Done;
    std::string error;  // ReadError
};

// `buffer` is the caller's, kept from one file to the next. With `binary_ends`, a NUL byte ends the scan
// (Binary): a file that holds one is data, not text. Bytes that are not UTF-8 are searched as they are: they
// match nothing (the pattern's checks see to that), and a line shown with them shows U+FFFD in their place.
ScanOutcome scan_file(int fd, LineScan& scan, const tolm::base::CancellationToken& cancel,
                      std::string& buffer, bool binary_ends) {
    std::size_t filled = 0;
    bool first = true;
    // False where the scan is over: binary, or files mode has its answer.
    auto take = [&](std::string_view block) {
        if (binary_ends && std::memchr(block.data(), '\0', block.size()) != nullptr)
            return false;
        // A byte-order mark is how a file says it is UTF-8, not text of its first line.
        if (std::exchange(first, false))
            block = without_bom(block);
        scan.feed(block);
        return !scan.done();
    };
    const auto taken = [&](std::string_view block) -> std::optional<ScanOutcome> {
        if (take(block))
            return std::nullopt;
        return ScanOutcome{scan.done() ? ScanEnd::Done : ScanEnd::Binary, {}};
    };
    for (;;) {
        if (buffer.size() - filled < kGrepReadBytes)
            buffer.resize(std::max(buffer.size() * 2, filled + kGrepReadBytes));
        // A read at a time, so that a line is known too long within a read of the limit.
        auto got = tolm::base::file_calls().read(fd, buffer.data() + filled,
                                                 std::min(buffer.size() - filled, kGrepReadBytes));
        if (!got)
            return {ScanEnd::ReadError, got.error().message()};
        if (*got == 0)
            break;
        const std::size_t from = filled;
        filled += *got;
        if (cancel.is_cancelled())
            return {ScanEnd::Cancelled, {}};
        const std::string_view fresh(buffer.data() + from, filled - from);
        const std::size_t nl = fresh.rfind('\n');
        // Only the line the buffer starts with can be longer than a read.
        if (nl == std::string_view::npos
                ? filled > kGrepLongestLine
                : from + kGrepReadBytes > kGrepLongestLine && from + fresh.find('\n') > kGrepLongestLine)
            return {ScanEnd::LineTooLong, {}};
        if (nl == std::string_view::npos)
            continue;
        const std::size_t whole = from + nl + 1;
        if (auto over = taken(std::string_view(buffer.data(), whole)))
            return scan.cancelled() ? ScanOutcome{ScanEnd::Cancelled, {}} : *over;
        if (scan.cancelled())
            return {ScanEnd::Cancelled, {}};
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        filled -= whole;
        // A block once grown for a long line goes back to its size.
        if (buffer.size() > 4 * kGrepReadBytes && filled < kGrepReadBytes) {
            buffer.resize(2 * kGrepReadBytes);
            buffer.shrink_to_fit();
        }
    }
    if (filled > 0) {
        if (auto over = taken(std::string_view(buffer.data(), filled)))
            return scan.cancelled() ? ScanOutcome{ScanEnd::Cancelled, {}} : *over;
    }
    if (scan.cancelled())
        return {ScanEnd::Cancelled, {}};
    scan.finish();
    return {};
}

std::string scan_failure(const ScanOutcome& o) {
    switch (o.end) {
        case ScanEnd::Binary:
            return "it holds a NUL byte (binary data)";
        case ScanEnd::LineTooLong:
            return fmt::format("a line is longer than {} MiB", kGrepLongestLine >> 20);
        case ScanEnd::Cancelled:
            return "Cancelled";
        case ScanEnd::ReadError:
            return o.error;
        case ScanEnd::Done:
            break;
    }
    return {};
}

bool grep_skips_name(std::string_view name) {
    return name.starts_with('.') || name == "target" || name == "node_modules" || name == "__pycache__";
}

// Opens the walked files for reading with the check ToolContext::open_walked_file makes, cheaper for the
// common case: a plain file (no link) in a directory whose real location lies within an allowed root is
// opened relative to that directory, held open, without following a link, and so lies within the root
// too; the directory's location is asked once. Everything else takes the general route.
class WalkedFileOpener {
  public:
    WalkedFileOpener(const ToolContext& ctx, const std::vector<fs::path>& roots) : ctx_(ctx), roots_(roots) {}

    tolm::base::Result<std::optional<tolm::base::UniqueFd>, std::string> open(const WalkedEntry& e) {
        if (e.parent != nullptr && !e.is_link && e.is_regular && directory_within(*e.parent)) {
            tolm::base::UniqueFd fd(
                ::openat(dir_fd_.get(), e.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                return std::optional<tolm::base::UniqueFd>(std::move(fd));
            // Gone, or replaced since the listing (by a link, say): the general route decides.
        }
        return ctx_.open_walked_file("Grep", "Grep result", e.path, roots_);
    }

  private:
    // Opens `dir` (once for a run of its entries) and tells whether it really lies within a root.
    bool directory_within(const WalkedEntry& dir) {
        if (dir_fd_ && dir.dev == dir_dev_ && dir.ino == dir_ino_)
            return dir_within_;
        dir_dev_ = dir.dev;
        dir_ino_ = dir.ino;
        dir_within_ = false;
        dir_fd_ = tolm::base::UniqueFd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!dir_fd_ || ::fstat(dir_fd_.get(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_dev) != dir.dev ||
            static_cast<std::uint64_t>(st.st_ino) != dir.ino)
            return false;  // not the directory listed any more
        auto location = opened_file_location(dir_fd_.get(), dir.path);
        dir_within_ = location && std::any_of(roots_.begin(), roots_.end(),
                                              [&](const fs::path& r) { return is_within(*location, r); });
        return dir_within_;
    }

    const ToolContext& ctx_;
    const std::vector<fs::path>& roots_;
    tolm::base::UniqueFd dir_fd_;
    std::uint64_t dir_dev_ = 0;
    std::uint64_t dir_ino_ = 0;
    bool dir_within_ = false;
};

struct DirectorySearch {
    fs::path root;
    const GrepPattern& pattern;
    std::string_view output_mode;
    std::uint64_t context;
    bool line_numbers;
    std::uint64_t head_limit;
    std::span<const std::string_view> types;
    std::optional<std::string> glob;
    std::string pattern_text;
};

ToolResult search_directory(const DirectorySearch& s, const ToolContext& ctx) {
    const auto roots = ctx.workspace_roots();
    std::optional<GlobPattern> name_glob;
    if (s.glob) {
        // A glob that does not compile filters nothing.
        if (auto compiled = GlobPattern::compile(*s.glob))
            name_glob = std::move(*compiled);
    }
    const LineSearch search(s.pattern, ctx.cancel_token);
    std::string buffer;
    WalkedFileOpener opener(ctx, roots);
    std::vector<std::string> entries;
    std::uint64_t counted = 0;
    std::optional<std::string> refusal;
    std::vector<std::string> not_searched;  // "path: why"

    walk_tree(s.root, [&](const WalkedEntry& e) {
        // Replacing bad bytes makes no name skipped, nor one skipped unskipped: the bytes decide.
        if (grep_skips_name(e.name))
            return WalkStep::SkipChildren;
        if (!e.is_regular)
            return WalkStep::Continue;
        if (!s.types.empty()) {
            const auto ext = name_extension(e.name);
            const std::string text = ext && utf8::is_valid(*ext) ? *ext : std::string();
            if (std::find(s.types.begin(), s.types.end(), text) == s.types.end())
                return WalkStep::Continue;
        }
        if (name_glob && !name_glob->matches(utf8::is_valid(e.name) ? e.name : std::string()))
            return WalkStep::Continue;

        auto opened = opener.open(e);
        if (!opened) {
            refusal = opened.error();
            return WalkStep::Stop;
        }
        if (!*opened)
            return WalkStep::Continue;
        if (ctx.cancel_token.is_cancelled()) {
            refusal = "Cancelled";
            return WalkStep::Stop;
        }
        const bool count = s.output_mode == "count";
        const bool content = s.output_mode == "content";
        LineScan scan(search, content, s.context, !count && !content);
        const ScanOutcome outcome = scan_file((*opened)->get(), scan, ctx.cancel_token, buffer, true);
        opened->reset();
        if (outcome.end == ScanEnd::Cancelled) {
            refusal = "Cancelled";
            return WalkStep::Stop;
        }
        // Data is left out unsaid, as the files that cannot be opened; a file that could not be read to its
        // end is named, so that no answer passes it off as one without matches.
        if (outcome.end == ScanEnd::LineTooLong || outcome.end == ScanEnd::ReadError)
            not_searched.push_back(fmt::format("{}: {}", display_path(e.path), scan_failure(outcome)));
        if (outcome.end != ScanEnd::Done || scan.matches() == 0)
            return WalkStep::Continue;

        const std::string shown = display_path(e.path);
        if (count) {
            entries.push_back(fmt::format("{}:{}", shown, scan.matches()));
            ++counted;
        } else if (content) {
            for (const auto& entry : scan.entries()) {
                if (entry.number == 0)
                    entries.emplace_back(entry.text);
                else if (s.line_numbers)
                    entries.push_back(fmt::format("{}:{}:{}", shown, entry.number, entry.text));
                else
                    entries.push_back(fmt::format("{}:{}", shown, entry.text));
            }
            counted += scan.matches();
        } else {
            entries.push_back(shown);
            ++counted;
        }
        return counted >= s.head_limit ? WalkStep::Stop : WalkStep::Continue;
    });

    if (refusal)
        return ToolResult::error(std::move(*refusal));
    if (entries.empty() && not_searched.empty())
        return ToolResult::success(
            fmt::format("No matches found for pattern \"{}\" in {}", s.pattern_text, display_path(s.root)));
    if (not_searched.empty())
        return ToolResult::success(tolm::base::join_lines(entries));
    if (entries.empty())
        entries.push_back(
            fmt::format("No matches found for pattern \"{}\" in the files of {} that were searched",
                        s.pattern_text, display_path(s.root)));
    entries.push_back(fmt::format("Not searched ({} {}):", not_searched.size(),
                                  not_searched.size() == 1 ? "file" : "files"));
    const std::size_t named = std::min(not_searched.size(), kNotSearchedNamed);
    entries.insert(entries.end(), not_searched.begin(), not_searched.begin() + named);
    if (named < not_searched.size())
        entries.push_back(fmt::format("and {} more", not_searched.size() - named));
    return ToolResult::success(tolm::base::join_lines(entries));
}

}  // namespace

namespace {

// What a look at one line costs beyond its bytes, in bytes an expression could have read meanwhile; how
// much text the expression reads before the texts are tried again.
constexpr std::uint64_t kLookCost = 128;
constexpr std::uint64_t kExpressionStretch = 8u << 20;
// How much of the first text the needles' bytes are picked by.
constexpr std::size_t kLearnedBytes = 64u << 10;
// How many of the last lines tell how many lines match.
constexpr std::uint64_t kDensityLines = 1u << 16;
// How often a search looks for a cancel: every so many lines it looks at, and after a line this long.
constexpr std::size_t kLooksPerCancelCheck = 1024;
constexpr std::size_t kLongLine = 64u << 10;

// Whether a text holds a character few lines have, in code and prose alike: some ASCII punctuation, or
// anything beyond ASCII (which most lines of most files are without).
bool holds_seldom_seen(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("@#$%^&~`|\\").find(c) != std::string_view::npos;
    });
}

}  // namespace

LineSearch::LineSearch(const GrepPattern& pattern, tolm::base::CancellationToken cancel)
    : pattern_(pattern), cancel_(std::move(cancel)), whole_text_(pattern.whole_text()) {
    // Found text is a match without another look only where no line break can be part of it.
    const auto breaks = [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos; };
    const auto& choice = pattern.literal_alternatives();
    if (!pattern.literal().empty() && !breaks(pattern.literal())) {
        needles_ = NeedleSearch({pattern.literal()});
        sure_ = true;
        return;
    }
    if (!choice.empty() && std::none_of(choice.begin(), choice.end(), breaks)) {
        needles_ = NeedleSearch(choice);
        sure_ = true;
        return;
    }
    // Lines holding text every match holds are few in most text; each is then matched alone. A shorter text
    // is as good where it holds a character that text seldom has; one of a few texts, where each of them is.
    const auto worth_it = [](const std::string& t) { return t.size() >= 2 || holds_seldom_seen(t); };
    // A single character is worth it where the expression reads the whole text: the search turns to the
    // expression wherever the lines holding it mostly do not match ("-" of a date in prose, "." of a number).
    if (const std::string& required = pattern.required_text();
        worth_it(required) || (!required.empty() && whole_text_)) {
        needles_ = NeedleSearch({required});
        return;
    }
    if (const auto& any = pattern.required_alternatives();
        !any.empty() && std::all_of(any.begin(), any.end(), worth_it)) {
        needles_ = NeedleSearch(any);
        return;
    }
}

LineSearch::~LineSearch() = default;

template <class Found>
void LineSearch::each_matching_line(std::string_view text, bool numbered, Found&& found) const {
    if (cancelled_)
        return;
    if (!std::exchange(learned_, true) && !needles_.empty())
        needles_.learn(text.substr(0, kLearnedBytes));
    // A cancel is looked for every so many lines and after each long one, whose look may take long.
    const auto stops = [&](std::size_t looks, std::string_view line) {
        cancelled_ = (looks % kLooksPerCancelCheck == kLooksPerCancelCheck - 1 || line.size() > kLongLine) &&
                     cancel_.is_cancelled();
        return cancelled_;
    };
    std::size_t looked = 0;
    // The expression over the whole text finds lines a "\r" ends only where it holds none.
    const bool by_expression = whole_text_ && text.find('\r') == std::string_view::npos;
    // Text that lines hold without matching costs a look at each such line: where those lines come to half
    // the text read, running the expression over the text costs less, for the next stretch of text.
    const auto by_needles = [&] {
        if (needles_.empty() || sure_ || !by_expression)
            return !needles_.empty();
        if (expression_until_ > 0) {
            if (read_bytes_ < expression_until_)
                return false;
            expression_until_ = 0;
            tried_from_ = read_bytes_;
            missed_bytes_ = 0;
        }
        if (missed_bytes_ * 2 > read_bytes_ - tried_from_ + kLookCost * 512) {
            expression_until_ = read_bytes_ + kExpressionStretch;
            return false;
        }
        return true;
    };
    // Where most lines match, asking each line costs less than finding each match in the text (a search
    // forward to where it ends and back to where it starts, and the line around it).
    const auto note = [&](std::size_t lines, std::size_t matched) {
        lines_seen_ += lines;
        lines_matched_ += matched;
        if (lines_seen_ > kDensityLines)
            lines_seen_ /= 2, lines_matched_ /= 2;
    };
    const bool dense = lines_seen_ >= kDensityLines / 16 && lines_matched_ * 2 > lines_seen_;
    if (!by_needles() && (!by_expression || dense)) {
        const auto lines = tolm::base::lines_at_feeds(text);
        std::size_t matched = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool matches = pattern_.matches_line(lines[i], &cancel_);
            if (stops(i, lines[i]))
                return;
            if (matches && (++matched, !found(i)))
                break;
        }
        note(lines.size(), matched);
        return;
    }
    std::size_t matched = 0;
    // Candidates from one pass over the text, each confirmed on its line alone.
    std::size_t pos = 0;
    std::size_t line_index = 0;
    std::size_t counted_to = 0;
    while (pos <= text.size()) {
        std::size_t at = std::string_view::npos;
        const bool needles = by_needles();
        if (needles) {
            at = needles_.find(text, pos);
        } else {
            const re2::StringPiece rest(text.data() + pos, text.size() - pos);
            re2::StringPiece match;
            if (pattern_.expression().Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1))
                at = pos + static_cast<std::size_t>(match.data() - rest.data());
        }
        if (at == std::string_view::npos || (at == text.size() && (text.empty() || text.back() == '\n'))) {
            read_bytes_ += text.size() - pos;
            break;
        }
        const std::size_t before = at == pos ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t start = before == std::string_view::npos || before < pos ? pos : before + 1;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        if (numbered) {
            line_index +=
                static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                    text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
            counted_to = start;
        }
        std::string_view line = text.substr(start, end - start);
        // The line as lines_at_feeds reads it: a carriage return before the feed is not its text.
        if (end < text.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        read_bytes_ += end - pos;
        // A match of an exact expression lies within its line, which therefore matches.
        const bool sure = needles ? sure_ : pattern_.exact() && !GrepPattern::misread(line);
        const bool matches = sure || pattern_.matches_line(line, &cancel_);
        if (stops(++looked, line))
            return;
        if (!matches)
            missed_bytes_ += line.size() + kLookCost;
        if (matches && (++matched, !found(line_index)))
            break;
        if (end == text.size())
            break;
        pos = end + 1;
    }
    if (by_expression && !by_needles())
        note(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                 (text.empty() || text.back() == '\n' ? 0 : 1),
             matched);
}

std::vector<std::size_t> LineSearch::matching_lines(std::string_view text, bool first_only) const {
    std::vector<std::size_t> out;
    each_matching_line(text, true, [&](std::size_t line) {
        out.push_back(line);
        return !first_only;
    });
    return out;
}

std::size_t LineSearch::count_matching_lines(std::string_view text) const {
    std::size_t n = 0;
    each_matching_line(text, false, [&](std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view default_output_mode() {
    return "files_with_matches";
}

std::span<const std::string_view> grep_type_extensions(std::string_view type) {
    if (type.empty())
        return {};
    for (const auto& t : kGrepTypes)
        if (t.name == type)
            return t.extensions;
    return {};
}

JsonStatus json_read(const JsonNode& node, GrepInput& out) {
    out.output_mode = std::string(default_output_mode());
    return JsonRecord("GrepInput")
        .required("pattern", out.pattern)
        .defaulted("path", [&](const JsonNode& n) { return tolm::base::json_read(n, out.path); })
        .defaulted("type", [&](const JsonNode& n) { return tolm::base::json_read(n, out.type); })
        .defaulted("glob", [&](const JsonNode& n) { return tolm::base::json_read(n, out.glob); })
        .defaulted("output_mode", out.output_mode)
        .defaulted("context", [&](const JsonNode& n) { return tolm::base::json_read(n, out.context); })
        .defaulted("-i", out.case_insensitive)
        .defaulted("-n", [&](const JsonNode& n) { return tolm::base::json_read(n, out.line_numbers); })
        .defaulted("head_limit", [&](const JsonNode& n) { return tolm::base::json_read(n, out.head_limit); })
        .defaulted("multiline", out.multiline)
        .read(node);
}

namespace {

ToolResult single_file_result(const std::string& path, std::string_view output_mode, const LineScan& scan,
                              bool line_numbers) {
    if (scan.matches() == 0)
        return ToolResult::success("No matches found in " + path);
    if (output_mode == "count")
        return ToolResult::success(fmt::format("{}:{}", path, scan.matches()));
    if (output_mode == "files_with_matches")
        return ToolResult::success(path);
    std::vector<std::string> entries;
    for (const auto& entry : scan.entries()) {
        if (entry.number == 0 || !line_numbers)
            entries.push_back(entry.text);
        else
            entries.push_back(fmt::format("{}:{}", entry.number, entry.text));
    }
    return ToolResult::success(tolm::base::join_lines(entries));
}

bool lists_lines(std::string_view output_mode) {
    return output_mode != "count" && output_mode != "files_with_matches";
}

}  // namespace

ToolResult search_file(const std::string& path, std::string_view content, std::string_view output_mode,
                       const GrepPattern& pattern, std::uint64_t context, bool line_numbers) {
    const LineSearch search(pattern);
    LineScan scan(search, lists_lines(output_mode), context, output_mode == "files_with_matches");
    scan.feed(without_bom(content));
    scan.finish();
    return single_file_result(path, output_mode, scan, line_numbers);
}

std::string GrepTool::description() const {
    return std::string(kGrepDescription);
}

nlohmann::json GrepTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"pattern"}},
        {"properties",
         {{"pattern", {{"type", "string"}, {"description", "The regular expression pattern to search for"}}},
          {"path",
           {{"type", "string"},
            {"description", "File or directory to search in. Defaults to working directory."}}},
          {"type", {{"type", "string"}, {"description", "File type to search (e.g. js, py, rust, go)"}}},
          {"glob", {{"type", "string"}, {"description", "Glob pattern to filter files (e.g. \"*.js\")"}}},
          {"output_mode",
           {{"type", "string"},
            {"enum", {"content", "files_with_matches", "count"}},
            {"description", "Output mode (default: files_with_matches)"}}},
          {"context",
           {{"type", "number"}, {"description", "Number of context lines before and after each match"}}},
          {"-i", {{"type", "boolean"}, {"description", "Case insensitive search"}}},
          {"-n", {{"type", "boolean"}, {"description", "Show line numbers (for content mode)"}}},
          {"head_limit",
           {{"type", "number"}, {"description", "Limit output to first N entries (default 250)"}}},
          {"multiline",
           {{"type", "boolean"}, {"description", "Enable multiline mode where . matches newlines"}}}}}};
}

ToolResult GrepTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<GrepInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const GrepInput& in = *parsed;
    const fs::path root = in.path ? ctx.resolve_path(*in.path) : ctx.working_dir;
    const std::string shown = display_path(root);

    auto granted = ctx.request_permission_inner(ctx.build_permission_request(
        "Grep", fmt::format("Grep {} in {}", in.pattern, shown), std::nullopt, shown, true));
    if (!granted)
        return ToolResult::error(granted.error().display());
    tolm::base::log::debug(kGrepTarget, "Running grep pattern={} root={}", in.pattern, shown);

    auto compiled = GrepPattern::compile(in.pattern, {in.case_insensitive, in.multiline});
    if (!compiled)
        return ToolResult::error("Invalid regex: " + compiled.error());
    const GrepPattern& pattern = **compiled;

    const std::uint64_t head_limit = in.head_limit.value_or(kGrepDefaultHeadLimit);
    const std::uint64_t context = in.context.value_or(0);
    const bool line_numbers = in.line_numbers.value_or(true);
    const auto types = in.type ? grep_type_extensions(*in.type) : std::span<const std::string_view>();

    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto opened = open_regular_file(root);
        if (!opened)
            return ToolResult::error(fmt::format("Failed to read {}: {}", shown, opened.error()));
        auto location =
            ctx.confirm_opened_path("Grep", "Grep", root, opened->get(), granted->interactive, true);
        if (!location)
            return ToolResult::error(location.error());
        const LineSearch search(pattern, ctx.cancel_token);
        LineScan scan(search, lists_lines(in.output_mode), context, in.output_mode == "files_with_matches");
        std::string buffer;
        const ScanOutcome outcome = scan_file(opened->get(), scan, ctx.cancel_token, buffer, false);
        opened->reset();
        if (outcome.end == ScanEnd::Cancelled)
            return ToolResult::error("Cancelled");
        if (outcome.end != ScanEnd::Done)
            return ToolResult::error(fmt::format("Failed to read {}: {}", shown, scan_failure(outcome)));
        return single_file_result(shown, in.output_mode, scan, line_numbers);
    }
    return search_directory(DirectorySearch{root, pattern, in.output_mode, context, line_numbers, head_limit,
                                            types, in.glob, in.pattern},
                            ctx);
}

}  // namespace ostrel::tools
