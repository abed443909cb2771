// The one reader of secrets by meaning (find_secret_spans) and the rule set it judges keys by. Each reading
// below finds its spans in one walk over the text; what a reading has scanned it remembers (NextStop,
// QuoteCloser), so that a key found inside a value already read costs no second reading of that value.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "src/logging/redact.hpp"
#include "src/logging/text_chars.hpp"

namespace tolm::logging {
using namespace text_chars;

namespace {

namespace utf8 = base::utf8;

constexpr std::size_t kNowhere = std::string_view::npos;
// A quoted text longer than this is no key.
constexpr std::size_t kMaxQuotedKeyBytes = 128;
// The end of a key its words are read from: more than a secret word, the words run together with it and
// the qualifiers after it.
constexpr std::size_t kKeyTailBytes = 96;

constexpr std::string_view kWideColon = "：";
constexpr std::string_view kWideEquals = "＝";
constexpr std::array<std::string_view, 5> kWideStops = {"，", "。", "；", "）", "、"};
// Words that say how a credential is used and stay readable before it ("Authorization: Basic …").
constexpr std::array<std::string_view, 7> kAuthSchemes = {"bot",    "ntlm",   "basic",    "token",
                                                          "bearer", "digest", "negotiate"};
// What stands between a secret word and its value in Chinese, Japanese and Korean prose: "我的密码是X",
// "密码为X", "パスワードは X", "비밀번호는 X".
constexpr std::array<std::string_view, 6> kParticles = {"是", "为", "為", "は", "는", "은"};
// Quotes of those scripts, with what closes them.
struct WideQuote {
    std::string_view open;
    std::string_view close;
};
constexpr std::array<WideQuote, 3> kWideQuotes = {{{"“", "”"}, {"「", "」"}, {"『", "』"}}};
// The quotes of multi-line strings (TOML's, Python's).
constexpr std::string_view kTripleDouble = "\"\"\"";
constexpr std::string_view kTripleSingle = "'''";

bool listed(std::string_view word, const auto& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           utf8::equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// ---- keys and the words they are read as

// Whether a camel-case word begins at `i`: a capital after a small letter or a digit ("accessToken"), or
// the last capital of a run of them before a small letter ("OpenAIKey").
bool starts_camel_word(std::string_view key, std::size_t i) {
    if (i == 0 || !is_upper(key[i]))
        return false;
    if (is_lower(key[i - 1]) || is_digit(key[i - 1]))
        return true;
    return is_upper(key[i - 1]) && i + 1 < key.size() && is_lower(key[i + 1]);
}

// The words at a key's end (see is_secret_key for where a key splits), lower-cased one after another in
// `text`, so that words run together are one stretch of it.
struct KeyWords {
    // Left uninitialised: a key is read on every separator, and only the first `count` are written.
    struct Word {
        std::uint8_t begin;
        std::uint8_t end;
        bool other_script;
        bool cut;  // the key's end that was read began inside it: only its end is known
    };
    std::array<char, kKeyTailBytes> text;
    std::array<Word, kKeyTailBytes / 2 + 1> words;
    std::size_t count = 0;

    std::string_view of(std::size_t first, std::size_t last) const {
        return {text.data() + words[first].begin,
                static_cast<std::size_t>(words[last].end - words[first].begin)};
    }
};

KeyWords tail_words(std::string_view key) {
    const std::size_t start =
        key.size() > kKeyTailBytes ? utf8::ceil_char_boundary(key, key.size() - kKeyTailBytes) : 0;
    const std::string_view tail = key.substr(start);
    KeyWords out;
    std::size_t used = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < tail.size();) {
        bool ascii = false;
        bool other = false;
        std::size_t length = 1;
        if (static_cast<unsigned char>(tail[i]) < 0x80) {
            ascii = is_alnum(tail[i]);
        } else {
            const auto d = utf8::decode_at(tail, i);
            length = d.length;
            other = d.valid && utf8::is_unicode_alphanumeric(d.scalar);
        }
        if (!ascii && !other) {
            in_word = false;
            i += length;
            continue;
        }
        const bool breaks =
            !in_word || out.words[out.count - 1].other_script != other ||
            (ascii && (starts_camel_word(tail, i) || is_digit(tail[i]) != is_digit(tail[i - 1])));
        if (breaks)
            out.words[out.count++] = {static_cast<std::uint8_t>(used), static_cast<std::uint8_t>(used), other,
                                      start > 0 && i == 0};
        in_word = true;
        for (std::size_t k = 0; k < length; ++k)
            out.text[used++] = ascii ? utf8::ascii_lower(tail[i]) : tail[i + k];
        out.words[out.count - 1].end = static_cast<std::uint8_t>(used);
        i += length;
    }
    return out;
}

enum class Named : std::uint8_t { None, One, Several };

struct KeyName {
    Named named = Named::None;
    // The key is one short word ("key", "auth", "pass"), which prose uses too: "failed to read key: …".
    bool lone_short_word = false;
    // It is made of several words ("aws_secret_access_key", "authToken"), as a setting's name is.
    bool several_words = false;
};

// Whether ASCII words run together (`joined`) name a secret; `cut` when their start is not known.
Named ascii_words_name(std::string_view joined, bool cut) {
    if (!cut && listed(joined, kSecretWords))
        return Named::One;
    const bool plural = joined.size() > 1 && joined.back() == 's';
    if (!cut && plural && listed(joined.substr(0, joined.size() - 1), kSecretWords))
        return Named::Several;
    for (std::string_view word : kSecretWords) {
        if (word.size() < kLongSecretWord)
            continue;
        if (joined.size() > word.size() && joined.ends_with(word))
            return Named::One;
        if (plural && joined.size() > word.size() + 1 && joined.substr(0, joined.size() - 1).ends_with(word))
            return Named::Several;
    }
    return Named::None;
}

KeyName read_key_name(std::string_view key) {
    const KeyWords words = tail_words(key);
    std::size_t n = words.count;
    const auto set_aside = [&](std::size_t k) {
        const auto& w = words.words[k];
        const std::string_view text = words.of(k, k);
        return !w.other_script && !w.cut && (is_digit(text.front()) || listed(text, kSecretQualifiers));
    };
    while (n > 1 && set_aside(n - 1))
        --n;
    if (n == 0)
        return {};
    const auto& last = words.words[n - 1];
    if (last.other_script) {
        const std::string_view text = words.of(n - 1, n - 1);
        for (std::string_view word : kCjkSecretWords)
            if (text.ends_with(word))
                return {Named::One, false};
        if (!last.cut && listed(text, kCjkKeyWords))
            return {Named::One, words.count == 1};
        return {};
    }
    for (std::size_t k = 1; k <= 3 && k <= n && !words.words[n - k].other_script; ++k) {
        const std::string_view joined = words.of(n - k, n - 1);
        if (const Named named = ascii_words_name(joined, words.words[n - k].cut); named != Named::None) {
            const std::size_t word_size = joined.size() - (named == Named::Several ? 1 : 0);
            return {named, words.count == 1 && word_size<kLongSecretWord, words.count> 1};
        }
    }
    return {};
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

// ---- characters

// The character that ends just before `pos` (pos > 0).
utf8::Decoded char_before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && !utf8::is_char_boundary(text, start))
        --start;
    return utf8::decode_at(text, start);
}

// The length of the key character at `pos` (an ASCII key character, or a letter or digit of any script),
// 0 for none.
std::size_t key_unit_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return 0;
    if (static_cast<unsigned char>(text[pos]) < 0x80)
        return is_key_char(text[pos]) ? 1 : 0;
    const auto d = utf8::decode_at(text, pos);
    return d.valid && utf8::is_unicode_alphanumeric(d.scalar) ? d.length : 0;
}

