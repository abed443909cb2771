#include "src/logging/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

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

// ---- characters and keys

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
bool is_quote(char c) {
    return c == '"' || c == '\'';
}

constexpr std::string_view kWideColon = "：";
// A quoted text longer than this is no key.
constexpr std::size_t kMaxKeyBytes = 128;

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

enum class Named : std::uint8_t { None, One, Several };

// Whether `word` is one of `words`, or one of them in the plural.
template <std::size_t N>
Named named_in(std::string_view word, const std::array<std::string_view, N>& words) {
    if (std::find(words.begin(), words.end(), word) != words.end())
        return Named::One;
    if (word.size() > 1 && word.back() == 's' &&
        std::find(words.begin(), words.end(), word.substr(0, word.size() - 1)) != words.end())
        return Named::Several;
    return Named::None;
}

// What secret a key names: none, one, or several (a plural).
Named secret_named(std::string_view key) {
    if (key.empty())
        return Named::None;
    if (std::find(kChineseSecretKeys.begin(), kChineseSecretKeys.end(), key) != kChineseSecretKeys.end())
        return Named::One;
    if (const Named n = named_in(ascii_lower(last_word(key)), kSecretWords); n != Named::None)
        return n;
    // Words run together: "accesstoken", "xapikey".
    std::string folded;
    for (char c : key)
        if (c != '-' && c != '_')
            folded += base::utf8::ascii_lower(c);
    return named_in(folded, kJoinedSecretWords);
}

// A number as JSON and key=value text write one: "12", "-3", "0.5", "1e9".
bool is_figure(std::string_view v) {
    if (v.empty() || !(is_digit(v.front()) || (v.front() == '-' && v.size() > 1)))
        return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    });
}

// A structure holding nothing but numbers: its only strings are member names (quoted as the structure
// quotes them, also as escaped quotes inside a JSON string).
bool only_figures(std::string_view s) {
    const std::size_t first_quote = s.find('"');
    const bool escaped =
        first_quote != std::string_view::npos && first_quote > 0 && s[first_quote - 1] == '\\';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || (escaped && c == '\\')) {
            std::size_t j = c == '"' ? i + 1 : i + 2;
            if (escaped) {
                j = s.find("\\\"", j);
                j = j == std::string_view::npos ? s.size() : j + 2;
            } else {
                while (j < s.size() && s[j] != '"')
                    j += s[j] == '\\' ? 2 : 1;
                j = std::min(j + 1, s.size());
            }
            while (j < s.size() && (is_space(s[j]) || s[j] == '\n' || s[j] == '\r'))
                ++j;
            if (j >= s.size() || s[j] != ':')
                return false;
            i = j;
        } else if (!(is_digit(c) ||
                     std::string_view(" \t\r\n.-+eE,:[]{}").find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// The position of the quote that closes the one at `open` (a quote character, or the backslash of an
// escaped quote inside a JSON string, which an escaped quote closes); the text's end when none does.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    if (text[open] == '\\') {
        const std::size_t close = text.find("\\\"", open + 2);
        return close == std::string_view::npos ? text.size() : close;
    }
    const char quote = text[open];
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != quote)
        i += text[i] == '\\' && quote == '"' ? 2 : 1;
    return std::min(i, text.size());
}

// The character that ends just before `pos` (pos > 0).
base::utf8::Decoded char_before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && !base::utf8::is_char_boundary(text, start))
        --start;
    return base::utf8::decode_at(text, start);
}

// A word begins at `pos`: nothing of a word (a letter or digit of any script, "-", "." or "_") before it.
bool at_word_start(std::string_view text, std::size_t pos) {
    if (pos == 0)
        return true;
    const auto before = char_before(text, pos);
    return !((before.valid && base::utf8::is_unicode_alphanumeric(before.scalar)) || before.scalar == '-' ||
             before.scalar == '.' || before.scalar == '_');
}

// The Chinese secret word that begins a word at `pos`, if one does.
std::optional<std::string_view> chinese_key_at(std::string_view text, std::size_t pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
        return std::nullopt;
    for (std::string_view word : kChineseSecretKeys)
        if (text.substr(pos).starts_with(word) && at_word_start(text, pos))
            return word;
    return std::nullopt;
}

// ---- PEM private keys

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
// The longest label a marker line holds ("ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY"...).
constexpr std::size_t kMaxPemLabel = 40;

