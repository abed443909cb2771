#include "src/logging/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace tolm::logging {
namespace {

constexpr std::string_view kMask = "***";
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

// Copies `text`, handing each run of token characters to `on_run(out, run)` to append in its place.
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
        on_run(out, text.substr(start, i - start));
    }
    return out;
}

std::string mask_runs(std::string_view text) {
    return map_runs(
        text, [](std::string& out, std::string_view run) { out.append(looks_secret(run) ? kMask : run); });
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

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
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

// ---- the log sink's filter ----

bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
bool is_key_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.';
}
bool is_space(char c) {
    return c == ' ' || c == '\t';
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}

// Whether a camel-case word begins at `i`: a capital after a small letter or a digit ("accessToken"), or
// the last capital of a run of them before a small letter ("OpenAIKey").
bool starts_camel_word(std::string_view key, std::size_t i) {
    if (i == 0 || !is_upper(key[i]))
        return false;
    if (is_lower(key[i - 1]) || is_digit(key[i - 1]))
        return true;
    return is_upper(key[i - 1]) && i + 1 < key.size() && is_lower(key[i + 1]);
}

// The key's last word: after its last punctuation, from its last camel-case hump on.
std::string_view last_word(std::string_view key) {
    std::size_t end = key.size();
    while (end > 0 && !is_alnum(key[end - 1]))
        --end;
    std::size_t start = end;
    while (start > 0 && is_alnum(key[start - 1]) && !(start < end && starts_camel_word(key, start)))
        --start;
    return key.substr(start, end - start);
}

// ---- PEM private keys

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";

// Where the marker line of a private key (`kind`: BEGIN or END) that stands at `at` ends: after its closing
// dashes. Nothing when no such marker stands there ("-----BEGIN CERTIFICATE-----" is none).
std::optional<std::size_t> pem_marker_end(std::string_view text, std::size_t at, std::string_view kind) {
    if (text.substr(at, kind.size()) != kind)
        return std::nullopt;
    const std::size_t label_start = at + kind.size();
    const std::size_t close = text.find(kPemDashes, label_start);
    if (close == std::string_view::npos || close - label_start > 40)
        return std::nullopt;
    const std::string_view label = text.substr(label_start, close - label_start);
    if (!label.ends_with("PRIVATE KEY") || label.find_first_of("\r\n\\") != std::string_view::npos)
        return std::nullopt;
    return close + kPemDashes.size();
}

// The characters of a key's Base64 lines.
bool is_key_text(char c) {
    return is_alnum(c) || c == '+' || c == '/' || c == '=';
}

// The length of the line break at `i`: a real one, or one escaped inside a JSON string ("\\n"); 0 for none.
std::size_t line_break_at(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return 0;
    if (text[i] == '\r')
        return text.substr(i, 2) == "\r\n" ? 2 : 1;
    if (text[i] == '\n')
        return 1;
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r'))
        return 2;
    return 0;
}

// The length of the line break that ends just before `i`; 0 for none.
std::size_t line_break_before(std::string_view text, std::size_t i) {
    if (i == 0)
        return 0;
    if (text[i - 1] == '\n')
        return i >= 2 && text[i - 2] == '\r' ? 2 : 1;
    if (text[i - 1] == '\r')
        return 1;
    if (i >= 2 && text[i - 2] == '\\' && (text[i - 1] == 'n' || text[i - 1] == 'r'))
        return 2;
    return 0;
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// From `i`, past blanks and line breaks, not beyond `limit`.
std::size_t skip_separators(std::string_view text, std::size_t i, std::size_t limit) {
    while (i < limit) {
        if (is_space(text[i])) {
            ++i;
        } else if (const std::size_t lb = line_break_at(text, i); lb > 0) {
            i += lb;
        } else {
            break;
        }
    }
    return std::min(i, limit);
}

// Back from `i`, past blanks and line breaks, not before `limit`.
std::size_t skip_separators_back(std::string_view text, std::size_t i, std::size_t limit) {
    while (i > limit) {
        if (is_space(text[i - 1])) {
            --i;
        } else if (const std::size_t lb = line_break_before(text, i); lb > 0) {
            i -= lb;
        } else {
            break;
        }
    }
    return std::max(i, limit);
}

// The end of the key's lines from `i` on, for a key cut before its END line: whole lines of key text, and a
// last one cut by the end of the text or of its string.
std::size_t key_lines_end(std::string_view text, std::size_t i) {
    std::size_t end = i;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && is_key_text(text[j]))
            ++j;
        if (j == i)
            break;
        if (line_break_at(text, j) == 0)
            return j == text.size() || is_quote(text[j]) ? j : end;
        end = j;
        while (line_break_at(text, j) > 0)
            j += line_break_at(text, j);
        i = j;
    }
    return end;
}