bool key_unit_before(std::string_view text, std::size_t pos) {
    if (pos == 0)
        return false;
    if (static_cast<unsigned char>(text[pos - 1]) < 0x80)
        return is_key_char(text[pos - 1]);
    const auto d = char_before(text, pos);
    return d.valid && utf8::is_unicode_alphanumeric(d.scalar);
}

std::size_t char_length(std::string_view text, std::size_t pos) {
    return static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : utf8::decode_at(text, pos).length;
}

// A table of the ASCII characters in `chars`.
constexpr std::array<bool, 128> ascii_set(std::string_view chars) {
    std::array<bool, 128> set{};
    for (char c : chars)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}
constexpr auto kBareStops = ascii_set(" \t\r\n,;&\"'<>)]}\\");
constexpr auto kUrlStops = ascii_set(" \t\r\n\"'<>\\");
constexpr auto kWordBounds = ascii_set(" \t\r\n\"'<>()[]{},;=\\|`&");
constexpr auto kDecodable = ascii_set("!#$*+-./:=?@^_~");

bool in_set(const std::array<bool, 128>& set, char c) {
    return static_cast<unsigned char>(c) < 0x80 && set[static_cast<unsigned char>(c)];
}

bool is_wide_stop(char32_t c) {
    return c == U'，' || c == U'。' || c == U'；' || c == U'）' || c == U'、';
}

// What ends a bare value: a blank, a quote, ASCII punctuation that closes or separates, or the full-width
// punctuation that does so in Chinese text ("密码：abc，请重试").
bool ends_bare_value(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    return c < 0x80 ? kBareStops[c] : (c == 0xE3 || c == 0xEF) && wide_stop_at(text, pos);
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

// Where the line that `pos` stands on begins, when only its indentation and a YAML list's "- " come before
// `pos` (where a YAML key stands); nothing otherwise. A line break escaped inside a JSON string counts.
std::optional<std::size_t> line_start_before(std::string_view text, std::size_t pos) {
    std::size_t i = pos;
    while (i > 0 && is_space(text[i - 1]))
        --i;
    if (i < pos && i > 0 && text[i - 1] == '-') {
        --i;
        while (i > 0 && is_space(text[i - 1]))
            --i;
    }
    if (i == 0 || line_break_before(text, i) > 0)
        return i;
    return std::nullopt;
}

// ---- what a reading remembers

// The first position at or after a given one where `stop` holds (the text's end when none does). Asked
// from positions that grow, it reads each character once: nothing stops between the position it was last
// asked from and the stop it found then.
template <class Stop>
class NextStop {
  public:
    NextStop(std::string_view text, Stop stop) : text_(text), stop_(stop) {}
    std::size_t from(std::size_t pos) {
        if (pos >= asked_ && pos <= found_)
            return found_;
        std::size_t i = pos;
        while (i < text_.size() && !stop_(text_, i))
            ++i;
        asked_ = pos;
        found_ = i;
        return i;
    }

  private:
    std::string_view text_;
    Stop stop_;
    std::size_t asked_ = kNowhere;
    std::size_t found_ = 0;
};

bool stops_bare(std::string_view text, std::size_t i) {
    return ends_bare_value(text, i);
}
using BareEnd = NextStop<decltype(&stops_bare)>;

// Where the quote opened at a position closes: a quote character ('"' with backslash escapes, '\'' without),
// the backslash of an escaped quote inside a JSON string, or the close of a wide quote; the text's end when
// nothing closes it. A '"' opened inside the stretch the last one read is an escaped one, closed where that
// one closed.
class QuoteCloser {
  public:
    explicit QuoteCloser(std::string_view text) : text_(text) {}
    std::size_t close(std::size_t open, std::string_view quote) {
        if (quote == "\"") {
            if (open > double_open_ && open < double_close_)
                return double_close_;
            std::size_t i = open + 1;
            while (i < text_.size() && text_[i] != '"')
                i += text_[i] == '\\' ? 2 : 1;
            double_open_ = open;
            double_close_ = std::min(i, text_.size());
            return double_close_;
        }
        if (quote == "\\\"") {
            // The next escaped quote: none stands between this one and the close found last.
            const std::size_t at = text_.find("\\\"", open + 2);
            return at == std::string_view::npos ? text_.size() : at;
        }
        if (quote == "'") {
            const std::size_t at = text_.find('\'', open + 1);
            return at == std::string_view::npos ? text_.size() : at;
        }
        if (quote == kTripleDouble || quote == kTripleSingle) {
            // A multi-line string: an open inside the last one read closes where that one did.
            const std::size_t k = quote == kTripleDouble ? 0 : 1;
            if (open > triple_open_[k] && open < triple_close_[k])
                return triple_close_[k];
            const std::size_t at = text_.find(quote, open + quote.size());
            triple_open_[k] = open;
            triple_close_[k] = at == std::string_view::npos ? text_.size() : at;
            return triple_close_[k];
        }
        for (std::size_t k = 0; k < kWideQuotes.size(); ++k) {
            if (quote != kWideQuotes[k].open)
                continue;
            // Wide quotes nest: an open inside the last stretch closes where that one does.
            if (open > wide_open_[k] && open < wide_close_[k])
                return wide_close_[k];
            const std::size_t at = text_.find(kWideQuotes[k].close, open + quote.size());
            wide_open_[k] = open;
            wide_close_[k] = at == std::string_view::npos ? text_.size() : at;
            return wide_close_[k];
        }
        return text_.size();
    }

  private:
    std::string_view text_;
    std::size_t double_open_ = kNowhere;
    std::size_t double_close_ = 0;
    std::array<std::size_t, kWideQuotes.size()> wide_open_ = {kNowhere, kNowhere, kNowhere};
    std::array<std::size_t, kWideQuotes.size()> wide_close_ = {};
    std::array<std::size_t, 2> triple_open_ = {kNowhere, kNowhere};
    std::array<std::size_t, 2> triple_close_ = {};
};

// Whether positions, asked in growing order, lie inside spans that the readings before found (sorted by
// their beginnings).
class Taken {
  public:
    explicit Taken(const std::vector<SecretSpan>& spans) : spans_(spans) {}
    bool inside(std::size_t pos) {
        while (next_ < spans_.size() && spans_[next_].begin <= pos)
            reach_ = std::max(reach_, spans_[next_++].end);
        return pos < reach_;
    }

  private:
    const std::vector<SecretSpan>& spans_;
    std::size_t next_ = 0;
    std::size_t reach_ = 0;
};

void add_span(std::vector<SecretSpan>& out, std::size_t begin, std::size_t end, std::size_t lead = kNowhere) {
    if (end > begin)
        out.push_back({begin, end, lead == kNowhere ? begin : lead});
}

// ---- decoding before judging

// Characters the reader may see decoded: none that ends a value, opens a quote or a structure, or
// separates commands, so that decoding moves no value's end.
bool decodes_safely(char32_t c) {
    if (c >= 0x80)
        return !utf8::is_whitespace(c) && !is_wide_stop(c);
    return is_alnum(static_cast<char>(c)) || in_set(kDecodable, static_cast<char>(c));
}

// The byte percent-encoded at `pos` and the length of its escape: "%XX", or that escape encoded again
// ("%2570" is "%70" once decoded, "p" twice), as texts passed on through several hands carry it.
struct PercentByte {
    unsigned char byte = 0;
    std::size_t length = 0;
};
std::optional<PercentByte> percent_byte(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '%')
        return std::nullopt;
    const auto pair = [&](std::size_t at) -> std::optional<unsigned char> {
        if (at + 2 > text.size())
            return std::nullopt;
        const auto value = base::parse_hex(text.substr(at, 2), 0xFF);
        return value ? std::optional(static_cast<unsigned char>(*value)) : std::nullopt;
    };
    std::size_t at = pos + 1;
    auto value = pair(at);
    while (value == '%' && pair(at + 2)) {
        at += 2;
        value = pair(at);
    }
    if (!value)
        return std::nullopt;
    return PercentByte{*value, at + 2 - pos};
}

