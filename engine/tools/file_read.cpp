/*
 * Implements the Read tool, which returns one window of a text file with numbered lines and a hint
 * where to go on. execute asks permission for the name, answers directories, images and PDFs
 * without opening them, then opens the file, confirms where the descriptor leads and hands it to
 * read_page. read_page streams through the file, keeps the wanted lines and counts the rest, so
 * that the trailer can say how many are left. Its finish_line is the one place where a line is
 * trimmed, checked and admitted to the page.
 */
#include "engine/tools/file_read.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kReadTarget = "ostrel_tools::file_read";
constexpr std::uint64_t kReadDefaultLimit = 2000;
// Counts line text only; the number, tab and line feed added by execute come on top. The tool's
// description repeats this limit and the 2000 lines as plain text, so they have to change
// together.
constexpr std::size_t kReadPageBytes = 51200;
// What a line keeps of itself while it streams by: enough to cut it at 2000 bytes on a character boundary
// after a byte-order mark is taken off its front.
constexpr std::size_t kReadLineKeep = kReadLineCut + 4;

constexpr std::string_view kReadDescription =
    "Reads a text file from the local filesystem. Each line is prefixed with its number and a tab "
    "(\"12<TAB>\"), starting at 1. Returns at most 2000 lines and about 50 KB per call; lines longer than "
    "2000 bytes are cut. When more remains, a trailer gives the offset to continue from: keep calling Read "
    "with that offset until the file is fully read, rather than using cat or sed. Images and PDFs are not "
    "decoded: the tool only confirms the file exists and you do not see its content. Binary files are "
    "rejected.";

struct ReadPage {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t total = 0;
};

struct ReadOutcome {
    enum class Kind : std::uint8_t { Page, Binary, IoError } kind = Kind::Page;
    ReadPage page;
    std::string error;
};

// One line of the window as it streams in.
struct StreamedLine {
    // Holds at most kReadLineKeep bytes, while length, last, nul and the validator follow the
    // whole line; a very long line therefore costs no extra memory here.
    std::string kept;
    std::uint64_t length = 0;
    char last = 0;
    bool nul = false;
    utf8::StreamValidator validator;

    void reset() {
        kept.clear();
        length = 0;
        last = 0;
        nul = false;
        validator.reset();
    }
    void feed(std::string_view piece) {
        if (piece.empty())
            return;
        if (kept.size() < kReadLineKeep)
            kept.append(piece.substr(0, kReadLineKeep - kept.size()));
        length += piece.size();
        last = piece.back();
        if (!nul && std::memchr(piece.data(), '\0', piece.size()) != nullptr)
            nul = true;
        // Fed with the whole piece and not only the kept part, so bad bytes beyond the cut count
        // too. A character may be split between two pieces, so the verdict waits for finish().
        validator.feed(piece);
    }
};

