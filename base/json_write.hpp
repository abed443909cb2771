// JSON writing with one fixed byte form, so that texts can be hashed and compared: only the quotation mark,
// the backslash and U+0000..U+001F are escaped (\b \t \n \f \r, the rest as \u00XX in lower case); the
// slash, U+007F and non-ASCII characters are written as their UTF-8 bytes; invalid UTF-8 never throws, each
// bad sequence becomes U+FFFD. Floats are the shortest text that reads back to the same double, whole
// values with ".0" ("1.0", "1e20", "1.5e-7"); NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tolm::base {

enum class JsonStyle : std::uint8_t {
    Compact,  // no white space at all
    Pretty,   // one member or element a line, two spaces per level, ": " after keys, "{}" / "[]" when empty
};

// The escaped form of `text` without the quotes, handed to emit(std::string_view) piece by piece: runs of
// plain bytes as they stand, then each escape or replacement on its own. A template so that a writer with
// its own sink (a hash, a buffer) streams without a call through std::function per piece.
template <class Emit>
void escape_json_string(std::string_view text, Emit&& emit, BadUtf8 bad = BadUtf8::PerSequence) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto needs_care = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t run = i;
        // Well-formed non-ASCII sequences join the run: they are copied as they are.
        while (run < n) {
            auto c = static_cast<unsigned char>(text[run]);
            if (!needs_care(c)) {
                ++run;
                continue;
            }
            if (c < 0x80)
                break;
            utf8::Decoded d = utf8::decode_at(text, run);
            if (!d.valid)
                break;
            run += d.length;
        }
        if (run > i)
            emit(text.substr(i, run - i));
        i = run;
        if (i >= n)
            break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {  // not valid here, else the run would have taken it
            emit(std::string_view("\xEF\xBF\xBD"));
            i += bad == BadUtf8::PerByte ? 1 : utf8::decode_at(text, i).length;
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                emit(std::string_view("\\\""));
                break;
            case '\\':
                emit(std::string_view("\\\\"));
                break;
            case '\b':
                emit(std::string_view("\\b"));
                break;
            case '\t':
                emit(std::string_view("\\t"));
                break;
            case '\n':
                emit(std::string_view("\\n"));
                break;
            case '\f':
                emit(std::string_view("\\f"));
                break;
            case '\r':
                emit(std::string_view("\\r"));
                break;
            default: {
                const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                emit(std::string_view(buf, 6));
            }
        }
    }
}

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
// The same bytes handed to `sink` piece by piece (a hash being fed while the text is written).
void write_json_string(const std::function<void(std::string_view)>& sink, std::string_view text);
// The quoted JSON string alone.
std::string json_quote(std::string_view text);

void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, std::int64_t value);
void append_json_number(std::string& out, std::uint64_t value);
// The shortest round-trip text of a finite double ("1.0", "0.1", "1e-7"); "null" for the others.
std::string format_json_double(double value);

// Whole values. Objects are written in their container's order (sorted for json, insertion order for
// ordered_json). `indent_level` lets a pretty value start inside an already indented document.
void append_json(std::string& out, const nlohmann::json& value, JsonStyle style = JsonStyle::Compact,
                 int indent_level = 0);
void append_json(std::string& out, const nlohmann::ordered_json& value, JsonStyle style = JsonStyle::Compact,
                 int indent_level = 0);
std::string to_json_text(const nlohmann::json& value, JsonStyle style = JsonStyle::Compact);
std::string to_json_text(const nlohmann::ordered_json& value, JsonStyle style = JsonStyle::Compact);

}  // namespace tolm::base