// The character percent-encoded at `pos` (one escape per byte of its UTF-8), appended to `out`; answers how
// many bytes of the text it took, 0 when none that decodes safely stands there.
std::size_t percent_char(std::string_view text, std::size_t pos, std::string& out) {
    const auto lead = percent_byte(text, pos);
    if (!lead)
        return 0;
    const std::size_t length = lead->byte < 0x80    ? 1
                               : lead->byte >= 0xF0 ? 4
                               : lead->byte >= 0xE0 ? 3
                               : lead->byte >= 0xC2 ? 2
                                                    : 0;
    std::string bytes;
    std::size_t taken = 0;
    for (std::size_t k = 0; k < length; ++k) {
        const auto b = percent_byte(text, pos + taken);
        if (!b)
            return 0;
        bytes.push_back(static_cast<char>(b->byte));
        taken += b->length;
    }
    if (bytes.empty())
        return 0;
    const auto d = utf8::decode_at(bytes, 0);
    if (!d.valid || d.length != bytes.size() || !decodes_safely(d.scalar))
        return 0;
    out.append(bytes);
    return taken;
}

// "\uXXXX" (a surrogate pair as two of them) at `pos`, decoded onto `out`; answers how many bytes it took.
std::size_t unicode_escape(std::string_view text, std::size_t pos, std::string& out) {
    const auto unit = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (text.substr(at, 2) != "\\u" || at + 6 > text.size())
            return std::nullopt;
        const auto value = base::parse_hex(text.substr(at + 2, 4), 0xFFFF);
        return value ? std::optional(static_cast<std::uint32_t>(*value)) : std::nullopt;
    };
    const auto first = unit(pos);
    if (!first)
        return 0;
    std::uint32_t scalar = *first;
    std::size_t length = 6;
    if (scalar >= 0xD800 && scalar < 0xDC00) {
        const auto low = unit(pos + 6);
        if (!low || *low < 0xDC00 || *low >= 0xE000)
            return 0;
        scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
        length = 12;
    } else if (scalar >= 0xDC00 && scalar < 0xE000) {
        return 0;
    }
    if (!decodes_safely(static_cast<char32_t>(scalar)))
        return 0;
    utf8::append(out, static_cast<char32_t>(scalar));
    return length;
}

// The text as the reader judges it, with the offset in the source of each of its bytes (and of its end).
struct DecodedText {
    std::string text;
    std::vector<std::size_t> origin;
};

// Nothing when no escape of the text decodes.
std::optional<DecodedText> decode_for_reading(std::string_view text) {
    if (text.find_first_of("%\\") == std::string_view::npos)
        return std::nullopt;
    DecodedText out;
    out.text.reserve(text.size());
    out.origin.reserve(text.size() + 1);
    bool changed = false;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        piece.clear();
        std::size_t taken = 0;
        if (text[i] == '%') {
            taken = percent_char(text, i, piece);
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == '/') {
                piece.push_back('/');
                taken = 2;
            } else if (text[i + 1] == 'u') {
                taken = unicode_escape(text, i, piece);
            } else if (text[i + 1] == '\\') {
                // An escaped backslash stays, so that what follows it is not read as an escape.
                out.text.append(text.substr(i, 2));
                out.origin.push_back(i);
                out.origin.push_back(i + 1);
                i += 2;
                continue;
            }
        }
        if (taken == 0) {
            out.text.push_back(text[i]);
            out.origin.push_back(i++);
            continue;
        }
        out.text.append(piece);
        out.origin.insert(out.origin.end(), piece.size(), i);
        i += taken;
        changed = true;
    }
    if (!changed)
        return std::nullopt;
    out.origin.push_back(text.size());
    return out;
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

void private_key_spans(std::string_view text, std::vector<SecretSpan>& out) {
    if (text.find(kPemDashes) == std::string_view::npos)
        return;
    // The BEGIN and END lines of private keys, in order, found in one pass.
    struct Marker {
        std::size_t at = 0;
        std::size_t end = 0;
        bool begin = false;
    };
    std::vector<Marker> markers;
    for (std::size_t pos = text.find(kPemDashes); pos != std::string_view::npos;) {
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
            add_span(out, body, std::max(body, body_end));
            floor = ended ? markers[++k].end : std::max(m.end, body_end);
        } else {
            // An END line without its BEGIN line (a tail cut inside a key): the key's lines before it.
            std::size_t line = m.at;
            while (line > floor && is_space(text[line - 1]))
                --line;
            const std::size_t start = key_lines_start(text, line, floor);
            add_span(out, start, skip_separators_back(text, line, start));
            floor = m.end;
        }
    }
}

// ---- URL credentials

// The last "@" in [start, limit), for starts that grow within one limit: each stretch is read back once.
class LastAt {
  public:
    explicit LastAt(std::string_view text) : text_(text) {}
    std::size_t find(std::size_t start, std::size_t limit) {
        if (limit != limit_ || start < floor_) {
            at_ = kNowhere;
            for (std::size_t i = limit; i > start;)
                if (text_[--i] == '@') {
                    at_ = i;
                    break;
                }
            limit_ = limit;
            floor_ = at_ == kNowhere ? start : 0;
        }
        return at_ != kNowhere && at_ >= start ? at_ : kNowhere;
    }

  private:
    std::string_view text_;
    std::size_t limit_ = kNowhere;
    std::size_t floor_ = 0;
    std::size_t at_ = kNowhere;
};

bool ends_url(char c) {
    return in_set(kUrlStops, c);
}
bool ends_web_authority(std::string_view text, std::size_t i) {
    return text[i] == '/' || text[i] == '?' || text[i] == '#' || ends_url(text[i]);
}
bool ends_link_authority(std::string_view text, std::size_t i) {
    return text[i] == '#' || ends_url(text[i]);
}

