#include "engine/tools/line_endings.hpp"

namespace ostrel::tools {

LineEnding LineEndings::detect(std::string_view text) {
    std::size_t crlf = 0;
    std::size_t lf = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
        ++lf;
        if (nl > 0 && text[nl - 1] == '\r')
            ++crlf;
    }
    if (crlf == 0)
        return LineEnding::Lf;
    return crlf >= lf - crlf ? LineEnding::Crlf : LineEnding::Lf;
}

std::string LineEndings::apply(LineEnding ending, std::string_view text) {
    if (ending == LineEnding::Lf)
        return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

}  // namespace ostrel::tools
