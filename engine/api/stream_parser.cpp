#include "engine/api/stream_parser.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace ostrel::api {

namespace utf8 = tolm::base::utf8;

std::vector<std::string> SseByteDecoder::push(std::string_view chunk) {
    std::vector<std::string_view> views;
    push(chunk, views);
    return {views.begin(), views.end()};
}

void SseByteDecoder::push_view(std::string_view chunk, std::vector<std::string_view>& lines) {
    if (too_long_)
        return;
    // The store never holds a line feed between calls, so only the new chunk needs searching.
    const auto first = first_line_feed(chunk);
    if (first == std::string_view::npos) {
        hold(chunk);
        return;
    }
    if (first + 1 == chunk.size())
        return end_held_line(chunk.substr(0, first), lines);
    chunk_.assign(chunk);
    cut(first, lines);
}

void SseByteDecoder::end_held_line(std::string_view end, std::vector<std::string_view>& lines) {
    // The chunk ends the held line and holds nothing after it, as small reads mostly do: the line is
    // finished in the store itself and given out from there. The next push may write over it, as it may
    // over every view it gave.
    if (end.empty() && held_ == 0) {  // a blank line, one in every two or three: nothing to check
        lines.emplace_back("", 0);
        return;
    }
    if (!hold(end))
        return;
    const std::string_view line(store_.data(), held_);
    held_ = 0;
    if (utf8::is_valid(line)) {
        lines.push_back(line);
    } else {
        head_ = utf8::lossy(line);
        lines.push_back(head_);
    }
}

void SseByteDecoder::push_owned(std::string&& chunk, std::vector<std::string_view>& lines) {
    if (too_long_)
        return;
    const auto first = first_line_feed(chunk);
    if (first == std::string::npos) {
        hold(chunk);
        return;
    }
    if (first + 1 == chunk.size())
        return end_held_line(std::string_view(chunk).substr(0, first), lines);
    chunk_ = std::move(chunk);
    cut(first, lines);
}

bool SseByteDecoder::hold(std::string_view chunk) {
    if (chunk.size() > kMaxLineBytes - held_) {
        overflow();
        return false;
    }
    if (chunk.size() > store_.size() - held_) {
        // Doubling keeps a line that arrives a byte at a time to a few copies.
        store_.resize(std::max({held_ + chunk.size(), 2 * store_.size(), std::size_t{256}}));
        room_ = std::min(store_.size(), kMaxLineBytes);
    }
    if (!chunk.empty())
        std::memcpy(store_.data() + held_, chunk.data(), chunk.size());
    held_ += chunk.size();
    return true;
}

void SseByteDecoder::cut(std::size_t first, std::vector<std::string_view>& lines) {
    std::string_view chunk(chunk_);
    // The line the store holds ends in this chunk; it was unfinished until now, so the cap holds for it too.
    if (held_ != 0 && first > kMaxLineBytes - held_)
        return overflow();
    const auto last = chunk.rfind('\n');
    if (chunk.size() - last - 1 > kMaxLineBytes)
        return overflow();
    std::string_view rest = chunk.substr(0, last + 1);
    if (held_ != 0) {
        // The held bytes start the first line.
        head_.assign(store_.data(), held_);
        head_.append(chunk.substr(0, first));
        if (!utf8::is_valid(head_))
            head_ = utf8::lossy(head_);
        lines.push_back(head_);
        rest.remove_prefix(first + 1);
    }
    held_ = 0;
    hold(chunk.substr(last + 1));

    if (!utf8::is_valid(rest)) {
        repaired_ = utf8::lossy(rest);
        rest = repaired_;
    }
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // The text ends with a line feed, so every piece found here is a whole line.
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
}

void SseByteDecoder::overflow() {
    too_long_ = true;
    held_ = 0;
    room_ = 0;
    store_.clear();
    store_.shrink_to_fit();
}

std::optional<SseFrame> SseLineParser::feed_line(std::string_view line) {
    if (!take_line(line))
        return std::nullopt;
    return SseFrame{data_, has_event_ ? std::optional<std::string>(event_) : std::nullopt};
}

