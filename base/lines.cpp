/*
 * Splits text at line feeds, joins lines again and searches text by bytes. The splitters copy no
 * characters: each line is a view into the caller's buffer, which must outlive it. lines_at_feeds
 * is a loop over take_line_at_feed, which moves the caller's view past each line it returns.
 */
#include "base/lines.hpp"

#include <cstring>
#include <utility>

namespace tolm::base {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // With no line feed left, `end` is npos and substr takes the whole rest.
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        // After "a\n" nothing is left here, so the loop ends without an empty last line.
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view take_line_at_feed(std::string_view& text) {
    const std::size_t end = text.find('\n');
    // Emptying `text` here is what ends the loop in lines_at_feeds.
    if (end == std::string_view::npos)
        return std::exchange(text, std::string_view());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    text.remove_prefix(end + 1);
    return line;
}

std::vector<std::string_view> lines_at_feeds(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty())
        lines.push_back(take_line_at_feed(text));
    return lines;
}

std::string join_lines(std::span<const std::string> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
    // `from` may equal the size; beyond it the subtraction below would wrap around.
    if (from > text.size())
        return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace tolm::base