// Web addresses ("http", "https", "ws", "wss", "ftp") keep the standard reading: user information up to the
// last "@" before the first "/". Other schemes are proxy and share links, whose passwords may hold "/":
// their user information runs to the last "@" before the fragment (the node name).
void url_credential_spans(std::string_view text, std::vector<SecretSpan>& out) {
    NextStop web_limit(text, &ends_web_authority);
    NextStop link_limit(text, &ends_link_authority);
    LastAt web_at(text);
    LastAt link_at(text);
    std::size_t from = 0;
    // The end of the text run the last URL stood in, which every later URL of that run shares.
    std::size_t run_end = 0;
    for (;;) {
        const std::size_t sep = text.find("://", from);
        if (sep == std::string_view::npos)
            break;
        std::size_t scheme_start = sep;
        while (scheme_start > from && (is_alnum(text[scheme_start - 1]) || text[scheme_start - 1] == '+' ||
                                       text[scheme_start - 1] == '-' || text[scheme_start - 1] == '.'))
            --scheme_start;
        const std::string scheme = utf8::to_ascii_lower(text.substr(scheme_start, sep - scheme_start));
        const std::size_t start = sep + 3;
        std::size_t end = std::max(start, run_end);
        while (end < text.size() && !ends_url(text[end]))
            ++end;
        run_end = end;
        const bool web =
            scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
        const std::size_t limit = std::min(end, web ? web_limit.from(start) : link_limit.from(start));
        const std::size_t at = web ? web_at.find(start, limit) : link_at.find(start, limit);
        // A URL may stand in another's query ("?url=ss://…"): the search goes on after the authority.
        from = limit;
        if (at == kNowhere || at == start)
            continue;
        add_span(out, start, at);
        from = at;
    }
}

// "user:password@host" without a scheme ("proxy bob:pw@203.0.113.5:1080"): the password. A word that holds
// "://" is a URL's, read above; "git@github.com:org/repo" has its "@" before its ":".
void user_info_spans(std::string_view text, const std::vector<SecretSpan>& taken_before,
                     std::vector<SecretSpan>& out) {
    const auto bounds = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(text[i]);
        return c < 0x80 ? kWordBounds[c] : (c == 0xE3 || c == 0xEF) && wide_stop_at(text, i);
    };
    const auto user_char = [](char c) {
        return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~' || c == '+' || c == '%';
    };
    Taken taken(taken_before);
    std::size_t i = 0;
    while (i < text.size()) {
        if (bounds(i)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t colon = kNowhere;
        std::size_t at = kNowhere;
        bool user = true;
        while (i < text.size() && !bounds(i)) {
            const char c = text[i];
            if (colon == kNowhere) {
                if (c == ':')
                    colon = i;
                else
                    user = user && user_char(c);
            } else if (c == '@' && i + 1 < text.size() && (is_alnum(text[i + 1]) || text[i + 1] == '[')) {
                at = i;
            }
            ++i;
        }
        if (colon == kNowhere || at == kNowhere || !user || colon == start || at == colon + 1 ||
            text.substr(colon, 3) == "://" ||
            utf8::equals_ignore_ascii_case(text.substr(start, colon - start), "mailto") ||
            taken.inside(start))
            continue;
        add_span(out, colon + 1, at);
    }
}

// ---- Bearer values

// "Bearer <value>", any letter case.
void bearer_spans(std::string_view text, const std::vector<SecretSpan>& taken_before,
                  std::vector<SecretSpan>& out) {
    Taken taken(taken_before);
    BareEnd bare_end(text, &stops_bare);
    for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
        if ((text[i] != 'b' && text[i] != 'B') ||
            !utf8::equals_ignore_ascii_case(text.substr(i, 6), "bearer") || (i > 0 && is_alnum(text[i - 1])))
            continue;
        std::size_t v = i + 6;
        if (v >= text.size() || !is_space(text[v]) || taken.inside(i))
            continue;
        while (v < text.size() && is_space(text[v]))
            ++v;
        // A value that ends in a colon is the next header's name ("Bearer X-Api-Key: ..."): the pairs read
        // it.
        const std::size_t end = bare_end.from(v);
        if (end > v && text[end - 1] != ':')
            add_span(out, v, end);
        i = std::max(i, end - 1);
    }
}

// ---- secret options

// Whether a long option's name ends in the word "user" ("user", "proxy-user", "http_user").
bool names_user(std::string_view name) {
    const std::string lower = utf8::to_ascii_lower(name);
    return lower == "user" || lower.ends_with("-user") || lower.ends_with("_user");
}

void option_spans(std::string_view text, std::vector<SecretSpan>& out) {
    const auto separates = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == '[' || c == ']' || is_quote(c) ||
               c == '\\';
    };
    const auto ends_command = [](char c) { return c == '\n' || c == ';' || c == '|' || c == '&'; };
    // The password of "user:password" in [begin, end); a URL there is read with the others, and numbers on
    // both sides are a user and a group ("docker run -u 1000:1000").
    const auto user_password = [&](std::size_t begin, std::size_t end) {
        const std::string_view value = text.substr(begin, end - begin);
        const std::size_t colon = value.find(':');
        const auto digits = [](std::string_view v) {
            return !v.empty() && std::all_of(v.begin(), v.end(), is_digit);
        };
        if (colon != std::string_view::npos && value.find("://") == std::string_view::npos &&
            !(digits(value.substr(0, colon)) && digits(value.substr(colon + 1))))
            add_span(out, begin + colon + 1, end);
    };
    // The verbs that sign in or hand a credential over, after which "-p" is the password of the user that
    // "-u" names ("az login -u bob -p …", "twine upload -u __token__ -p …").
    static constexpr std::array<std::string_view, 7> kLoginVerbs = {"login",   "logon",  "log-in", "signin",
                                                                    "sign-in", "upload", "publish"};
    // A redirection operator is no option's value: "--with-token <<< X" reads the token from a here-string.
    const auto redirects = [](std::string_view word) {
        const std::size_t op = word.find_first_not_of("0123456789&");
        return op != std::string_view::npos && (word[op] == '<' || word[op] == '>');
    };
    QuoteCloser quotes(text);
    const SecretOption* option = nullptr;      // the secret option of the program on the command so far
    bool armed = false;                        // ... past its subcommand, if it needs one
    std::optional<std::string_view> value_of;  // the option whose value the next word is
    bool user_value = false;                   // the next word is "user:password"
    bool login = false;                        // a login verb stands on the command so far
    bool login_user = false;                   // ... and "-u" after it
    std::size_t i = 0;
    while (i < text.size()) {
        if (ends_command(text[i])) {
            option = nullptr;
            value_of.reset();
            user_value = false;
            login = false;
            login_user = false;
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
        const std::string_view word = text.substr(start, i - start);
        if ((value_of || user_value) && !word.starts_with("-") && !redirects(word)) {
            // A quoted value runs to its closing quote, blanks and all.
            std::size_t end = i;
            if (start > 0 && is_quote(text[start - 1])) {
                const bool escaped = start > 1 && text[start - 2] == '\\' && text[start - 1] == '"';
                end = escaped ? quotes.close(start - 2, "\\\"")
                              : quotes.close(start - 1, text.substr(start - 1, 1));
                i = std::max(i, end);
            }
            if (user_value)
                user_password(start, end);
            else if (!keeps_secret_value(*value_of, text.substr(start, end - start)))
                add_span(out, start, end);
            value_of.reset();
            user_value = false;
            continue;
        }
        value_of.reset();
        user_value = false;
        // A quote right after the option opens its value, unless the option is itself quoted (a JSON
        // array's string: "-k","x").
        const bool quote_follows = i < text.size() &&
                                   (is_quote(text[i]) || text.compare(i, 2, "\\\"") == 0) &&
                                   !(start > 0 && is_quote(text[start - 1]));
        if (option != nullptr && !armed && word == option->subcommand) {
            armed = true;
            continue;
        }
        const SecretOption* live = armed ? option : nullptr;
        if (live != nullptr && word == live->option && quote_follows) {
            // The value written onto the option in quotes ("-p'pw'", "-p\"pw\""), the shell's way of
            // quoting it.
            const std::string_view quote = text.substr(i, text[i] == '\\' ? 2 : 1);
            const std::size_t close = quotes.close(i, quote);
            add_span(out, i + quote.size(), close);
            i = std::max(i, close);
            option = nullptr;
        } else if (word.starts_with("--")) {
            const std::string_view name = word.substr(2);
            const std::size_t eq = name.find('=');
            if (eq == std::string_view::npos && is_secret_key(name))
                value_of = name;
            else if (eq == std::string_view::npos && names_user(name))
                user_value = true;
            else if (eq != std::string_view::npos && names_user(name.substr(0, eq)))
                user_password(start + 3 + eq, i);
        } else if (live != nullptr && !live->attached_only &&
                   (word == live->option || (live->option.size() == 2 && word.size() > 2 && word[0] == '-' &&
                                             word.back() == live->option[1] &&
                                             std::all_of(word.begin() + 1, word.end(), is_alpha)))) {
            // The option alone, or last in a group of short options ("curl -sU bob:pw").
            if (live->user_password)
                user_value = true;
            else
                value_of = "password";
            option = nullptr;  // given once: "sshpass -p x ssh -p 22 host" keeps the port
        } else if (live != nullptr && word.size() > live->option.size() && word.starts_with(live->option)) {
            // The value written onto the option ("-kpassword").
            if (live->user_password)
                user_password(start + live->option.size(), i);
            else
                add_span(out, start + live->option.size(), i);
            option = nullptr;
        } else if (word == "-p" && login_user) {
            value_of = "password";
        } else if (word == "-u" || (word.size() > 2 && word[1] != '-' && word.back() == 'u' &&
                                    std::all_of(word.begin() + 1, word.end(), is_alpha))) {
            user_value = true;  // "-u" alone or last in a group of short options ("curl -su bob:pw")
            login_user = login_user || login;
        } else if (word.starts_with("-u") && word.find(':') != std::string_view::npos) {
            user_password(start + 2, i);  // "-ubob:pw"
        } else {
            login = login || listed(word, kLoginVerbs);
            const std::size_t slash = word.rfind('/');
            const std::string_view program = slash == std::string_view::npos ? word : word.substr(slash + 1);
            for (const auto& o : kSecretOptions)
                if (o.program == program) {
                    option = &o;
                    armed = o.subcommand.empty();
                }
        }
    }
}