// Reads the whole file, keeping the window's lines: `skip` lines first, then at most `limit` lines and
// about 50 KB of their text. Lines outside the window are only counted.
ReadOutcome read_page(int fd, std::uint64_t skip, std::uint64_t limit) {
    ReadOutcome out;
    ReadPage& page = out.page;
    bool stop = false;
    std::uint64_t index = 0;  // of the line being read
    bool in_line = false;     // bytes of the current line have been seen
    StreamedLine line;
    auto in_window = [&] { return !stop && index >= skip; };

    // Ends the current line; false when the file turned out to be binary.
    auto finish_line = [&]() -> bool {
        // Bytes outside the window were not fed, so there is nothing to judge: a NUL there does
        // not make the file binary for this call.
        if (!in_window())
            return true;
        // Only the file's first line can carry a byte-order mark. length shrinks with it, so that
        // the cut is measured on the text shown.
        if (index == 0 && line.kept.starts_with("\xEF\xBB\xBF")) {
            line.kept.erase(0, 3);
            line.length -= 3;
        }
        // Drops the carriage return of a CRLF ending. For "ab\r" length goes from 3 to 2 and kept
        // is shortened to match; for a 5000-byte line kept ended long before the "\r" and stays as
        // it is.
        if (line.length > 0 && line.last == '\r') {
            --line.length;
            if (line.kept.size() > line.length)
                line.kept.resize(static_cast<std::size_t>(line.length));
        }
        if (line.nul || !line.validator.finish())
            return false;
        std::string shown = cut_line_prefix(line.kept, line.length);
        // The first line is admitted whatever its size, so a page makes progress. With lines of
        // 1000 bytes, 51 make 51000 and the 52nd would reach 52000, over 51200; it is left out but
        // still counted, and a read from the top then offers offset 52.
        if (!page.lines.empty() && page.bytes + shown.size() > kReadPageBytes) {
            stop = true;
            return true;
        }
        page.bytes += shown.size();
        page.lines.push_back(std::move(shown));
        if (page.lines.size() >= limit)
            stop = true;
        return true;
    };

    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto got = tolm::base::file_calls().read(fd, buffer.data(), buffer.size());
        if (!got) {
            out.kind = ReadOutcome::Kind::IoError;
            out.error = got.error().message();
            return out;
        }
        if (*got == 0)
            break;
        std::string_view chunk(buffer.data(), *got);
        while (!chunk.empty()) {
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            const std::size_t upto =
                nl == nullptr ? chunk.size()
                              : static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
            if (in_window())
                line.feed(chunk.substr(0, upto));
            in_line = true;
            if (nl == nullptr)
                break;
            if (!finish_line()) {
                out.kind = ReadOutcome::Kind::Binary;
                return out;
            }
            ++index;
            in_line = false;
            line.reset();
            chunk.remove_prefix(upto + 1);
        }
    }
    // "a\nb" and "a\nb\n" both count two lines, and an empty file counts none.
    if (in_line && (line.length > 0 || !in_window())) {
        // The last line, without a line feed. Outside the window it was counted as long as it held bytes.
        if (!finish_line()) {
            out.kind = ReadOutcome::Kind::Binary;
            return out;
        }
        ++index;
    }
    page.total = index;
    return out;
}

std::size_t decimal_digits(std::uint64_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

bool is_image_extension(std::string_view ext) {
    for (std::string_view known : {"png", "jpg", "jpeg", "gif", "bmp", "webp", "ico"})
        if (ext == known)
            return true;
    return false;
}

}  // namespace

JsonStatus json_read(const JsonNode& node, FileReadInput& out) {
    return JsonRecord("FileReadInput")
        .required("file_path", out.file_path)
        .defaulted("offset", [&](const JsonNode& n) { return tolm::base::json_read(n, out.offset); })
        .defaulted("limit", [&](const JsonNode& n) { return tolm::base::json_read(n, out.limit); })
        .read(node);
}

// `prefix` may be shorter than the line, but must hold at least the smaller of full_length and
// kReadLineCut bytes. The note gives the full length: a 5000-byte line ends in "... [line
// truncated: 5000 bytes]".
std::string cut_line_prefix(std::string_view prefix, std::uint64_t full_length) {
    if (full_length <= kReadLineCut)
        return std::string(prefix.substr(0, static_cast<std::size_t>(full_length)));
    std::string out(utf8::truncate_bytes(prefix, kReadLineCut));
    out += fmt::format("... [line truncated: {} bytes]", full_length);
    return out;
}

std::string cut_line(std::string_view line) {
    return cut_line_prefix(line, line.size());
}

std::string FileReadTool::description() const {
    return std::string(kReadDescription);
}

nlohmann::json FileReadTool::input_schema() const {
    // nlohmann::json turns a braced list into an object when its elements are all pairs starting
    // with a string, and into an array otherwise; {"file_path"} therefore becomes an array with
    // one name.
    return {
        {"type", "object"},
        {"required", {"file_path"}},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "The absolute path to the file to read"}}},
          {"offset",
           {{"type", "number"},
            {"description",
             "The line number to start reading from (1-based). Use the offset from a truncation trailer to "
             "continue a large file."}}},
          {"limit",
           {{"type", "number"},
            {"description",
             "The maximum number of lines to read (default 2000, at least 1). Output is also capped at "
             "about 50 KB."}}}}}};
}