// The start of the key's lines before the END line that begins at `line`, for a tail cut inside a key: whole
// lines of key text back to the start of the text or of its string, or to a line of other text; `line` for
// none.
std::size_t key_lines_start(std::string_view text, std::size_t line) {
    std::size_t start = line;
    std::size_t pos = line;
    while (line_break_before(text, pos) > 0) {
        std::size_t content_end = pos;
        while (const std::size_t lb = line_break_before(text, content_end))
            content_end -= lb;
        std::size_t s = content_end;
        while (s > 0 && is_key_text(text[s - 1]))
            --s;
        if (s == content_end)
            break;
        if (s == 0 || is_quote(text[s - 1]))
            return s;
        if (line_break_before(text, s) == 0)
            break;  // the line holds other text
        start = s;
        pos = s;
    }
    return start;
}

// ---- the log sink's filter

// The end of a bare value that starts at `pos`.
std::size_t bare_value_end(std::string_view text, std::size_t pos) {
    constexpr std::string_view kStops = " \t\r\n,;&\"'<>)]}\\";
    while (pos < text.size() && kStops.find(text[pos]) == std::string_view::npos)
        ++pos;
    return pos;
}

// Replaces [begin, end) with the mask unless it is empty or masked already.
void mask_span(std::string& text, std::size_t begin, std::size_t end, std::size_t& resume) {
    if (end > begin && std::string_view(text).substr(begin, end - begin) != kMask) {
        text.replace(begin, end - begin, kMask);
        end = begin + kMask.size();
    }
    resume = end;
}

// The credentials of URLs and share links. Web addresses ("http", "https", "ws", "wss", "ftp") keep the
// standard reading: user information up to the last "@" before the first "/". Other schemes are proxy and
// share links, whose passwords may hold "/": their user information runs to the last "@" before the
// fragment (the node name).
void mask_url_credentials(std::string& text) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t sep = text.find("://", from);
        if (sep == std::string::npos)
            return;
        std::size_t scheme_start = sep;
        while (scheme_start > 0 && (is_alpha(text[scheme_start - 1]) || is_digit(text[scheme_start - 1]) ||
                                    text[scheme_start - 1] == '+' || text[scheme_start - 1] == '-' ||
                                    text[scheme_start - 1] == '.'))
            --scheme_start;
        const std::string scheme =
            ascii_lower(std::string_view(text).substr(scheme_start, sep - scheme_start));
        const std::size_t start = sep + 3;
        std::size_t end = start;
        while (end < text.size() && !is_space(text[end]) && text[end] != '\r' && text[end] != '\n' &&
               text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>' &&
               text[end] != '\\')
            ++end;
        const std::string_view token = std::string_view(text).substr(start, end - start);
        const bool web =
            scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
        const std::size_t limit = web ? token.find_first_of("/?#") : token.find('#');
        const std::size_t at = token.substr(0, limit).rfind('@');
        from = end;
        if (at == std::string_view::npos || at == 0)
            continue;
        std::size_t resume = 0;
        mask_span(text, start, start + at, resume);
        from = resume;
    }
}

// "Bearer <value>", any letter case.
void mask_bearer(std::string& text) {
    std::size_t from = 0;
    for (;;) {
        std::size_t pos = std::string::npos;
        for (std::size_t i = from; i + 6 <= text.size(); ++i) {
            if (base::utf8::equals_ignore_ascii_case(std::string_view(text).substr(i, 6), "bearer") &&
                (i == 0 || !(is_alpha(text[i - 1]) || is_digit(text[i - 1])))) {
                pos = i;
                break;
            }
        }
        if (pos == std::string::npos)
            return;
        std::size_t v = pos + 6;
        if (v >= text.size() || !is_space(text[v])) {
            from = pos + 6;
            continue;
        }
        while (v < text.size() && is_space(text[v]))
            ++v;
        std::size_t resume = 0;
        mask_span(text, v, bare_value_end(text, v), resume);
        from = resume;
    }
}

