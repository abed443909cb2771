/*
 * Reduces a page to text in a single forward scan, then normalises the lines of the result in the
 * same buffer. The scanner keeps three flags, for being inside a tag, a script or a style, and
 * each turn of its loop either skips input or appends to the output. Tags are recognised by prefix
 * from a short lower-cased window, so the page itself is never lower-cased as a whole. A separate
 * check takes both the page and its text, and looks at the word count before it searches the
 * markup.
 */
#include "engine/tools/web/html_text.hpp"

#include <array>
#include <cstring>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace ostrel::tools::web {

namespace {

namespace utf8 = tolm::base::utf8;

constexpr std::string_view kHtmlTextLog = "ostrel_tools::web_fetch";
// Counted in characters, not bytes. The longest prefix tested against the window, "</script",
// needs 8.
constexpr std::size_t kTagWindowChars = 20;
// The comparison is strict: 99 words make an edge case, 100 go on to the marker test.
constexpr std::size_t kEdgeCaseMinWords = 100;

// A "<" whose window starts with one of these adds a line feed ("<div" also covers "<divider", and "<li"
// "<link": the tests are prefix tests).
constexpr std::array<std::string_view, 23> kLineBreakTags = {
    "<br", "<hr",  "<p ",  "<p>",  "</p>", "<div", "</div>", "<h1", "<h2",  "<h3", "<h4",  "<h5",
    "<h6", "</h1", "</h2", "</h3", "</h4", "</h5", "</h6",   "<li", "</li", "<tr", "</tr",
};

struct HtmlEntity {
    std::string_view name;
    char text;
};
// Matching is case-sensitive and includes the semicolon, so "&AMP;" stays as written. No name is a
// prefix of another, so the order of the entries does not affect the result.
constexpr std::array<HtmlEntity, 7> kHtmlEntities = {{
    {"&amp;", '&'},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&#39;", '\''},
    {"&apos;", '\''},
    {"&nbsp;", ' '},
}};

// The up to 20 characters from the "<" at `pos`, lower-cased character by character, so that a character
// whose lower case is longer never moves the tests of a later tag.
std::string tag_window(std::string_view html, std::size_t pos) {
    std::size_t end = pos;
    // Steps by whole characters, so the cut never splits a UTF-8 sequence; strip_html has already
    // replaced invalid bytes by then.
    for (std::size_t n = 0; n < kTagWindowChars && end < html.size(); ++n)
        end += utf8::decode_at(html, end).length;
    return utf8::lower_for_match(html.substr(pos, end - pos));
}

bool breaks_line(std::string_view window) {
    for (auto tag : kLineBreakTags)
        if (window.starts_with(tag))
            return true;
    return false;
}

// Each line trimmed, at most two empty lines in a row, the ends trimmed; done in place (the text only
// shrinks, but for the line feed a last line without one gains).
void tidy_lines(std::string& text) {
    // Output goes into the buffer being read. A line that ends in a line feed yields no more bytes
    // than it took, so write never passes the start of the next unread line.
    std::size_t write = 0;
    std::size_t start = 0;
    int empty_run = 0;
    const std::size_t size = text.size();
    while (start < size) {
        const std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string::npos ? size : newline;
        if (newline != std::string::npos && end > start && text[end - 1] == '\r')
            --end;
        const std::string_view line = utf8::trim(std::string_view(text).substr(start, end - start));
        // Advanced before the empty-line test, because the continue below would otherwise read the
        // same line forever.
        start = newline == std::string::npos ? size : newline + 1;
        if (line.empty()) {
            // Four empty lines between "one" and "two" count 1, 2, 3, 4: the first two are kept
            // and the others skipped, which leaves three line feeds.
            if (++empty_run > 2)
                continue;
        } else {
            empty_run = 0;
            // Source and target may overlap, which memmove allows and memcpy does not.
            std::memmove(text.data() + write, line.data(), line.size());
            write += line.size();
        }
        // The buffer is full here when nothing has shrunk and the last line has no line feed: "ab"
        // is written up to 2, its size, and the line feed is appended. That may reallocate, but
        // the view of the line is no longer used.
        if (write < text.size())
            text[write] = '\n';
        else
            text.push_back('\n');
        ++write;
    }
    text.resize(write);
    const std::string_view trimmed = utf8::trim(text);
    // Offset and length are taken as numbers before the bytes move, since the view points into the
    // same buffer.
    const std::size_t leading = static_cast<std::size_t>(trimmed.data() - text.data());
    const std::size_t kept = trimmed.size();
    if (leading > 0)
        std::memmove(text.data(), text.data() + leading, kept);
    text.resize(kept);
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
    // An empty needle is found anywhere, a needle longer than the haystack nowhere. Returning here
    // also keeps front() off an empty view.
    if (needle.empty() || haystack.size() < needle.size())
        return needle.empty();
    // Comparing the first letter in both cases spares the full comparison at most positions.
    const char first_lower = utf8::ascii_lower(needle.front());
    const char first_upper = utf8::ascii_upper(needle.front());
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        const char c = haystack[i];
        if ((c == first_lower || c == first_upper) &&
            utf8::equals_ignore_ascii_case(haystack.substr(i, needle.size()), needle))
            return true;
    }
    return false;
}

