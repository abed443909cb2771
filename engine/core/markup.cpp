/*
 * Builds the result in a single pass over the input, so the ampersands of the entities it appends
 * are never looked at again.
 */
#include "engine/core/markup.hpp"

namespace ostrel::core {

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace ostrel::core