ToolResult FileReadTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<FileReadInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const FileReadInput& in = *parsed;
    const fs::path path = ctx.resolve_path(in.file_path);
    const std::string shown = display_path(path);
    tolm::base::log::debug(kReadTarget, "Reading file path={}", shown);

    // Asked before the stat below, so a refused path gets no answer about whether it exists.
    auto granted = ctx.request_permission_inner(
        ctx.build_permission_request("Read", "Read " + shown, std::nullopt, shown, true));
    if (!granted)
        return ToolResult::error(granted.error().display());

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return ToolResult::error("File not found: " + shown);
    if (S_ISDIR(st.st_mode))
        return ToolResult::error(
            shown + " is a directory, not a file. Use Bash with `ls` to list directory contents.");

    const auto extension = path_extension(path);
    const std::string ext =
        extension && utf8::is_valid(*extension) ? utf8::to_ascii_lower(*extension) : std::string();
    // Goes by the name alone. An extension that is not valid UTF-8 was turned into an empty string
    // above and matches nothing here.
    if (is_image_extension(ext)) {
        return ToolResult::success(
            "[Image file: " + shown +
            ". Read returns text only, so the image content was not loaded and you have not seen it. Do not "
            "describe it; ask the user to attach the image to the conversation if you need to see it.]");
    }
    if (ext == "pdf") {
        return ToolResult::success(
            "[PDF file: " + shown +
            ". Read does not extract PDF content, so you have not seen it. If a PDF-to-text tool such as "
            "`pdftotext` is installed, run it with Bash; otherwise ask the user for the text.]");
    }

    auto opened = open_regular_file(path);
    if (!opened)
        return ToolResult::error("Failed to read file: " + opened.error());
    auto location = ctx.confirm_opened_path("Read", "Read", path, opened->get(), granted->interactive, true);
    if (!location)
        return ToolResult::error(location.error());

    // The offset counts from 1: offset 11 skips 10 lines, while 0 and a missing offset both start
    // at the top.
    const std::uint64_t skip = in.offset && *in.offset > 0 ? *in.offset - 1 : 0;
    const std::uint64_t limit = in.limit ? *in.limit : kReadDefaultLimit;
    // Refused here because read_page compares with the limit only after adding a line, and would
    // return one line for 0.
    if (limit == 0)
        return ToolResult::error("limit must be at least 1");

    ReadOutcome outcome = read_page(opened->get(), skip, limit);
    opened->reset();
    switch (outcome.kind) {
        case ReadOutcome::Kind::IoError:
            return ToolResult::error("Failed to read file: " + outcome.error);
        case ReadOutcome::Kind::Binary:
            return ToolResult::error("File appears to be binary and cannot be displayed as text: " + shown);
        case ReadOutcome::Kind::Page:
            break;
    }
    const ReadPage& page = outcome.page;
    // Tested before the offset: with total 0, even a skip of 0 would meet the next condition and
    // be reported as an offset too large.
    if (page.total == 0)
        return ToolResult::success("[File " + shown + " exists but is empty]");
    if (skip >= page.total)
        return ToolResult::error(
            fmt::format("Offset {} exceeds total line count {} in {}", skip + 1, page.total, shown));

    // At least one line was kept, since skip is below total. With offset 11 and limit 5 in a file
    // of 100 short lines, last_shown is 15, the numbers are padded to two digits, and the trailer
    // reports 85 more lines from offset=16.
    const std::uint64_t last_shown = skip + page.lines.size();
    const std::size_t width = decimal_digits(last_shown);
    std::string text;
    text.reserve(page.bytes + page.lines.size() * 8);
    std::uint64_t number = skip;
    for (const auto& line : page.lines) {
        ++number;
        fmt::format_to(std::back_inserter(text), "{:>{}}\t", number, width);
        text += line;
        text += '\n';
    }
    if (page.total > last_shown) {
        text += fmt::format("\n[truncated: {} more lines; call Read with offset={} to continue]\n",
                            page.total - last_shown, last_shown + 1);
    }
    return ToolResult::success(std::move(text));
}

}  // namespace ostrel::tools
