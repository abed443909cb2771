/*
 * Turns JSON values, strings and numbers into text by appending to a caller's string or, for
 * strings, feeding a sink. The whole-value entry points end in one recursive template, which sends
 * strings and object keys through the shared escaper and numbers through the overload for their
 * stored type. Nothing is kept between calls: output goes behind what the string already holds,
 * and the nesting level travels as an argument.
 */
#include "base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace tolm::base {

namespace {

// One template serves json and ordered_json, which are distinct types with the same value_t. The
// opening token is written without indentation, since the caller has already placed the cursor;
// `level` counts only in Pretty style and is the depth at which the closing bracket lands.
template <class BasicJson>
void write_value(std::string& out, const BasicJson& v, JsonStyle style, int level) {
    using value_t = nlohmann::json::value_t;
    // `lvl` must not be negative: the cast to size_t would turn it into a huge count.
    auto newline_indent = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(lvl) * 2, ' ');
    };
    switch (v.type()) {
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            // Signed, unsigned and floating values keep separate paths, so 64-bit integers never
            // pass through double and lose digits.
            append_json_number(out, v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            append_json_number(out, v.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_json_number(out, v.template get<double>());
            return;
        case value_t::string:
            append_json_string(out, v.template get_ref<const std::string&>());
            return;
        case value_t::array: {
            // Tested before the bracket is written, otherwise Pretty would put a line break inside
            // the empty pair.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (style == JsonStyle::Pretty)
                    newline_indent(level + 1);
                write_value(out, item, style, level + 1);
            }
            if (style == JsonStyle::Pretty)
                newline_indent(level);
            out.push_back(']');
            return;
        }
        case value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            // Iterators instead of a range-for, because the key is needed beside the value.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (style == JsonStyle::Pretty)
                    newline_indent(level + 1);
                append_json_string(out, it.key());
                out += style == JsonStyle::Pretty ? ": " : ":";
                write_value(out, it.value(), style, level + 1);
            }
            if (style == JsonStyle::Pretty)
                newline_indent(level);
            out.push_back('}');
            return;
        }
        default:  // null, discarded, binary
            out += "null";
            return;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    escape_json_string(text, [&out](std::string_view piece) { out.append(piece); });
    out.push_back('"');
}

// Pieces may point into `text` or into a short-lived buffer of the escaper, so the sink must use
// or copy them before it returns. The quotes arrive as pieces of their own.
void write_json_string(const std::function<void(std::string_view)>& sink, std::string_view text) {
    sink("\"");
    escape_json_string(text, sink);
    sink("\"");
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void append_json_number(std::string& out, std::int64_t value) {
    // The longest 64-bit values take 20 characters, sign included; to_chars adds no terminator,
    // hence the append up to r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_number(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest digits first, then laid out: plain decimals for exponents in a readable window, "1e20" or
    // "1.5e-7" outside it.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // The shortest form of a double has at most 17 significant digits.
    char digits[20];
    int n = 0;
    while (p < r.ptr && *p != 'e') {
        if (*p != '.')
            digits[n++] = *p;
        ++p;
    }
    int exp10 = 0;
    // from_chars rejects a leading plus, so "e+20" is read from the 2, while "e-07" is read from
    // its minus sign.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    const int k = kk - n;      // trailing zeros to add (when >= 0)
    // Whole values: 1e15 has n = 1, kk = 16, k = 15, giving "1", fifteen zeros and ".0". Zero
    // comes as digit 0 with exponent 0 and gives "0.0".
    if (k >= 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(n - kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.0001 has exponent -4, so kk = -3: "0.", three zeros, then "1".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        char ebuf[8];
        // Written afresh from the number, which drops the plus sign and the zero padding: "1e-06"
        // becomes "1e-6".
        auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
        out.append(ebuf, er.ptr);
    }
}

std::string format_json_double(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

void append_json(std::string& out, const nlohmann::json& value, JsonStyle style, int indent_level) {
    write_value(out, value, style, indent_level);
}

void append_json(std::string& out, const nlohmann::ordered_json& value, JsonStyle style, int indent_level) {
    write_value(out, value, style, indent_level);
}

std::string to_json_text(const nlohmann::json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

}  // namespace tolm::base
