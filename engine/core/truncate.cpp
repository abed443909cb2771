/*
 * Shortens long text by keeping its two ends and stating how many bytes were left out between
 * them. truncate_tool_output splits one byte budget in halves, while bound_head_tail combines a
 * head window and a tail window, each limited by lines and by bytes. Cuts move towards the outer
 * ends of the text when they would split a character, so the kept parts can shrink but not grow.
 */
#include "engine/core/truncate.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace ostrel::core::truncate {

namespace utf8 = tolm::base::utf8;

namespace {

// The position of the n-th line feed (n >= 1) in text[from, to), or npos.
std::size_t nth_line_feed(std::string_view text, std::size_t from, std::size_t to, std::size_t n) {
    const char* base = text.data();
    std::size_t pos = from;
    for (;;) {
        const void* hit = pos < to ? std::memchr(base + pos, '\n', to - pos) : nullptr;
        if (hit == nullptr)
            return std::string_view::npos;
        const std::size_t at = static_cast<const char*>(hit) - base;
        if (--n == 0)
            return at;
        pos = at + 1;
    }
}

// The n-th line feed counting backwards from `to` (exclusive) down to `from`, or npos.
std::size_t nth_line_feed_back(std::string_view text, std::size_t from, std::size_t to, std::size_t n) {
    const char* base = text.data();
    std::size_t end = to;
    for (;;) {
        const void* hit = end > from ? ::memrchr(base + from, '\n', end - from) : nullptr;
        if (hit == nullptr)
            return std::string_view::npos;
        const std::size_t at = static_cast<const char*>(hit) - base;
        if (--n == 0)
            return at;
        end = at;
    }
}

}  // namespace

// The budget covers the kept text and not the note, so the result can be longer than `max_bytes`.
// An odd budget loses a byte: 10 bytes with a budget of 5 keep 2 and 2, and the note says 6.
std::string truncate_tool_output(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size())
        return std::string(text);
    const std::size_t half = max_bytes / 2;
    const std::size_t head_end = utf8::floor_char_boundary(text, half);
    // head_end <= half <= size - half <= tail_start, so the ends cannot overlap and the
    // subtraction below cannot wrap.
    const std::size_t tail_start = utf8::ceil_char_boundary(text, text.size() - half);
    std::string out;
    // The note takes 59 fixed bytes and at most 20 digits, which fits in 80.
    out.reserve(head_end + (text.size() - tail_start) + 80);
    out.append(text.substr(0, head_end));
    out.append("\n\n[... ");
    out.append(std::to_string(tail_start - head_end));
    out.append(" bytes omitted from the middle of this output ...]\n\n");
    out.append(text.substr(tail_start));
    return out;
}

std::string truncate_middle(std::string text, std::size_t max_bytes) {
    if (max_bytes >= text.size())
        return text;
    return truncate_tool_output(text, max_bytes);
}

std::string_view head_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes) {
    if (max_lines == 0)
        return {};
    const std::size_t limit =
        max_bytes >= text.size() ? text.size() : utf8::floor_char_boundary(text, max_bytes);
    // Line feeds past the byte limit are not seen, so the tighter of the two limits decides the
    // end.
    const std::size_t end = nth_line_feed(text, 0, limit, max_lines);
    return text.substr(0, end == std::string_view::npos ? limit : end);
}

std::string_view tail_window(std::string_view text, std::size_t max_lines, std::size_t max_bytes) {
    if (max_lines == 0)
        return {};
    const std::size_t start =
        max_bytes >= text.size() ? 0 : utf8::ceil_char_boundary(text, text.size() - max_bytes);
    // A closing line feed would otherwise count as a line of its own. For "a\nb\nc\n" and 2 lines
    // the search ends at 5, finds the line feeds at 3 and 1, and the tail starts at 2.
    std::size_t search_end = text.size();
    if (search_end > start && text[search_end - 1] == '\n')
        --search_end;
    const std::size_t at = nth_line_feed_back(text, start, search_end, max_lines);
    return text.substr(at == std::string_view::npos ? start : at + 1);
}

std::string join_head_tail(std::string_view head, std::string_view note, std::string_view tail) {
    std::string out;
    out.reserve(head.size() + note.size() + tail.size() + 24);
    out.append(head);
    out.append("\n\n... (");
    out.append(note);
    out.append(" omitted) ...\n\n");
    out.append(tail);
    return out;
}

std::optional<std::string> bound_head_tail(std::string_view text) {
    if (text.size() <= kBoundMaxBytes &&
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) <= kBoundMaxLineFeeds) {
        return std::nullopt;
    }
    const std::string_view head = head_window(text, kWindowLines, kWindowBytes);
    // Taken from what follows the head, so the windows cannot overlap. For 5000 lines of "x\n"
    // (10000 bytes) the head has 3999 bytes, the tail 4000, and 2001 are omitted.
    const std::string_view tail = tail_window(text.substr(head.size()), kWindowLines, kWindowBytes);
    const std::size_t omitted = text.size() - head.size() - tail.size();
    return join_head_tail(head, std::to_string(omitted) + " bytes", tail);
}

}  // namespace ostrel::core::truncate