// Where the marker line of a private key (`kind`: BEGIN or END) that stands at `at` ends: after its closing
// dashes. Nothing when no such marker stands there ("-----BEGIN CERTIFICATE-----" is none).
std::optional<std::size_t> pem_marker_end(std::string_view text, std::size_t at, std::string_view kind) {
    if (text.substr(at, kind.size()) != kind)
        return std::nullopt;
    const std::size_t label_start = at + kind.size();
    const std::size_t close = text.substr(label_start, kMaxPemLabel + kPemDashes.size()).find(kPemDashes);
    if (close == std::string_view::npos || close > kMaxPemLabel)
        return std::nullopt;
    const std::string_view label = text.substr(label_start, close);
    if (!label.ends_with("PRIVATE KEY") || label.find_first_of("\r\n\\") != std::string_view::npos)
        return std::nullopt;
    return label_start + close + kPemDashes.size();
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
// none. Nothing before `floor` (where the marker before ends) is looked at.
std::size_t key_lines_start(std::string_view text, std::size_t line, std::size_t floor) {
    std::size_t start = line;
    std::size_t pos = line;
    while (pos > floor && line_break_before(text, pos) > 0) {
        std::size_t content_end = pos;
        while (content_end > floor && line_break_before(text, content_end) > 0)
            content_end -= line_break_before(text, content_end);
        std::size_t s = content_end;
        while (s > floor && is_key_text(text[s - 1]))
            --s;
        if (s == content_end)
            break;
        if (s == 0 || is_quote(text[s - 1]))
            return s;
        if (s == floor || line_break_before(text, s) == 0)
            break;  // the line holds other text
        start = s;
        pos = s;
    }
    return start;
}

// ---- the log sink's filter

// The end of a bare value that starts at `pos`: at a blank, a quote, ASCII punctuation that closes or
// separates, or the full-width punctuation that does so in Chinese text ("密码：abc，请重试").
std::size_t bare_value_end(std::string_view text, std::size_t pos) {
    constexpr std::string_view kStops = " \t\r\n,;&\"'<>)]}\\";
    while (pos < text.size() && kStops.find(text[pos]) == std::string_view::npos && !wide_stop_at(text, pos))
        ++pos;
    return pos;
}

// The credentials of URLs and share links. Web addresses ("http", "https", "ws", "wss", "ftp") keep the
// standard reading: user information up to the last "@" before the first "/". Other schemes are proxy and
// share links, whose passwords may hold "/": their user information runs to the last "@" before the
// fragment (the node name).
void mask_url_credentials(std::string& text) {
    TextEdits edits;
    std::size_t from = 0;
    // The end of the text run the last URL stood in, which every later URL of that run shares.
    std::size_t run_end = 0;
    for (;;) {
        const std::size_t sep = text.find("://", from);
        if (sep == std::string::npos)
            break;
        std::size_t scheme_start = sep;
        while (scheme_start > from && (is_alnum(text[scheme_start - 1]) || text[scheme_start - 1] == '+' ||
                                       text[scheme_start - 1] == '-' || text[scheme_start - 1] == '.'))
            --scheme_start;
        const std::string scheme =
            ascii_lower(std::string_view(text).substr(scheme_start, sep - scheme_start));
        const std::size_t start = sep + 3;
        std::size_t end = std::max(start, run_end);
        while (end < text.size() && !is_space(text[end]) && text[end] != '\r' && text[end] != '\n' &&
               text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>' &&
               text[end] != '\\')
            ++end;
        run_end = end;
        const std::string_view token = std::string_view(text).substr(start, end - start);
        const bool web =
            scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
        const std::size_t limit = web ? token.find_first_of("/?#") : token.find('#');
        const std::size_t at = token.substr(0, limit).rfind('@');
        from = end;
        if (at == std::string_view::npos || at == 0)
            continue;
        edits.mask(text, start, start + at);
        from = start + at;
    }
    edits.apply(text);
}

// "Bearer <value>", any letter case.
void mask_bearer(std::string& text) {
    TextEdits edits;
    for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
        if (!base::utf8::equals_ignore_ascii_case(std::string_view(text).substr(i, 6), "bearer") ||
            (i > 0 && is_alnum(text[i - 1])))
            continue;
        std::size_t v = i + 6;
        if (v >= text.size() || !is_space(text[v]))
            continue;
        while (v < text.size() && is_space(text[v]))
            ++v;
        // A value that ends in a colon is the next header's name ("Bearer X-Api-Key: ..."): the header
        // masker reads it.
        const std::size_t end = bare_value_end(text, v);
        if (end > v && text[end - 1] != ':')
            edits.mask(text, v, end);
        i = end - 1;
    }
    edits.apply(text);
}