bool SseLineParser::take_line(std::string_view line) {
    if (completed_) {
        data_.clear();
        event_.clear();
        has_event_ = false;
        completed_ = false;
    }
    if (line.empty()) {
        completed_ = !data_.empty() || has_event_;
        return completed_;
    }
    if (line.size() < 5)
        return false;
    if (line.size() >= 6 && line.starts_with("event:")) {
        event_.assign(utf8::trim(line.substr(6)));
        has_event_ = true;
        return false;
    }
    if (line.starts_with("data:")) {
        if (!data_.empty())
            data_.push_back('\n');
        data_.append(utf8::trim(line.substr(5)));
    }
    return false;
}

namespace {

bool hex4(const char*& p, const char* end, char32_t& unit) {
    if (end - p < 4)
        return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p++;
        unit <<= 4;
        if (c >= '0' && c <= '9')
            unit |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            unit |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            unit |= static_cast<char32_t>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

// One escape, `p` just after its backslash: false when malformed (a lone or unpaired surrogate too), else
// its character appended to `out` when given.
bool unescape(const char*& p, const char* end, std::string* out) {
    if (p == end)
        return false;
    char plain = 0;
    switch (*p++) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            char32_t unit = 0;
            if (!hex4(p, end, unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                char32_t low = 0;
                if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                    return false;
                p += 2;
                if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out)
                utf8::append(*out, unit);
            return true;
        }
        default:
            return false;
    }
    if (out)
        out->push_back(plain);
    return true;
}

// Whether any of the eight bytes is below 0x20, a quote, a backslash or not ASCII.
bool special_in_word(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return ((word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
             ((backslash - kOnes) & ~backslash)) &
            kHighs) != 0;
}

// The bytes a JSON string holds as they are: ASCII but for control characters, the quote and the backslash.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The one-pass reader behind read_plain_json. It accepts a subset of what the general reader accepts
// (integers that fit, no fractions or exponents; keys without escapes; bounded sizes) and answers false for
// everything else, so that its true is never a different answer.
class PlainJsonReader {
  public:
    static constexpr std::size_t kMaxLevels = 16;
    static constexpr std::size_t kMaxMembers = 16;

    PlainJsonReader(std::string_view text, std::span<PlainJsonField> fields)
        : p_(text.data()), end_(text.data() + text.size()), fields_(fields) {}

    bool read() {
        skip_ws();
        if (p_ == end_ || *p_ != '{')
            return false;
        if (!object(0, true, 0))
            return false;
        skip_ws();
        return p_ == end_;
    }

  private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    // The field at the first `keys` entries of path_, if one asks for it.
    PlainJsonField* field_at(std::size_t keys) {
        for (auto& field : fields_) {
            if (field.depth != keys)
                continue;
            std::size_t i = 0;
            while (i < keys && field.path[i] == path_[i])
                ++i;
            if (i == keys)
                return &field;
        }
        return nullptr;
    }

    // p_ stands on '{'. `keys`: the object's path in path_, while `addressable` (outside arrays).
    bool object(std::size_t level, bool addressable, std::size_t keys) {
        if (level >= kMaxLevels)
            return false;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string_view seen[kMaxMembers];
        std::size_t count = 0;
        for (;;) {
            if (p_ == end_ || *p_ != '"')
                return false;
            const char* start = ++p_;
            bool escaped = false;
            if (!string(escaped) || escaped)
                return false;
            const std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
            for (std::size_t i = 0; i < count; ++i) {
                if (seen[i] == key)
                    return false;
            }
            if (count == kMaxMembers)
                return false;
            seen[count++] = key;
            skip_ws();
            if (p_ == end_ || *p_ != ':')
                return false;
            ++p_;
            skip_ws();
            const bool inner = addressable && keys < PlainJsonField::kMaxPath;
            PlainJsonField* field = nullptr;
            if (inner) {
                path_[keys] = key;
                field = field_at(keys + 1);
            }
            if (!value(level + 1, inner, keys + 1, field))
                return false;
            if (const int next = after_item('}'); next != 0)
                return next > 0;
        }
    }

