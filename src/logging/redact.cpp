#include "src/logging/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "src/logging/text_chars.hpp"

namespace tolm::logging {
using namespace text_chars;

namespace {

constexpr std::size_t kDepthLimit = 7;
constexpr std::size_t kMaxChars = 48;
constexpr std::size_t kKeptChars = 40;

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '/' || c == '=' || c == '_';
}

bool looks_secret(std::string_view run) {
    if (run.size() >= 3 && run.starts_with("sk-"))
        return true;
    if (run.size() < 16)
        return false;
    bool lower = false, upper = false, digit = false;
    for (char c : run) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
    }
    return int{lower} + int{upper} + int{digit} >= 2;
}

// Copies `text`, handing each run of token characters, as [start, end) of the text, to `on_run(out, start,
// end)` to append in its place.
template <class OnRun>
std::string map_runs(std::string_view text, OnRun&& on_run) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_token_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_token_char(text[i]))
            ++i;
        on_run(out, start, i);
    }
    return out;
}

// The user information sits between "://" and the last "@" before the next "/" (or the end of the text).
std::string mask_user_info(std::string_view text) {
    constexpr std::string_view kSep = "://";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = text.find(kSep, pos);
        if (sep == std::string_view::npos)
            break;
        const std::size_t auth_start = sep + kSep.size();
        const std::size_t slash = text.find('/', auth_start);
        const std::string_view authority = text.substr(
            auth_start, slash == std::string_view::npos ? std::string_view::npos : slash - auth_start);
        out.append(text.substr(pos, auth_start - pos));
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) {
            pos = auth_start;
            continue;
        }
        out.append(kMask);
        pos = auth_start + at;  // from the "@" on
    }
    out.append(text.substr(pos));
    return out;
}

bool is_credential_key(const std::string& lower) {
    static constexpr std::array<std::string_view, 7> kWords = {
        "key", "password", "passwd", "secret", "token", "credential", "authorization"};
    for (auto w : kWords) {
        if (lower.find(w) != std::string::npos)
            return true;
    }
    return false;
}

bool is_content_key(const std::string& lower) {
    static constexpr std::array<std::string_view, 5> kWords = {"text", "prompt", "content", "message",
                                                               "categories"};
    const std::string_view key = lower;
    for (auto w : kWords) {
        if (key == w)
            return true;
        if (key.size() > w.size() && key.ends_with(w) && key[key.size() - w.size() - 1] == '_')
            return true;
    }
    return false;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// One of this system's ids: lower-case words joined by "-" or "_", then "-" or "_" and at least eight
// lower-case hex digits ("sub_0123456789abcdef", "profile-cfg_…", "core-00c0ffee12345678").
bool is_system_id(std::string_view s) {
    std::size_t hex = s.size();
    while (hex > 0 && is_lower_hex(s[hex - 1]))
        --hex;
    if (s.size() - hex < 8 || hex < 2 || (s[hex - 1] != '-' && s[hex - 1] != '_'))
        return false;
    bool word_start = true;
    for (std::size_t i = 0; i + 1 < hex; ++i) {
        const char c = s[i];
        if (c >= 'a' && c <= 'z') {
            word_start = false;
        } else if ((c == '-' || c == '_') && !word_start) {
            word_start = true;
        } else {
            return false;
        }
    }
    return !word_start;
}

// A plain word, possibly capitalised or in capitals, with digits after it ("Tokyo", "HK01", "2024").
bool is_word(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') {
        ++i;
        if (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') {
            while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z')
                ++i;
        } else {
            while (i < s.size() && s[i] >= 'a' && s[i] <= 'z')
                ++i;
        }
    } else {
        while (i < s.size() && s[i] >= 'a' && s[i] <= 'z')
            ++i;
    }
    while (i < s.size() && is_digit(s[i]))
        ++i;
    return i == s.size();
}

bool is_words(std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '-' || s[i] == '_') {
            if (!is_word(s.substr(start, i - start)))
                return false;
            start = i + 1;
        }
    }
    return true;
}

// Upper- and lower-case letters and digits in eight characters or more: how encoded keys look.
bool looks_encoded(std::string_view s) {
    bool lower = false, upper = false, digit = false;
    for (char c : s) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= is_digit(c);
    }
    return s.size() >= 8 && lower && upper && digit;
}

// How vendors' tokens begin, which read as words otherwise ("xoxb-1234-abcd").
constexpr std::array<std::string_view, 14> kTokenPrefixes = {"sk-",   "xoxa-", "xoxb-", "xoxe-", "xoxp-",
                                                             "xoxr-", "xoxs-", "xapp-", "ghp_",  "gho_",
                                                             "ghs_",  "ghu_",  "ghr_",  "glpat-"};

bool has_token_prefix(std::string_view s) {
    return std::any_of(kTokenPrefixes.begin(), kTokenPrefixes.end(),
                       [&](std::string_view prefix) { return s.starts_with(prefix); });
}

bool readable_piece(std::string_view piece) {
    if (has_token_prefix(piece))
        return false;
    if (is_system_id(piece) || is_uuid(piece) || is_words(piece))
        return true;
    return !looks_encoded(piece) && !looks_secret(piece);
}