// ---- here-strings

// The word a here-string hands a command as its input ("gh auth login --with-token <<< X", "<<<'X'",
// "<<< \"$TOKEN\""): what is fed to a program that way is most often a credential it reads.
void here_string_spans(std::string_view text, const std::vector<SecretSpan>& taken_before,
                       std::vector<SecretSpan>& out) {
    Taken taken(taken_before);
    QuoteCloser quotes(text);
    BareEnd bare_end(text, &stops_bare);
    for (std::size_t at = text.find("<<<"); at != std::string_view::npos; at = text.find("<<<", at)) {
        std::size_t v = at + 3;
        while (v < text.size() && is_space(text[v]))
            ++v;
        at = v;
        if (v >= text.size() || taken.inside(v))
            continue;
        if (text.compare(v, 2, "$'") == 0)
            ++v;
        if (text.compare(v, 2, "\\\"") == 0 || is_quote(text[v])) {
            const std::string_view quote = text.substr(v, text[v] == '\\' ? 2 : 1);
            const std::size_t close = quotes.close(v, quote);
            add_span(out, v + quote.size(), close);
            at = std::max(at, close);
        } else {
            const std::size_t end = bare_end.from(v);
            add_span(out, v, end);
            at = std::max(at, end);
        }
    }
}

// ---- keys and their values

bool is_auth_scheme(std::string_view word) {
    return std::any_of(kAuthSchemes.begin(), kAuthSchemes.end(),
                       [&](std::string_view scheme) { return utf8::equals_ignore_ascii_case(word, scheme); });
}

bool stops_line(std::string_view text, std::size_t i) {
    return text[i] == '\r' || text[i] == '\n' || text[i] == '"';
}
bool stops_element(std::string_view text, std::size_t i) {
    return text[i] == '<';
}

// Reads the value after a secret key and records its span. What it has read it keeps, so that the value of
// a key found inside a masked value is not read again: a bare value that starts inside the mask ends where
// the mask does (every mask ends where a bare value would, or at the close of a wide quote, past which
// nothing belongs to the quoted value), and quotes opened inside it close where QuoteCloser says.
class ValueReader {
  public:
    ValueReader(std::string_view text, std::vector<SecretSpan>& out)
        : text_(text), out_(out), quotes_(text), bare_end_(text, &stops_bare), line_end_(text, &stops_line) {}

    // How the key before a value was written.
    struct Key {
        std::string_view name;
        bool header = false;                // "Name: value"
        bool quoted = false;                // a JSON member's, whose value may stand on the next line
        std::optional<std::size_t> indent;  // its column, where it begins a YAML line
    };

    // The value after `key` from `pos` (just after the separator). Answers where the key scan goes on:
    // inside a bare or quoted value (a key standing where the value should, "token: X-Api-Key: …", is still
    // read as one), past a structure or a block.
    std::size_t read(std::size_t pos, const Key& key_read) {
        const std::string_view key = key_read.name;
        const std::optional<std::size_t> indent = key_read.indent;
        const bool header = key_read.header;
        if (key_read.quoted)
            pos = skip_separators(text_, pos, text_.size());
        while (pos < text_.size() && is_space(text_[pos]))
            ++pos;
        if (pos >= text_.size())
            return pos;
        for (std::string_view triple : {kTripleDouble, kTripleSingle})
            if (text_.compare(pos, triple.size(), triple) == 0) {
                // A multi-line string, all its lines up to its closing quotes.
                const std::size_t close = quotes_.close(pos, triple);
                mask(pos + triple.size(), close);
                return std::min(close + triple.size(), text_.size());
            }
        if (text_.compare(pos, 2, "\\\"") == 0 || is_quote(text_[pos])) {
            const bool escaped = text_[pos] == '\\';
            const std::string_view quote = text_.substr(pos, escaped ? 2 : 1);
            const std::size_t close = quotes_.close(pos, quote);
            if (!escaped || close < text_.size())
                mask(pos + quote.size(), close);
            return pos;
        }
        for (const auto& wide : kWideQuotes)
            if (text_.substr(pos).starts_with(wide.open)) {
                mask(pos + wide.open.size(), quotes_.close(pos, wide.open));
                return pos + wide.open.size();
            }
        if (text_[pos] == '{' || text_[pos] == '[') {
            const auto end = structure_end(text_, pos);
            const std::size_t close = end ? *end - 1 : text_.size();
            if (!keeps_secret_value(key, text_.substr(pos, close - pos + (end ? 1 : 0))))
                mask(pos + 1, close);
            return end ? *end : close;
        }
        if (indent && (text_[pos] == '|' || text_[pos] == '>'))
            if (const auto block_end = block_scalar(pos, *indent))
                return *block_end;
        // A value that begins on the line after its key ("password:" and then "  X").
        if (indent && !key_read.quoted)
            if (const auto lines_end = deeper_lines(pos, *indent))
                return *lines_end;
        std::size_t lead = pos;
        std::size_t word = pos;
        while (word < text_.size() && is_alpha(text_[word]))
            ++word;
        if (word > pos && word < text_.size() && is_space(text_[word]) &&
            (ends_with_ignoring_case(key, "authorization") ||
             is_auth_scheme(text_.substr(pos, word - pos)))) {
            // "Basic dXNlcjpwYXNz": the scheme word says how the credentials that follow are used.
            pos = word;
            while (pos < text_.size() && is_space(text_[pos]))
                ++pos;
        }
        std::size_t end;
        if (header && ends_with_ignoring_case(key, "cookie")) {
            end = line_end_.from(pos);
        } else if (pos < covered_end_) {
            return pos;  // inside the last mask, which this value cannot run past
        } else {
            end = bare_end_.from(pos);
        }
        if (!keeps_secret_value(key, text_.substr(pos, end - pos)))
            mask(pos, end, lead);
        return pos;
    }

