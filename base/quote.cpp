/*
 * Outside text is decoded one scalar at a time, and each scalar is appended either as an escape or
 * as itself. Both public functions share this loop, with a flag for the quoted form; the index
 * moves by the decoded length, so that length must never be zero.
 */
#include "base/quote.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tolm::base {

namespace {

void append_escaped(std::string& out, std::string_view text, bool quoted) {
    std::size_t i = 0;
    while (i < text.size()) {
        const utf8::Decoded d = utf8::decode_at(text, i);
        const char32_t c = d.scalar;
        i += d.length;
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    utf8::append(out, c);
        }
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    append_escaped(out, text, true);
    out += '"';
    return out;
}

}  // namespace tolm::base