// A run that looks secret stays when each of its pieces between "/" and "=" reads as something else: a path
// of plain names, "key=value" with an id, a node name of words and numbers.
bool readable_run(std::string_view run) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= run.size(); ++i) {
        if (i == run.size() || run[i] == '/' || run[i] == '=') {
            if (i > start && !readable_piece(run.substr(start, i - start)))
                return false;
            start = i + 1;
        }
    }
    return true;
}

// Whether the run [start, end) of `text` stands where a key does: in quotes that a colon follows (a JSON
// member's name, "\"passwordMinLength\": 8", also escaped inside a JSON string), or at the start of a line
// (after its indentation and a YAML list's "- "), a colon and a blank or the line's end after it, where it
// does not look encoded as keys and tokens are (a token that begins a log line is no YAML key).
bool stands_as_key(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t after = end;
    bool quoted = false;
    if (start > 0 && is_quote(text[start - 1]) && after < text.size() && text[after] == text[start - 1]) {
        ++after;
        quoted = true;
    } else if (start > 1 && text.compare(start - 2, 2, "\\\"") == 0 && text.compare(after, 2, "\\\"") == 0) {
        after += 2;
        quoted = true;
    }
    while (after < text.size() && is_space(text[after]))
        ++after;
    constexpr std::string_view kWideColon = "：";
    if (after >= text.size() ||
        (text[after] != ':' && text.compare(after, kWideColon.size(), kWideColon) != 0))
        return false;
    if (quoted)
        return true;
    if (looks_encoded(text.substr(start, end - start)) || text[after] != ':' ||
        (after + 1 < text.size() && !is_space(text[after + 1]) && text[after + 1] != '\n' &&
         text[after + 1] != '\r'))
        return false;
    std::size_t b = start;
    while (b > 0 && is_space(text[b - 1]))
        --b;
    if (b > 0 && text[b - 1] == '-') {
        --b;
        while (b > 0 && is_space(text[b - 1]))
            --b;
    }
    return b == 0 || text[b - 1] == '\n' || text[b - 1] == '\r';
}

// Replaces the runs of [A-Za-z0-9+/=_-] that look secret (looks_secret) with "***", except those `readable`
// lets stand. A key is never masked itself: a run where a key stands (stands_as_key) stays, and of a run
// "name=value" the name stays and the value goes only when it looks secret by itself. A name is made of key
// characters and does not begin as vendors' tokens do; a value of nothing but "=" is the padding of a
// Base64 run, which has no name.
template <class Readable>
std::string mask_looking_secret(std::string_view text, Readable&& readable) {
    return map_runs(text, [&](std::string& out, std::size_t start, std::size_t end) {
        const std::string_view run = text.substr(start, end - start);
        const auto name_like = [](std::string_view name) {
            return !name.empty() && std::all_of(name.begin(), name.end(), is_key_char) &&
                   !has_token_prefix(name);
        };
        if (!looks_secret(run) || readable(run) || (name_like(run) && stands_as_key(text, start, end))) {
            out.append(run);
            return;
        }
        const std::size_t eq = run.find('=');
        if (eq != std::string_view::npos && name_like(run.substr(0, eq)) &&
            run.find_first_not_of('=', eq) != std::string_view::npos) {
            const std::string_view value = run.substr(eq + 1);
            out.append(run.substr(0, eq + 1));
            out.append(looks_secret(value) && !readable(value) ? kMask : value);
            return;
        }
        out.append(kMask);
    });
}

std::string mask_free_text(std::string_view text) {
    return mask_looking_secret(text, readable_run);
}

std::string mask_runs(std::string_view text) {
    return mask_looking_secret(text, [](std::string_view) { return false; });
}

}  // namespace

std::string mask_log_line(std::string_view line) {
    std::string text(line);
    mask_spans(text, find_secret_spans(text), false);
    return mask_free_text(text);
}

std::string mask_core_text(std::string_view text) {
    std::string masked(text);
    mask_spans(masked, find_secret_spans(masked, true), false);
    return mask_secret_like(masked);
}

std::string mask_secret_like(std::string_view text) {
    if (text.find("-----") == std::string_view::npos)
        return mask_user_info(mask_runs(text));
    std::string keys_masked(text);
    mask_private_keys(keys_masked);
    return mask_user_info(mask_runs(keys_masked));
}

std::string truncate_for_log(std::string_view text) {
    std::string masked = mask_secret_like(text);
    const std::size_t count = base::utf8::count(masked);
    if (count <= kMaxChars)
        return masked;
    return fmt::format("{}…（共 {} 字）", base::utf8::truncate(masked, kKeptChars), count);
}

nlohmann::json redact_json_at(const nlohmann::json& value, std::size_t depth) {
    if (depth >= kDepthLimit)
        return "…";
    if (value.is_string())
        return truncate_for_log(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value)
            out.push_back(redact_json_at(item, depth + 1));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) {
            const std::string lower = base::utf8::to_ascii_lower(key);
            if (is_credential_key(lower) || is_secret_key(key)) {
                out[key] = kMask;
            } else if (is_content_key(lower) && member.is_string()) {
                out[key] =
                    fmt::format("「共 {} 字」", base::utf8::count(member.get_ref<const std::string&>()));
            } else {
                out[key] = redact_json_at(member, depth + 1);
            }
        }
        return out;
    }
    return value;
}

}  // namespace tolm::logging