    // After a member or an element: 1 when `close` ends the container, 0 after a comma (the next item's
    // white space skipped), -1 for anything else.
    int after_item(char close) {
        skip_ws();
        if (p_ == end_)
            return -1;
        if (*p_ == close) {
            ++p_;
            return 1;
        }
        if (*p_ != ',')
            return -1;
        ++p_;
        skip_ws();
        return 0;
    }

    bool array(std::size_t level) {
        if (level >= kMaxLevels)
            return false;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(level + 1, false, 0, nullptr))
                return false;
            if (const int next = after_item(']'); next != 0)
                return next > 0;
        }
    }

    bool value(std::size_t level, bool addressable, std::size_t keys, PlainJsonField* field) {
        if (p_ == end_)
            return false;
        using Kind = PlainJsonField::Kind;
        switch (*p_) {
            case '{':
                if (field)
                    field->kind = Kind::Object;
                return object(level, addressable, keys);
            case '[':
                if (field)
                    field->kind = Kind::Other;
                return array(level);
            case '"': {
                const char* start = ++p_;
                bool escaped = false;
                if (!string(escaped))
                    return false;
                if (field) {
                    field->kind = Kind::String;
                    field->raw = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
                    field->escaped = escaped;
                }
                return true;
            }
            case 't':
                return literal("true", field);
            case 'f':
                return literal("false", field);
            case 'n':
                return literal("null", field);
            default:
                return integer(field);
        }
    }

    bool literal(std::string_view word, PlainJsonField* field) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        if (field)
            field->kind = PlainJsonField::Kind::Other;
        return true;
    }

    // An integer that fits 64 bits; a fraction, an exponent or a larger magnitude is not plain.
    bool integer(PlainJsonField* field) {
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            return false;
        std::uint64_t magnitude = 0;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (UINT64_MAX - digit) / 10)
                    return false;
                magnitude = magnitude * 10 + digit;
                ++p_;
            }
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
            return false;
        if (field) {
            field->kind = negative ? PlainJsonField::Kind::Other : PlainJsonField::Kind::Unsigned;
            field->number = magnitude;
        }
        return true;
    }

    // One well-formed UTF-8 character at p_, whose first byte is not ASCII: no overlong form, no surrogate,
    // nothing above U+10FFFF (the rules of utf8::decode_at, kept inline for the hot loop).
    bool utf8_char() {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const auto left = static_cast<std::size_t>(end_ - p_);
        const unsigned lead = s[0];
        std::size_t length = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (left < length || s[1] < lo || s[1] > hi)
            return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (s[i] < 0x80 || s[i] > 0xBF)
                return false;
        }
        p_ += length;
        return true;
    }

    // p_ stands after the opening quote and ends after the closing one; `escaped` tells whether the string
    // held an escape.
    bool string(bool& escaped) {
        for (;;) {
            while (end_ - p_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p_, 8);
                if (special_in_word(word))
                    break;
                p_ += 8;
            }
            while (p_ != end_ && kPlainAscii[static_cast<unsigned char>(*p_)])
                ++p_;
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                ++p_;
                if (!unescape(p_, end_, nullptr))
                    return false;
            } else if (c < 0x80) {
                return false;  // a control character
            } else {
                do {
                    if (!utf8_char())
                        return false;
                } while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80);
            }
        }
    }

    const char* p_;
    const char* end_;
    std::span<PlainJsonField> fields_;
    std::array<std::string_view, PlainJsonField::kMaxPath> path_{};
};

}  // namespace

std::string PlainJsonField::text() const {
    if (!escaped)
        return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    const char* p = raw.data();
    const char* end = raw.data() + raw.size();
    while (p != end) {
        const char* run = p;
        while (p != end && *p != '\\')
            ++p;
        out.append(run, p);
        if (p != end) {
            ++p;
            unescape(p, end, &out);  // read_plain_json checked every escape
        }
    }
    return out;
}

bool read_plain_json(std::string_view text, std::span<PlainJsonField> fields) {
    for (auto& field : fields)
        field.kind = PlainJsonField::Kind::Absent;
    return PlainJsonReader(text, fields).read();
}

}  // namespace ostrel::api