    // The text of the value at `pos` (blanks before it passed over), inside its quotes or up to where a bare
    // value ends, masking nothing; with where it ends.
    std::pair<std::string_view, std::size_t> peek(std::size_t pos) {
        while (pos < text_.size() && is_space(text_[pos]))
            ++pos;
        if (pos >= text_.size())
            return {{}, pos};
        if (text_.compare(pos, 2, "\\\"") == 0 || is_quote(text_[pos])) {
            const std::string_view quote = text_.substr(pos, text_[pos] == '\\' ? 2 : 1);
            const std::size_t close = quotes_.close(pos, quote);
            return {text_.substr(pos + quote.size(), close - pos - quote.size()), close};
        }
        const std::size_t end = bare_end_.from(pos);
        return {text_.substr(pos, end - pos), end};
    }

  private:
    void mask(std::size_t begin, std::size_t end, std::size_t lead = kNowhere) {
        add_span(out_, begin, end, lead);
        covered_end_ = std::max(covered_end_, end);
    }

    // A YAML block scalar ("|", ">", with chomping and indentation marks) at `pos` under a key at column
    // `indent`: its lines (deeper_lines) are masked whole. Answers where the block ends; nothing when no
    // block begins there.
    std::optional<std::size_t> block_scalar(std::size_t pos, std::size_t indent) {
        std::size_t j = pos + 1;
        while (j < text_.size() && (text_[j] == '+' || text_[j] == '-' || is_digit(text_[j])))
            ++j;
        return deeper_lines(j, indent);
    }

    // From `j`, past blanks and a comment to the end of the line: the lines that follow, those indented
    // deeper than a key at column `indent` and the blank ones among them, are masked whole. Nothing when more
    // stands on the line. Inside a JSON string (its line breaks escaped) the string's closing quote ends the
    // lines too.
    std::optional<std::size_t> deeper_lines(std::size_t j, std::size_t indent) {
        while (j < text_.size() && is_space(text_[j]))
            ++j;
        if (j < text_.size() && text_[j] == '#')
            while (j < text_.size() && line_break_at(text_, j) == 0)
                ++j;
        if (j >= text_.size())
            return j;  // the text ends before the lines do (a log copied line by line)
        if (line_break_at(text_, j) == 0)
            return std::nullopt;
        const bool in_string = text_[j] == '\\';
        const auto line_end = [&](std::size_t e) {
            while (e < text_.size() && line_break_at(text_, e) == 0 &&
                   !(in_string && text_[e] == '"' && text_[e - 1] != '\\'))
                ++e;
            return e;
        };
        std::size_t line = j + line_break_at(text_, j);
        std::size_t first = kNowhere;
        std::size_t last = line;
        while (line < text_.size()) {
            std::size_t k = line;
            while (k < text_.size() && text_[k] == ' ')
                ++k;
            if (k < text_.size() && line_break_at(text_, k) > 0) {
                line = k + line_break_at(text_, k);  // a blank line inside the block
                continue;
            }
            if (k >= text_.size() || k - line <= indent || (in_string && text_[k] == '"'))
                break;
            const std::size_t e = line_end(k);
            if (first == kNowhere)
                first = k;
            last = e;
            if (e >= text_.size() || line_break_at(text_, e) == 0)
                break;  // the string ends
            line = e + line_break_at(text_, e);
        }
        if (first != kNowhere)
            mask(first, last);
        return last;
    }

    std::string_view text_;
    std::vector<SecretSpan>& out_;
    QuoteCloser quotes_;
    BareEnd bare_end_;
    NextStop<decltype(&stops_line)> line_end_;
    std::size_t covered_end_ = 0;
};

// The separator after a key at `pos` (blanks before it skipped): '=', ':', '：' or '＝'; its position and
// length, nothing when none stands there.
struct Separator {
    std::size_t at = 0;
    std::size_t length = 0;
    char kind = '\0';  // ':' for the ASCII colon, '=' for the others
};
std::optional<Separator> separator_at(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    if (pos >= text.size())
        return std::nullopt;
    if (text[pos] == '=' || text[pos] == ':')
        return Separator{pos, 1, text[pos]};
    for (std::string_view wide : {kWideColon, kWideEquals})
        if (text.substr(pos).starts_with(wide))
            return Separator{pos, wide.size(), '='};
    return std::nullopt;
}

// Whether a .netrc entry's login comes right before `pos`: "login u password p", also with the account
// between ("login u account a password p").
bool after_login(std::string_view text, std::size_t pos) {
    // The word that ends before `at` (blanks before `at` skipped), and where it begins.
    const auto word_before = [&](std::size_t& at) {
        while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
            --at;
        const std::size_t end = at;
        while (at > 0 && static_cast<unsigned char>(text[at - 1]) > ' ')
            --at;
        return text.substr(at, end - at);
    };
    std::size_t at = pos;
    for (int pairs = 0; pairs < 2; ++pairs) {
        const std::string_view value = word_before(at);
        const std::string_view keyword = word_before(at);
        if (value.empty() || keyword.empty() || value.find_first_of(":,;") != std::string_view::npos)
            return false;
        if (keyword == "login")
            return true;
        if (keyword != "account")
            return false;
    }
    return false;
}

// A secret's name written as a word of its own and its value after a blank, as settings are given on
// command lines and in .netrc ("aws configure set aws_secret_access_key X", "login u password X"): where
// the value begins, when the name is made of several words or follows a login on its line, and the value is
// no option and no count. Prose that names a secret by one word ("the token expired") stays.
std::optional<std::size_t> value_after_blank(std::string_view text, std::size_t key_start,
                                             std::size_t key_end, std::string_view key) {
    std::size_t v = key_end;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t'))
        ++v;
    if (v == key_end || v >= text.size() || text[v] == '-' || static_cast<unsigned char>(text[v]) <= ' ' ||
        ends_bare_value(text, v) || (key_start > 0 && text[key_start - 1] == '-'))
        return std::nullopt;
    const KeyName name = read_key_name(key);
    if (name.named != Named::One || !(name.several_words || after_login(text, key_start)))
        return std::nullopt;
    return v;
}

bool stops_brace(std::string_view text, std::size_t i) {
    return text[i] == '{' || text[i] == '}';
}
bool stops_line_break(std::string_view text, std::size_t i) {
    return line_break_at(text, i) > 0;
}

// The entries of a list of names and values ("- name: DB_PASSWORD" and then "  value: …" in YAML, {"name":
// "API_TOKEN", "value": "…"} in JSON, Name=DB_PASSWORD,Value=… on a command line): an entry named by a
// secret's name holds the secret in its value. A value belongs to the entry named last when no bracket
// stands between them and it stands on the name's line or at the name's column; a new item of a YAML list,
// or a name that names no secret, ends the entry.
class NamedEntries {
  public:
    explicit NamedEntries(std::string_view text)
        : brace_(text, &stops_brace), line_(text, &stops_line_break) {}