// The value after a secret key `key`, from `pos` (at the first character after the separator); answers where
// the scan goes on: inside the value, so that a key standing where the value should ("token: X-Api-Key: ...",
// the value left out) is still read as one, beyond the structure for a structure. Quoted values keep their
// quotes; a structure goes whole, its brackets kept; a count under a plural key stays; "Authorization" keeps
// its scheme word; a header-style cookie runs to the end of the line.
std::size_t mask_value(std::string_view text, std::size_t pos, bool header, std::string_view key,
                       TextEdits& edits) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    if (pos >= text.size())
        return pos;
    if (text.compare(pos, 2, "\\\"") == 0 || is_quote(text[pos])) {
        const bool escaped = text[pos] == '\\';
        const std::size_t close = closing_quote(text, pos);
        if (!escaped || close < text.size())
            edits.mask(text, pos + (escaped ? 2 : 1), close);
        return pos;
    }
    if (text[pos] == '{' || text[pos] == '[') {
        const auto end = structure_end(text, pos);
        const std::size_t close = end ? *end - 1 : text.size();
        if (!keeps_secret_value(key, text.substr(pos, close - pos + (end ? 1 : 0))))
            edits.mask(text, pos + 1, close);
        return end ? *end : close;
    }
    const std::string key_lower = ascii_lower(key);
    if (key_lower.ends_with("authorization")) {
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
        if (end == std::string_view::npos)
            end = text.size();
    }
    if (!keeps_secret_value(key, text.substr(pos, end - pos)))
        edits.mask(text, pos, end);
    return pos;
}

// Whether `pos` begins its line, after the line's indentation and a YAML list's "- ": where a YAML key
// stands. A line break escaped inside a JSON string counts.
bool begins_line(std::string_view text, std::size_t pos) {
    std::size_t i = pos;
    while (i > 0 && is_space(text[i - 1]))
        --i;
    if (i < pos && i > 0 && text[i - 1] == '-') {
        --i;
        while (i > 0 && is_space(text[i - 1]))
            --i;
    }
    return i == 0 || line_break_before(text, i) > 0;
}

// JSON members, key=value pairs and "name: value" lines whose key names a secret (see mask_log_line). With
// `uuid_keys`, members named "uuid" too.
void mask_secret_pairs(std::string& text, bool uuid_keys) {
    TextEdits edits;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string key;
        std::size_t key_end = i;  // where the key's text (and its closing quote) ends
        std::size_t resume = 0;   // for a quoted key, where the scan goes on when it names no secret
        bool quoted = false;
        bool chinese = false;
        std::string_view quote;
        if (text.compare(i, 2, "\\\"") == 0)
            quote = "\\\"";
        else if (is_quote(text[i]))
            quote = std::string_view(text).substr(i, 1);
        if (!quote.empty()) {
            auto read = read_quoted_key(text, i + quote.size(), quote);
            if (!read) {
                i += quote.size();  // what follows may be a bare key ("'X-Api-Key: ...'")
                continue;
            }
            key = std::move(read->key);
            key_end = read->end + quote.size();
            resume = read->end;  // a closing quote may open the next key
            quoted = true;
        } else if (is_key_char(text[i])) {
            if (i > 0 && is_key_char(text[i - 1])) {
                ++i;
                continue;
            }
            while (key_end < text.size() && is_key_char(text[key_end]))
                ++key_end;
            key = text.substr(i, key_end - i);
        } else if (const auto word = chinese_key_at(text, i)) {
            key = *word;
            key_end = i + word->size();
            chinese = true;
        } else {
            ++i;
            continue;
        }
        std::size_t sep = key_end;
        while (sep < text.size() && is_space(text[sep]))
            ++sep;
        std::size_t value = sep + 1;
        char kind = sep < text.size() ? text[sep] : '\0';
        if (std::string_view(text).substr(sep).starts_with(kWideColon)) {
            kind = '=';  // "密码：..." reads as "密码=..."
            value = sep + kWideColon.size();
        }
        if (kind != '=' && kind != ':') {
            i = quoted ? resume : key_end;
            continue;
        }
        // A bare "name: value" counts where a YAML key or a header stands, with a blank after the colon, so
        // that "http://", times and prose are left alone.
        const std::string key_lower = ascii_lower(key);
        const bool header = kind == ':' && !quoted && !chinese;
        const bool header_name = key.find('-') != std::string::npos || key_lower.ends_with("authorization") ||
                                 key_lower.ends_with("cookie");
        const bool pair = !header || (value < text.size() && is_space(text[value]) &&
                                      (header_name || begins_line(text, i)));
        const bool in_query = !quoted && i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        const bool secret = is_secret_key(key) || (in_query && is_query_secret_key(key)) ||
                            (uuid_keys && key_lower == "uuid");
        if (!pair || !secret) {
            i = quoted ? resume : key_end;
            continue;
        }
        i = std::max(key_end, mask_value(text, value, header, key, edits));
    }
    edits.apply(text);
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

