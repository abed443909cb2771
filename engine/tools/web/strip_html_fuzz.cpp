// The HTML-to-text scanner and the edge-case test. Any bytes: the text is valid UTF-8 with every line
// trimmed, at most two empty lines in a row and nothing blank at either end; written back as HTML (its
// characters escaped, a line break tag for each line feed) it reads back as itself; and the edge-case answer
// is the one its word count and the page's markers give. A page written from the input (a head, paragraphs
// and other blocks in any case, inline tags between words, every character the scanner decodes written as
// its entity or as itself, scripts and styles between) reads back as its words, its blocks apart by the
// empty lines their tags make.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/tools/web/html_text.hpp"
#include "testing/fuzz_check.hpp"

namespace utf8 = tolm::base::utf8;
using ostrel::tools::web::is_edge_case_html;
using ostrel::tools::web::strip_html;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

namespace {

std::size_t words_of(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        const bool space = utf8::is_whitespace(d.scalar);
        words += !space && !in_word;
        in_word = !space;
        i += d.length;
    }
    return words;
}

bool has_marker(std::string_view html) {
    std::string lower(html);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("<article") != std::string::npos || lower.find("<main") != std::string::npos ||
           lower.find("<body") != std::string::npos;
}

void check_text(std::string_view html, const std::string& text) {
    fuzz_check(utf8::is_valid(text) && utf8::trim(text).size() == text.size());
    fuzz_check(text.find("\n\n\n\n") == std::string::npos);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        fuzz_check(utf8::trim(line).size() == line.size());
        start = end + 1;
    }
    fuzz_check(is_edge_case_html(html, text) == (words_of(text) < 100 || !has_marker(html)));
}

// The text as HTML: the three characters that would start a tag or an entity escaped, a <br> a line.
std::string as_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '\n')
            out += "<br>";
        else
            out += c;
    }
    return out;
}

std::string cased(FuzzInput& in, std::string_view tag) {
    std::string out(tag);
    if (in.flag())
        for (auto& c : out)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A page chosen by the input and the text it must read as.
std::string written_page(FuzzInput& in, std::string& want) {
    static const std::vector<std::string_view> kWords = {"a",     "Tolm", "node",    "香港", "é",   "&",
                                                         "<",     ">",    "\"",      "'",    "x>y", "a&b",
                                                         "&copy", "100%", "Ünïcode", "ok"};
    std::string html = "<!doctype html>" + cased(in, "<html>") + "<head><meta charset=\"utf-8\">" +
                       cased(in, "<link rel=\"icon\" href=\"/a.png\">") + "</head>";
    if (in.flag())
        html += cased(in, in.flag() ? "<body class=\"page\">" : "<main>");
    // Line feeds the tags have made since the last text.
    std::size_t breaks = 0;
    for (std::size_t blocks = in.below(8); blocks > 0 && !in.empty(); --blocks) {
        static constexpr std::string_view kBlocks[] = {"p", "div", "h2", "li", "tr"};
        const std::string_view block = kBlocks[in.below(std::size(kBlocks))];
        html += cased(in, "<" + std::string(block) + (in.flag() ? " id=\"b\">" : ">"));
        ++breaks;
        std::string text;
        // Sometimes one word many times over, so that short inputs reach pages of 100 words and more.
        const bool repeated = in.below(4) == 0;
        const std::string_view once = kWords[in.below(kWords.size())];
        for (std::size_t n = 1 + in.below(repeated ? 160 : 40); n > 0; --n) {
            const std::string_view word = repeated ? once : kWords[in.below(kWords.size())];
            for (char c : word) {
                switch (c) {
                    case '&':
                        html += "&amp;";
                        break;
                    case '<':
                        html += "&lt;";
                        break;
                    case '>':
                        html += in.flag() ? "&gt;" : ">";
                        break;
                    case '"':
                        html += in.flag() ? "&quot;" : "\"";
                        break;
                    case '\'':
                        html += in.flag() ? "&#39;" : "&apos;";
                        break;
                    default:
                        html += c;
                }
            }
            text += word;
            if (n > 1) {
                // Inline tags make no break, and the space stays.
                if (in.below(4) == 0)
                    html += in.flag() ? "<b>" : "</span>";
                html += " ";
                text += " ";
                if (in.below(4) == 0)
                    html += in.flag() ? "<a href=\"/x?a=1&b=2\">" : "<em>";
            }
        }
        if (!want.empty())
            want += std::string(1 + std::min<std::size_t>(breaks - 1, 2), '\n');
        want += text;
        breaks = 0;
        html += cased(in, "</" + std::string(block) + ">");
        ++breaks;
        switch (in.below(5)) {
            case 0:
                html += cased(in, "<script>") + "if (a > b && c) { d = \"&amp;\"; }" + cased(in, "</script>");
                break;
            case 1:
                html += cased(in, "<style>") + "p > a { color: red }" + cased(in, "</style>");
                break;
            case 2:
                html += "<br>";
                ++breaks;
                break;
            case 3:
                html += "\n  \n";  // line feeds of the page's own
                breaks += 2;
                break;
            default:
                break;
        }
    }
    return html + "</body></html>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string text = strip_html(html);
    check_text(html, text);
    fuzz_check(strip_html(as_html(text)) == text);

    FuzzInput in(data, size);
    std::string want;
    const std::string page = written_page(in, want);
    const std::string read = strip_html(page);
    fuzz_check(read == want);
    check_text(page, read);
    return 0;
}
