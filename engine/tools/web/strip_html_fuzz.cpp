// Fuzzes the HTML-to-text scanner: no input may crash it, and its text must be valid UTF-8 with every line
// trimmed, at most two empty lines in a row and nothing blank at either end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "engine/tools/web/html_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utf8 = tolm::base::utf8;
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string text = ostrel::tools::web::strip_html(html);
    if (!utf8::is_valid(text) || utf8::trim(text).size() != text.size())
        std::abort();
    if (text.find("\n\n\n\n") != std::string::npos)
        std::abort();
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (utf8::trim(line).size() != line.size())
            std::abort();
        start = end + 1;
    }
    (void)ostrel::tools::web::is_edge_case_html(html, text);
    return 0;
}