// Everything mask_log_line and mask_core_text mask by meaning.
void mask_by_meaning(std::string& text, bool uuid_keys) {
    mask_private_keys(text);
    // Credentials first: a share link's method can look like a secret run, and masking it first would hide
    // the "://" that finds the credentials.
    mask_url_credentials(text);
    mask_bearer(text);
    mask_secret_options(text);
    mask_secret_pairs(text, uuid_keys);
}

}  // namespace

bool is_secret_key(std::string_view key) {
    return secret_named(key) != Named::None;
}

bool is_query_secret_key(std::string_view key) {
    return is_secret_key(key) || std::find(kQuerySecretKeys.begin(), kQuerySecretKeys.end(),
                                           ascii_lower(key)) != kQuerySecretKeys.end();
}

bool wide_stop_at(std::string_view text, std::size_t pos) {
    static constexpr std::array<std::string_view, 5> kWideStops = {"，", "。", "；", "）", "、"};
    return static_cast<unsigned char>(text[pos]) >= 0x80 &&
           std::any_of(kWideStops.begin(), kWideStops.end(),
                       [&](std::string_view stop) { return text.substr(pos).starts_with(stop); });
}

bool keeps_secret_value(std::string_view key, std::string_view value) {
    if (secret_named(key) != Named::Several)
        return false;
    if (value.starts_with('{') || value.starts_with('['))
        return only_figures(value);
    return is_figure(value);
}