// The value after a secret key, from `pos` (at the first character after the separator). Quoted values keep
// their quotes; "Authorization" keeps its scheme word; a header-style cookie runs to the end of the line.
std::size_t mask_value(std::string& text, std::size_t pos, bool header, const std::string& key_lower) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    if (pos >= text.size())
        return pos;
    std::size_t resume = pos;
    if (text.compare(pos, 2, "\\\"") == 0) {  // a JSON document inside a JSON string
        const std::size_t close = text.find("\\\"", pos + 2);
        if (close != std::string::npos)
            mask_span(text, pos + 2, close, resume);
        return resume;
    }
    if (text[pos] == '"' || text[pos] == '\'') {
        const char quote = text[pos];
        std::size_t i = pos + 1;
        while (i < text.size() && text[i] != quote)
            i += text[i] == '\\' && quote == '"' ? 2 : 1;
        mask_span(text, pos + 1, std::min(i, text.size()), resume);
        return resume;
    }
    if (text[pos] == '{' || text[pos] == '[') {
        // A structure goes whole, its brackets kept to show what went.
        const auto end = structure_end(text, pos);
        mask_span(text, pos + 1, end ? *end - 1 : text.size(), resume);
        return end ? resume + 1 : resume;
    }
    const bool authorization = key_lower.ends_with("authorization");
    if (authorization) {
        // "Basic dXNlcjpwYXNz": the scheme word stays, the credentials go.
        std::size_t word = pos;
        while (word < text.size() && is_alpha(text[word]))
            ++word;
        if (word > pos && word < text.size() && is_space(text[word])) {
            pos = word;
            while (pos < text.size() && is_space(text[pos]))
                ++pos;
        }
    }
    std::size_t end = bare_value_end(text, pos);
    if (header && key_lower.ends_with("cookie")) {
        end = text.find_first_of("\r\n\"", pos);
        if (end == std::string::npos)
            end = text.size();
    }
    mask_span(text, pos, end, resume);
    return resume;
}

// JSON members and key=value pairs whose key names a secret, and header-style "Name: value" lines for
// authorization and cookie headers and "X-...-Key"-like names. With `uuid_keys`, members named "uuid" too.
void mask_secret_pairs(std::string& text, bool uuid_keys = false) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A key: bare, or in double quotes (also escaped ones, inside a JSON string) or single quotes.
        std::size_t key_start = i;
        std::string_view quote_end;
        if (text.compare(i, 2, "\\\"") == 0) {
            key_start = i + 2;
            quote_end = "\\\"";
        } else if (text[i] == '"') {
            key_start = i + 1;
            quote_end = "\"";
        } else if (text[i] == '\'') {
            key_start = i + 1;
            quote_end = "'";
        } else if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t key_end = key_start;
        while (key_end < text.size() && is_key_char(text[key_end]))
            ++key_end;
        if (key_end == key_start) {
            i = key_start > i ? key_start : i + 1;
            continue;
        }
        std::size_t sep = key_end;
        if (!quote_end.empty()) {
            if (text.compare(sep, quote_end.size(), quote_end) != 0) {
                i = key_end;
                continue;
            }
            sep += quote_end.size();
        }
        while (sep < text.size() && is_space(text[sep]))
            ++sep;
        if (sep >= text.size() || (text[sep] != '=' && text[sep] != ':')) {
            i = key_end;
            continue;
        }
        const std::string_view key = std::string_view(text).substr(key_start, key_end - key_start);
        const std::string key_lower = ascii_lower(key);
        // A bare "name:" counts only in header form ("Authorization: ...", "X-Api-Key: ..."), followed by a
        // blank, so that "http://", times and prose are left alone.
        const bool header = text[sep] == ':' && quote_end.empty();
        const bool header_name = key.find('-') != std::string_view::npos ||
                                 key_lower.ends_with("authorization") || key_lower.ends_with("cookie");
        const bool pair = !header || (header_name && sep + 1 < text.size() && is_space(text[sep + 1]));
        if (!pair || !(is_secret_key(key) || (uuid_keys && key_lower == "uuid"))) {
            i = key_end;
            continue;
        }
        i = mask_value(text, sep + 1, header, key_lower);
    }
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

