/*
 * Turns the text of a tool call's input into a JSON object, tolerating some damage. The trimmed
 * text is parsed as it stands first, and only if that fails does one repair pass rewrite it for a
 * second parse. The repair balances brackets, drops trailing commas and escapes stray characters
 * in strings, but does not check the grammar; the second parse does that. Whichever parse
 * succeeds, a value other than an object becomes an error.
 */
#include "engine/api/tool_input.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace ostrel::api {

namespace {

// Shared by both parses, so repaired text is held to the same rules as the original.
const tolm::base::JsonParseOptions kParse{tolm::base::DuplicateKeys::LastWins, 127};

// Call it only for a value that is not an object: whatever passes the checks is named an array.
std::string_view kind_name(const nlohmann::json& v) {
    if (v.is_null())
        return "null";
    if (v.is_boolean())
        return "a boolean";
    if (v.is_number())
        return "a number";
    if (v.is_string())
        return "a string";
    return "an array";
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One pass that closes what a cut-off stream left open. Gives nothing when the text cannot be repaired.
std::optional<std::string> repair(std::string_view s) {
    // `stack` holds the closers still owed, innermost last. For {"a":[1,2, it ends as }] and the
    // result is {"a":[1,2]}.
    std::string r;
    r.reserve(s.size() + 8);
    std::string stack;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!in_string) {
            if (c == '{' || c == '[') {
                r.push_back(c);
                stack.push_back(c == '{' ? '}' : ']');
            } else if (c == '}' || c == ']') {
                // Outside strings a final comma in r is always structural, so [1,2,] becomes
                // [1,2].
                strip_trailing_comma(r);
                if (stack.empty() || stack.back() != c)
                    return std::nullopt;
                stack.pop_back();
                r.push_back(c);
            } else {
                r.push_back(c);
                if (c == '"')
                    in_string = true;
            }
            continue;
        }
        if (c == '"') {
            r.push_back(c);
            in_string = false;
        } else if (c == '\\') {
            if (i + 1 >= s.size()) {
                r += "\\\\";
                break;
            }
            const char next = s[i + 1];
            if (next == '"' || next == '/' || next == '\\' || next == 'b' || next == 'f' || next == 'n' ||
                next == 'r' || next == 't') {
                // Both characters are taken together; otherwise the quote of \" would be read as
                // the end of the string.
                r.push_back('\\');
                r.push_back(next);
                ++i;
            } else if (next == 'u' && i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
                       is_hex(s[i + 4]) && is_hex(s[i + 5])) {
                r.append(s.substr(i, 6));
                i += 5;
            } else {
                // Not an escape: keep the backslash as a character; the next character is read as usual.
                r += "\\\\";
            }
        } else if (static_cast<unsigned char>(c) < 0x20) {
            switch (c) {
                case '\b':
                    r += "\\b";
                    break;
                case '\t':
                    r += "\\t";
                    break;
                case '\n':
                    r += "\\n";
                    break;
                case '\f':
                    r += "\\f";
                    break;
                case '\r':
                    r += "\\r";
                    break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    r += "\\u00";
                    r.push_back(kHex[(c >> 4) & 0xF]);
                    r.push_back(kHex[c & 0xF]);
                }
            }
        } else {
            r.push_back(c);
        }
    }
    // An unfinished string is refused, as closing it would present a shortened value as complete.
    // More than four open containers are refused too.
    if (in_string || stack.size() > 4)
        return std::nullopt;
    if (!stack.empty()) {
        // A key with its colon but no value, as in {"a": cannot be completed without inventing
        // one.
        const auto trimmed = tolm::base::utf8::trim_end(r);
        if (!trimmed.empty() && trimmed.back() == ':')
            return std::nullopt;
        strip_trailing_comma(r);
        r.append(stack.rbegin(), stack.rend());
    }
    // Nothing changed, so another parse would fail in the same way.
    if (r == s)
        return std::nullopt;
    return r;
}

}  // namespace

// White space after the comma goes with it; without a comma the text stays untouched. It knows
// nothing of strings, so the caller must be outside one.
void strip_trailing_comma(std::string& text) {
    const auto trimmed = tolm::base::utf8::trim_end(text);
    if (!trimmed.empty() && trimmed.back() == ',')
        text.resize(trimmed.size() - 1);
}

tolm::base::Result<nlohmann::json, std::string> parse_tool_input(std::string_view text) {
    const auto s = tolm::base::utf8::trim(text);
    // Blank input counts as a call without arguments, not as an error.
    if (s.empty())
        return nlohmann::json::object();
    auto strict = tolm::base::parse_json(s, kParse);
    if (strict) {
        if (strict->is_object())
            return std::move(strict).value();
        return tolm::base::err("expected a JSON object, got " + std::string(kind_name(*strict)));
    }
    // Kept because a later failure would describe the rewritten text, which the caller never
    // supplied.
    std::string first_error = strict.error().to_string();
    auto repaired = repair(s);
    if (!repaired)
        return tolm::base::err(std::move(first_error));
    auto again = tolm::base::parse_json(*repaired, kParse);
    if (!again)
        return tolm::base::err(std::move(first_error));
    if (!again->is_object())
        return tolm::base::err("expected a JSON object, got " + std::string(kind_name(*again)));
    return std::move(again).value();
}

}  // namespace ostrel::api