std::optional<QuotedKey> read_quoted_key(std::string_view text, std::size_t pos, std::string_view quote) {
    QuotedKey out;
    std::size_t i = pos;
    while (i < text.size() && out.key.size() <= kMaxKeyBytes) {
        if (text.substr(i).starts_with(quote)) {
            if (out.key.empty())
                return std::nullopt;
            out.end = i;
            return out;
        }
        const char c = text[i];
        if (is_key_char(c)) {
            out.key.push_back(c);
            ++i;
        } else if (c == '\\') {
            // \uXXXX, and a surrogate pair as two of them.
            const auto unit = [&](std::size_t at) -> std::optional<std::uint32_t> {
                if (text.substr(at, 2) != "\\u" || at + 6 > text.size())
                    return std::nullopt;
                std::uint32_t v = 0;
                for (char h : text.substr(at + 2, 4)) {
                    const int d = is_digit(h)              ? h - '0'
                                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                           : -1;
                    if (d < 0)
                        return std::nullopt;
                    v = v * 16 + static_cast<std::uint32_t>(d);
                }
                return v;
            };
            auto first = unit(i);
            if (!first)
                return std::nullopt;
            std::uint32_t scalar = *first;
            i += 6;
            if (scalar >= 0xD800 && scalar < 0xDC00) {
                const auto low = unit(i);
                if (!low || *low < 0xDC00 || *low >= 0xE000)
                    return std::nullopt;
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            } else if (scalar >= 0xDC00 && scalar < 0xE000) {
                return std::nullopt;
            }
            base::utf8::append(out.key, static_cast<char32_t>(scalar));
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            const auto d = base::utf8::decode_at(text, i);
            if (!d.valid || !base::utf8::is_unicode_alphanumeric(d.scalar))
                return std::nullopt;
            out.key.append(text.substr(i, d.length));
            i += d.length;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::size_t mask_secret_options(std::string& text) {
    const auto separates = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == '[' || c == ']' || is_quote(c) ||
               c == '\\';
    };
    const auto ends_command = [](char c) { return c == '\n' || c == ';' || c == '|' || c == '&'; };
    TextEdits edits;
    std::size_t masked = 0;
    std::string_view option;                   // the secret option of the program on the command so far
    std::optional<std::string_view> value_of;  // the option whose value the next word is
    std::size_t i = 0;
    while (i < text.size()) {
        if (ends_command(text[i])) {
            option = {};
            value_of.reset();
            ++i;
            continue;
        }
        if (separates(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !separates(text[i]) && !ends_command(text[i]))
            ++i;
        const std::string_view word = std::string_view(text).substr(start, i - start);
        if (value_of && !word.starts_with("-")) {
            // A quoted value runs to its closing quote, blanks and all.
            std::size_t end = i;
            if (start > 0 && is_quote(text[start - 1])) {
                const bool escaped = start > 1 && text[start - 2] == '\\' && text[start - 1] == '"';
                end = closing_quote(text, escaped ? start - 2 : start - 1);
                i = std::max(i, end);
            }
            if (!keeps_secret_value(*value_of, std::string_view(text).substr(start, end - start)) &&
                edits.mask(text, start, end))
                ++masked;
            value_of.reset();
            continue;
        }
        value_of.reset();
        if (word.starts_with("--") && word.find('=') == std::string_view::npos &&
            is_secret_key(word.substr(2))) {
            value_of = word.substr(2);
        } else if (!option.empty() && word == option) {
            value_of = "password";
            option = {};  // given once: "sshpass -p x ssh -p 22 host" keeps the port
        } else if (!option.empty() && word.size() > option.size() && word.starts_with(option)) {
            if (edits.mask(text, start + option.size(), i))
                ++masked;  // the value written onto the option ("-kpassword")
            option = {};
        } else {
            const std::size_t slash = word.rfind('/');
            const std::string_view program = slash == std::string_view::npos ? word : word.substr(slash + 1);
            for (const auto& o : kSecretOptions)
                if (o.program == program)
                    option = o.option;
        }
    }
    edits.apply(text);
    return masked;
}

void TextEdits::replace(std::size_t begin, std::size_t end, std::string_view with) {
    edits_.push_back({begin, end, with});
}

bool TextEdits::mask(std::string_view text, std::size_t begin, std::size_t end) {
    if (!edits_.empty() && begin < edits_.back().end) {
        // Inside the last span (a masker reading on inside what it masked): that span takes what runs past
        // it.
        if (end <= edits_.back().end || edits_.back().with != kMask)
            return false;
        edits_.back().end = end;
        return true;
    }
    if (end <= begin || text.substr(begin, end - begin) == kMask)
        return false;
    replace(begin, end, kMask);
    return true;
}

void TextEdits::apply(std::string& text) const {
    if (edits_.empty())
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (const auto& e : edits_) {
        out.append(text, from, e.begin - from);
        out.append(e.with);
        from = e.end;
    }
    out.append(text, from);
    text = std::move(out);
}

std::size_t mask_private_keys(std::string& text) {
    if (text.find(kPemDashes) == std::string::npos)
        return 0;
    // The BEGIN and END lines of private keys, in order, found in one pass.
    struct Marker {
        std::size_t at = 0;
        std::size_t end = 0;
        bool begin = false;
    };
    std::vector<Marker> markers;
    for (std::size_t pos = text.find(kPemDashes); pos != std::string::npos;) {
        if (const auto end = pem_marker_end(text, pos, kPemBegin)) {
            markers.push_back({pos, *end, true});
            pos = text.find(kPemDashes, *end);
        } else if (const auto end_end = pem_marker_end(text, pos, kPemEnd)) {
            markers.push_back({pos, *end_end, false});
            pos = text.find(kPemDashes, *end_end);
        } else {
            pos = text.find(kPemDashes, pos + 1);
        }
    }
    TextEdits edits;
    std::size_t masked = 0;
    std::size_t floor = 0;  // where the last marker looked at ends
    for (std::size_t k = 0; k < markers.size(); ++k) {
        const Marker& m = markers[k];
        if (m.begin) {
            // The body runs to the key's END line; without one (a key cut short), over the key text that
            // follows.
            const bool ended = k + 1 < markers.size() && !markers[k + 1].begin;
            const std::size_t body = skip_separators(text, m.end, text.size());
            const std::size_t body_end =
                ended ? skip_separators_back(text, markers[k + 1].at, body) : key_lines_end(text, body);
            masked += edits.mask(text, body, std::max(body, body_end)) ? 1 : 0;
            floor = ended ? markers[++k].end : std::max(m.end, body_end);
        } else {
            // An END line without its BEGIN line (a tail cut inside a key): the key's lines before it.
            std::size_t line = m.at;
            while (line > floor && is_space(text[line - 1]))
                --line;
            const std::size_t start = key_lines_start(text, line, floor);
            masked += edits.mask(text, start, skip_separators_back(text, line, start)) ? 1 : 0;
            floor = m.end;
        }
    }
    edits.apply(text);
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
    mask_by_meaning(text, false);
    return mask_free_text(text);
}

std::string mask_core_text(std::string_view text) {
    std::string masked(text);
    mask_by_meaning(masked, true);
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