bool readable_piece(std::string_view piece) {
    if (piece.starts_with("sk-"))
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

std::string mask_free_text(std::string_view text) {
    return map_runs(text, [](std::string& out, std::string_view run) {
        if (!looks_secret(run) || readable_run(run)) {
            out.append(run);
            return;
        }
        // "name=value": the name stays readable, only the value goes.
        const std::size_t eq = run.find('=');
        if (eq != std::string_view::npos && eq > 0 &&
            std::all_of(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(eq), is_key_char)) {
            out.append(run.substr(0, eq + 1));
            run.remove_prefix(eq + 1);
        }
        out.append(run.empty() ? run : kMask);
    });
}

}  // namespace

bool is_secret_key(std::string_view key) {
    if (key.empty())
        return false;
    if (std::find(kChineseSecretKeys.begin(), kChineseSecretKeys.end(), key) != kChineseSecretKeys.end())
        return true;
    static constexpr std::array<std::string_view, 14> kWords = {
        "password", "passwd", "pwd",           "passphrase", "secret",      "token",     "key",
        "apikey",   "auth",   "authorization", "credential", "credentials", "signature", "cookie"};
    const std::string word = ascii_lower(last_word(key));
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end())
        return true;
    // Words run together: "accesstoken", "xapikey".
    std::string folded;
    for (char c : key)
        if (c != '-' && c != '_')
            folded += base::utf8::ascii_lower(c);
    static constexpr std::array<std::string_view, 4> kJoined = {"xapikey", "accesstoken", "refreshtoken",
                                                                "authtoken"};
    return std::find(kJoined.begin(), kJoined.end(), folded) != kJoined.end();
}

std::size_t mask_private_keys(std::string& text) {
    std::size_t masked = 0;
    // Masks [begin, end); answers where `after` (past the span) stands now.
    const auto mask = [&](std::size_t begin, std::size_t end, std::size_t after) {
        if (end <= begin || std::string_view(text).substr(begin, end - begin) == kMask)
            return after;
        text.replace(begin, end - begin, kMask);
        ++masked;
        return after - (end - begin) + kMask.size();
    };
    const auto next_marker = [&](std::string_view kind, std::size_t from) {
        std::size_t at = text.find(kind, from);
        while (at != std::string::npos && !pem_marker_end(text, at, kind))
            at = text.find(kind, at + 1);
        return at;
    };
    for (std::size_t pos = text.find(kPemDashes); pos != std::string::npos;
         pos = text.find(kPemDashes, pos)) {
        if (const auto begin_end = pem_marker_end(text, pos, kPemBegin)) {
            // The body runs to the key's END line; without one (a key cut short), over the key text that
            // follows.
            std::size_t end_marker = next_marker(kPemEnd, *begin_end);
            if (end_marker != std::string::npos && next_marker(kPemBegin, *begin_end) < end_marker)
                end_marker = std::string::npos;
            const std::size_t body = skip_separators(text, *begin_end, text.size());
            const bool ended = end_marker != std::string::npos;
            const std::size_t body_end =
                ended ? skip_separators_back(text, end_marker, body) : key_lines_end(text, body);
            pos = mask(body, body_end, ended ? *pem_marker_end(text, end_marker, kPemEnd) : body_end);
        } else if (const auto end_end = pem_marker_end(text, pos, kPemEnd)) {
            // An END line without its BEGIN line (a tail cut inside a key): the key's lines before it.
            std::size_t line = pos;
            while (line > 0 && is_space(text[line - 1]))
                --line;
            const std::size_t start = key_lines_start(text, line);
            pos = mask(start, skip_separators_back(text, line, start), *end_end);
        } else {
            ++pos;
        }
    }
    return masked;
}

std::optional<std::size_t> structure_end(std::string_view text, std::size_t open) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (in_string) {
            in_string = c != '"';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::string mask_log_line(std::string_view line) {
    std::string text(line);
    mask_private_keys(text);
    mask_url_credentials(text);
    mask_bearer(text);
    mask_secret_pairs(text);
    return mask_free_text(text);
}

std::string mask_core_text(std::string_view text) {
    std::string masked(text);
    mask_private_keys(masked);
    // Credentials first: a share link's method can look like a secret run, and masking it first would hide
    // the "://" that finds the credentials.
    mask_url_credentials(masked);
    mask_secret_pairs(masked, true);
    return mask_secret_like(masked);
}

std::string mask_secret_like(std::string_view text) {
    if (text.find(kPemDashes) == std::string_view::npos)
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
            const std::string lower = ascii_lower(key);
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
