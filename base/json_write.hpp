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

namespace tolm::base {

enum class JsonStyle : std::uint8_t {
    Compact,  // no white space at all
    Pretty,   // one member or element a line, two spaces per level, ": " after keys, "{}" / "[]" when empty
};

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
