// Fuzzes Grep's reading of a pattern: a pattern either is refused or reads the same in each of the forms the
// search uses. Every line it matches holds the texts the search looks for before it runs the expression (the
// required text, and one of the texts of a choice), a pattern that is a plain text or a choice of them
// matches exactly the lines holding one, and the search over the whole text finds exactly the lines that
// match one by one. The input: one byte of settings (bit 0: without case, bit 1: multiline), the pattern up
// to the first line feed, then the text searched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "engine/tools/grep_pattern.hpp"
#include "engine/tools/grep_tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ostrel::tools::GrepPattern;
    if (size < 2)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos)
        return 0;
    const std::string_view pattern = input.substr(0, end);
    const std::string_view text = input.substr(end + 1);
    // Patterns are UTF-8 text, the text searched any bytes; the bounds keep each input quick.
    if (pattern.size() > 200 || text.size() > 2000 || !tolm::base::utf8::is_valid(pattern))
        return 0;
    auto compiled = GrepPattern::compile(pattern, {(data[0] & 1) != 0, (data[0] & 2) != 0});
    if (!compiled)
        return 0;
    const GrepPattern& re = **compiled;
    const auto holds_one_of = [](std::string_view line, const std::vector<std::string>& texts) {
        for (const auto& t : texts)
            if (line.find(t) != std::string_view::npos)
                return true;
        return false;
    };
    std::vector<std::size_t> matching;
    const auto lines = tolm::base::lines_at_feeds(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool matches = re.matches_line(lines[i]);
        if (matches && lines[i].find(re.required_text()) == std::string_view::npos)
            std::abort();
        if (matches && !re.required_alternatives().empty() &&
            !holds_one_of(lines[i], re.required_alternatives()))
            std::abort();
        if (!re.literal().empty() && matches != (lines[i].find(re.literal()) != std::string_view::npos))
            std::abort();
        if (!re.literal_alternatives().empty() &&
            matches != holds_one_of(lines[i], re.literal_alternatives()))
            std::abort();
        if (matches)
            matching.push_back(i);
    }
    const ostrel::tools::LineSearch search(re);
    if (search.matching_lines(text) != matching || search.count_matching_lines(text) != matching.size())
        std::abort();
    return 0;
}