    // Keys that name an entry, and keys that hold its value (letter case, "_" and "-" aside).
    static bool names(std::string_view key) {
        static constexpr std::array<std::string_view, 5> kNaming = {"name", "key", "parameterkey",
                                                                    "parametername", "variable"};
        return std::any_of(kNaming.begin(), kNaming.end(), [&](std::string_view w) { return is(key, w); });
    }
    static bool holds(std::string_view key) { return is(key, "value") || is(key, "parametervalue"); }
    // Whether an entry's name names a secret: a name is no longer than a key.
    static bool secret_name(std::string_view name) {
        return name.size() <= kMaxQuotedKeyBytes && is_secret_key(name);
    }

    // An entry named, its name ending at `end`, its key at `column` of a YAML line.
    void named(std::size_t end, std::optional<std::size_t> column, bool secret) {
        end_ = secret ? end : kNowhere;
        column_ = column.value_or(kNowhere);
    }
    void new_item() { end_ = kNowhere; }

    // Whether the value key at `at` (at `column` of a YAML line) holds the secret of the entry named last;
    // that entry ends with it.
    bool holds_secret(std::size_t at, std::optional<std::size_t> column) {
        if (end_ == kNowhere)
            return false;
        const bool same_object = brace_.from(end_) >= at;
        const bool same_line = line_.from(end_) >= at;
        const bool same_column = column && column_ != kNowhere && *column == column_;
        const bool holds = same_object && (same_line || same_column);
        if (holds)
            end_ = kNowhere;
        return holds;
    }

  private:
    // Whether `key` is `word` (lower case) but for letter case and the "_" and "-" between its words.
    static bool is(std::string_view key, std::string_view word) {
        if (key.size() < word.size() || key.size() > 2 * word.size())
            return false;
        std::size_t w = 0;
        for (char c : key) {
            if (c == '_' || c == '-')
                continue;
            if (w == word.size() || utf8::ascii_lower(c) != word[w])
                return false;
            ++w;
        }
        return w == word.size();
    }
    // Where the name of the entry named last ends (kNowhere: none is open), and its key's column.
    std::size_t end_ = kNowhere;
    std::size_t column_ = kNowhere;
    NextStop<decltype(&stops_brace)> brace_;
    NextStop<decltype(&stops_line_break)> line_;
};

// JSON members, key=value pairs, XML elements and "name: value" lines whose key names a secret.
void pair_spans(std::string_view text, bool uuid_keys, const std::vector<SecretSpan>& taken_before,
                std::vector<SecretSpan>& out) {
    ValueReader values(text, out);
    NamedEntries entries(text);
    NextStop element_end(text, &stops_element);
    Taken taken(taken_before);
    std::size_t i = 0;
    while (i < text.size()) {
        if (taken.inside(i)) {
            ++i;
            continue;
        }
        std::string quoted_key;  // a quoted key as read, escapes decoded
        std::string_view key;
        std::size_t key_end = i;  // where the key's text (and its closing quote) ends
        std::size_t resume = 0;   // for a quoted key, where the scan goes on when it names no secret
        bool quoted = false;
        std::string_view quote;
        if (text.compare(i, 2, "\\\"") == 0)
            quote = "\\\"";
        else if (is_quote(text[i]))
            quote = text.substr(i, 1);
        if (!quote.empty()) {
            auto read = read_quoted_key(text, i + quote.size(), quote);
            if (!read) {
                i += quote.size();  // what follows may be a bare key ("'X-Api-Key: ...'")
                continue;
            }
            quoted_key = std::move(read->key);
            key = quoted_key;
            key_end = read->end + quote.size();
            resume = read->end;  // a closing quote may open the next key
            quoted = true;
        } else if (text[i] == '<' && key_unit_at(text, i + 1) > 0) {
            // "<password>…</password>": the element's text up to the next tag.
            std::size_t j = i + 1;
            while (const std::size_t n = key_unit_at(text, j))
                j += n;
            if (j < text.size() && text[j] == '>' && is_secret_key(text.substr(i + 1, j - i - 1))) {
                std::size_t begin = j + 1;
                std::size_t end = element_end.from(begin);
                const std::size_t next = end;
                while (begin < end && is_space(text[begin]))
                    ++begin;
                while (end > begin && is_space(text[end - 1]))
                    --end;
                add_span(out, begin, end);
                i = next;
            } else {
                ++i;
            }
            continue;
        } else if (key_unit_at(text, i) > 0 && !key_unit_before(text, i)) {
            while (const std::size_t n = key_unit_at(text, key_end))
                key_end += n;
            key = text.substr(i, key_end - i);
        } else {
            i += char_length(text, i);
            continue;
        }
        const auto sep = separator_at(text, key_end);
        if (!sep && !quoted) {
            if (const auto value = value_after_blank(text, i, key_end, key)) {
                i = std::max(key_end, values.read(*value, {key, false, false, std::nullopt}));
                continue;
            }
        }
        if (!sep) {
            i = quoted ? resume : key_end;
            continue;
        }
        const std::size_t value = sep->at + sep->length;
        const KeyName name = read_key_name(key);
        const bool in_query = !quoted && i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        bool secret = name.named != Named::None || (in_query && is_query_secret_key(key)) ||
                      (uuid_keys && utf8::equals_ignore_ascii_case(key, "uuid"));
        const bool header = sep->kind == ':' && !quoted;
        // Where YAML stands: a key, quoted or not, that begins a line, or a string whose text is YAML
        // ("{\"y\": \"token: |\n  …\"}").
        std::optional<std::size_t> yaml_line = sep->kind == ':' ? line_start_before(text, i) : std::nullopt;
        const std::optional<std::size_t> line = header ? yaml_line : std::nullopt;
        if (!yaml_line && header && i > 0 && text[i - 1] == '"')
            yaml_line = i;
        const std::optional<std::size_t> column =
            yaml_line && *yaml_line <= i ? std::optional(i - *yaml_line) : std::nullopt;
        if (column && text.substr(*yaml_line, *column).find('-') != std::string_view::npos)
            entries.new_item();
        if (NamedEntries::names(key)) {
            const auto [entry_name, end] = values.peek(value);
            entries.named(end, column, NamedEntries::secret_name(entry_name));
        } else if (!secret && NamedEntries::holds(key)) {
            secret = entries.holds_secret(i, column);
        }
        if (secret && header && value < text.size() && is_space(text[value])) {
            // "name: value" in prose ("failed to read key: no such file") is no pair: a YAML key, a header's
            // name, or a key that can only name a secret is.
            const bool header_name = key.find('-') != std::string_view::npos ||
                                     ends_with_ignoring_case(key, "authorization") ||
                                     ends_with_ignoring_case(key, "cookie");
            if (!line && !header_name && name.lone_short_word) {
                i = key_end;
                continue;
            }
        }
        if (!secret) {
            i = quoted ? resume : key_end;
            continue;
        }
        const std::optional<std::size_t> indent = yaml_line ? std::optional(i - *yaml_line) : std::nullopt;
        i = std::max(key_end, values.read(value, {key, header, quoted, indent}));
    }
}

// A secret word of kCjkSecretWords at `pos`.
std::optional<std::string_view> cjk_secret_word_at(std::string_view text, std::size_t pos) {
    if (pos + 1 >= text.size())
        return std::nullopt;
    for (std::string_view word : kCjkSecretWords)
        if (text[pos] == word[0] && text[pos + 1] == word[1] && text.substr(pos, word.size()) == word)
            return word;
    return std::nullopt;
}