// Counts the places where a word starts, so runs of spaces add nothing: "a  b" gives 2. ASCII is
// classified directly, and other characters are decoded so that a non-ASCII space separates words
// too.
std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        bool space = false;
        if (c < 0x80) {
            space = (c >= 0x09 && c <= 0x0D) || c == ' ';
            ++i;
        } else {
            const auto d = utf8::decode_at(text, i);
            space = utf8::is_whitespace(d.scalar);
            i += d.length;
        }
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

std::string strip_html(std::string_view html) {
    std::string repaired;
    if (!utf8::is_valid(html)) {
        // The view is pointed at the local copy, which therefore has to live until the scan is
        // over.
        repaired = utf8::lossy(html);
        html = repaired;
    }
    std::string out;
    // Enough for the whole scan: no step appends more bytes than it consumes, a tag's line feed
    // being paid for by its "<".
    out.reserve(html.size());
    bool in_tag = false;
    bool in_script = false;
    bool in_style = false;
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        if (in_tag) {
            // Only a ">" ends a tag; a "<" inside one opens nothing.
            const std::size_t close = html.find('>', i);
            // An unclosed tag swallows the rest of the page: "a < b" gives "a".
            if (close == std::string_view::npos)
                break;
            in_tag = false;
            i = close + 1;
            continue;
        }
        const char c = html[i];
        if (c == '<') {
            const std::string window = tag_window(html, i);
            if (window.starts_with("<script"))
                in_script = true;
            else if (window.starts_with("</script"))
                in_script = false;
            else if (window.starts_with("<style"))
                in_style = true;
            else if (window.starts_with("</style"))
                in_style = false;
            // Tested whatever the script and style flags say, so a tag inside an open script still
            // adds its line feed.
            if (breaks_line(window))
                out.push_back('\n');
            in_tag = true;
            ++i;
            continue;
        }
        if (in_script || in_style) {
            // Jumps to the next "<", the one character that can lead to the closing tag; entities
            // on the way are not decoded.
            const std::size_t next = html.find('<', i);
            i = next == std::string_view::npos ? n : next;
            continue;
        }
        if (c == '&') {
            const std::string_view rest = html.substr(i);
            // The fallback for an unknown name: the "&" is copied by itself and the rest follows
            // as plain text. Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and
            // not "<".
            char text = '&';
            std::size_t consumed = 1;
            for (const auto& entity : kHtmlEntities)
                if (rest.starts_with(entity.name)) {
                    text = entity.text;
                    consumed = entity.name.size();
                    break;
                }
            out.push_back(text);
            i += consumed;
            continue;
        }
        // The character at i is neither "<" nor "&", so the run holds at least one byte and the
        // loop moves forward.
        std::size_t run_end = i + 1;
        while (run_end < n && html[run_end] != '<' && html[run_end] != '&')
            ++run_end;
        out.append(html.substr(i, run_end - i));
        i = run_end;
    }
    tidy_lines(out);
    return out;
}

bool is_edge_case_html(std::string_view html, std::string_view text) {
    const std::size_t words = count_words(text);
    if (words < kEdgeCaseMinWords) {
        tolm::base::log::debug(kHtmlTextLog, "Edge case: low word count word_count={}", words);
        return true;
    }
    // Searched in the page, because the text has lost its tags. One marker is enough, and as a
    // prefix it also matches a tag with attributes.
    for (std::string_view marker : {"<article", "<main", "<body"})
        if (contains_ignore_ascii_case(html, marker))
            return false;
    tolm::base::log::debug(kHtmlTextLog, "Edge case: no semantic HTML tags");
    return true;
}

}  // namespace ostrel::tools::web