// The value after a secret word of another script where no key of the pairs' reading ends: after a
// particle or a blank when the value is written in ASCII ("我的密码是X", "パスワードは X", "密码 X"), or in
// quotes ("密码“X”").
void phrase_spans(std::string_view text, const std::vector<SecretSpan>& taken_before,
                  std::vector<SecretSpan>& out) {
    ValueReader values(text, out);
    Taken taken(taken_before);
    for (std::size_t i = 0; i < text.size();) {
        const auto word =
            static_cast<unsigned char>(text[i]) >= 0xC0 ? cjk_secret_word_at(text, i) : std::nullopt;
        if (!word) {
            ++i;
            continue;
        }
        const std::size_t after = i + word->size();
        const bool inside = taken.inside(i);
        i = after;  // a word inside the value that follows is read again, its value not
        if (inside)
            continue;
        std::size_t j = after;
        bool particle = false;
        for (std::string_view p : kParticles)
            if (text.substr(j, p.size()) == p) {
                j += p.size();
                particle = true;
                break;
            }
        const std::size_t blanks_from = j;
        while (j < text.size() && (is_space(text[j]) || text.substr(j, 3) == "　"))
            j += is_space(text[j]) ? 1 : 3;
        const bool blank = j > blanks_from;
        if (const auto sep = separator_at(text, j); sep && (particle || blank)) {
            values.read(sep->at + sep->length, {*word, false, false, std::nullopt});
            continue;
        }
        if (j >= text.size())
            continue;
        // An ASCII quote right after the word closes a quoted key ("{\"密码\": …}"), which the pairs read.
        const bool quoted = ((particle || blank) && is_quote(text[j])) ||
                            std::any_of(kWideQuotes.begin(), kWideQuotes.end(), [&](const WideQuote& q) {
                                return text.substr(j).starts_with(q.open);
                            });
        const bool ascii_value = (particle || blank) && static_cast<unsigned char>(text[j]) < 0x80 &&
                                 !ends_bare_value(text, j) && text[j] > ' ';
        if (quoted || ascii_value)
            values.read(j, {*word, false, false, std::nullopt});
    }
}

// One span per stretch of `text` that `found` (sorted by beginnings) covers, spans that touch made one, none
// that reads "***" already.
std::vector<SecretSpan> settle(std::string_view text, const std::vector<SecretSpan>& found) {
    std::vector<SecretSpan> spans;
    for (const SecretSpan& s : found) {
        if (!spans.empty() && s.begin <= spans.back().end) {
            spans.back().end = std::max(spans.back().end, s.end);
            spans.back().lead = std::min(spans.back().lead, s.lead);
        } else if (s.end > s.begin) {
            spans.push_back(s);
        }
    }
    std::erase_if(spans, [&](const SecretSpan& s) { return text.substr(s.begin, s.end - s.begin) == kMask; });
    return spans;
}

// Sorts `more` and merges it into `found`, both by their beginnings.
void merge_into(std::vector<SecretSpan>& found, std::vector<SecretSpan>& more) {
    const auto by_begin = [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; };
    std::sort(more.begin(), more.end(), by_begin);
    const auto middle = static_cast<std::ptrdiff_t>(found.size());
    found.insert(found.end(), more.begin(), more.end());
    std::inplace_merge(found.begin(), found.begin() + middle, found.end(), by_begin);
    more.clear();
}

}  // namespace

bool is_secret_key(std::string_view key) {
    return read_key_name(key).named != Named::None;
}

bool is_query_secret_key(std::string_view key) {
    return is_secret_key(key) || listed(std::string_view(utf8::to_ascii_lower(key)), kQuerySecretKeys);
}

bool keeps_secret_value(std::string_view key, std::string_view value) {
    if (read_key_name(key).named != Named::Several)
        return false;
    if (value.starts_with('{') || value.starts_with('['))
        return only_figures(value);
    return is_figure(value);
}

bool wide_stop_at(std::string_view text, std::size_t pos) {
    return static_cast<unsigned char>(text[pos]) >= 0x80 &&
           std::any_of(kWideStops.begin(), kWideStops.end(),
                       [&](std::string_view stop) { return text.substr(pos).starts_with(stop); });
}

std::optional<QuotedKey> read_quoted_key(std::string_view text, std::size_t pos, std::string_view quote) {
    QuotedKey out;
    std::size_t i = pos;
    while (i < text.size() && out.key.size() <= kMaxQuotedKeyBytes) {
        if (text.substr(i).starts_with(quote)) {
            if (out.key.empty() || out.key.back() == ' ')
                return std::nullopt;
            out.end = i;
            return out;
        }
        const char c = text[i];
        if (is_key_char(c) || (c == ' ' && !out.key.empty())) {
            out.key.push_back(c);
            ++i;
        } else if (c == '\\') {
            std::string decoded;
            const std::size_t n = unicode_escape(text, i, decoded);
            if (n == 0)
                return std::nullopt;
            out.key += decoded;
            i += n;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            const auto d = utf8::decode_at(text, i);
            if (!d.valid || !utf8::is_unicode_alphanumeric(d.scalar))
                return std::nullopt;
            out.key.append(text.substr(i, d.length));
            i += d.length;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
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

std::vector<SecretSpan> find_secret_spans(std::string_view source, bool uuid_keys) {
    const std::optional<DecodedText> decoded = decode_for_reading(source);
    const std::string_view text = decoded ? std::string_view(decoded->text) : source;
    // Each reading skips what the ones before it found: a share link's credentials hold no key, a key
    // inside a private key's text is none.
    std::vector<SecretSpan> found;
    std::vector<SecretSpan> more;
    private_key_spans(text, more);
    merge_into(found, more);
    url_credential_spans(text, more);
    merge_into(found, more);
    bearer_spans(text, found, more);
    merge_into(found, more);
    option_spans(text, more);
    merge_into(found, more);
    here_string_spans(text, found, more);
    merge_into(found, more);
    user_info_spans(text, found, more);
    merge_into(found, more);
    pair_spans(text, uuid_keys, found, more);
    merge_into(found, more);
    phrase_spans(text, found, more);
    merge_into(found, more);

    if (decoded)
        for (SecretSpan& s : found) {
            s.begin = decoded->origin[s.begin];
            s.end = decoded->origin[s.end];
            s.lead = decoded->origin[s.lead];
        }
    return settle(source, found);
}

void mask_spans(std::string& text, const std::vector<SecretSpan>& spans, bool from_lead) {
    TextEdits edits;
    std::size_t last_end = 0;
    for (const SecretSpan& s : spans) {
        edits.replace(from_lead ? std::max(s.lead, last_end) : s.begin, s.end, kMask);
        last_end = s.end;
    }
    edits.apply(text);
}

std::size_t mask_secret_options(std::string& text) {
    std::vector<SecretSpan> found;
    std::vector<SecretSpan> more;
    option_spans(text, more);
    merge_into(found, more);
    const std::vector<SecretSpan> spans = settle(text, found);
    mask_spans(text, spans, false);
    return spans.size();
}

std::size_t mask_private_keys(std::string& text) {
    std::vector<SecretSpan> found;
    private_key_spans(text, found);
    const std::vector<SecretSpan> spans = settle(text, found);
    mask_spans(text, spans, false);
    return spans.size();
}

void TextEdits::replace(std::size_t begin, std::size_t end, std::string_view with) {
    edits_.push_back({begin, end, with});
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

}  // namespace tolm::logging
