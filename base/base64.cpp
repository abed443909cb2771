/*
 * Converts between bytes and base64 text with one encoder and one strict decoder, each driven by
 * the chosen alphabet. The public encode overloads differ only in input type, and decode and
 * decode_bytes only in the container filled. The decoder validates the whole text before it writes
 * a byte, so a failure never yields partial output. The lenient forms add no decoding rules of
 * their own: they trim the text or retry the strict decoder with other settings.
 */
#include "base/base64.hpp"

#include <array>

#include "base/utf8.hpp"

namespace tolm::base::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit value, or to -1 when it is not in the alphabet. "=" is in
// neither alphabet, so it stays -1 and is refused anywhere but at the end.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string encode_raw(const unsigned char* data, std::size_t n, Alphabet alphabet, bool pad) {
    const char* abc = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
    std::string out;
    out.reserve(encoded_size(n, pad));
    std::size_t i = 0;
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "foo" is 0x666F6F,
    // giving 25, 38, 61, 47, or "Zm9v".
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        out.push_back(abc[(v >> 6) & 63]);
        out.push_back(abc[v & 63]);
    }
    std::size_t rest = n - i;
    // Eight bits need two characters, the second filled up with four zero bits: "f" gives 25 and
    // 32, or "Zg".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        if (pad)
            out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        out.push_back(abc[(v >> 6) & 63]);
        if (pad)
            out.push_back('=');
    }
    return out;
}

template <class Out>
Result<Out, Error> decode_into(std::string_view text, Alphabet alphabet, Padding padding) {
    const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    std::size_t data_len = text.size();
    // Only the run of "=" at the end is taken off; one further inside stays in the data and fails
    // the table lookup.
    while (data_len > 0 && text[data_len - 1] == '=')
        --data_len;
    const std::size_t pad = text.size() - data_len;
    // Once this loop passes, no lookup below can give -1. The order of checks also fixes which
    // error wins: bad byte, length, padding, last character.
    for (std::size_t i = 0; i < data_len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (table[c] < 0)
            return err(Error{Error::Kind::InvalidByte, i, c});
    }
    const std::size_t rem = data_len % 4;
    // One leftover character holds 6 bits, too few for a byte.
    if (rem == 1)
        return err(Error{Error::Kind::InvalidLength, 0, 0});
    // Two leftover characters call for "==", three for "=".
    const std::size_t canonical_pad = rem == 0 ? 0 : 4 - rem;
    bool pad_ok = false;
    switch (padding) {
        case Padding::Required:
            pad_ok = pad == canonical_pad;
            break;
        case Padding::Forbidden:
            pad_ok = pad == 0;
            break;
        case Padding::Optional:
            pad_ok = pad == 0 || pad == canonical_pad;
            break;
    }
    // The offset is that of the first "=", or the end of the text when there is none.
    if (!pad_ok)
        return err(Error{Error::Kind::InvalidPadding, data_len, '='});
    if (rem != 0) {
        auto last = static_cast<unsigned char>(text[data_len - 1]);
        // With two leftover characters the last has four unused bits, with three it has two. "Zh"
        // fails because h is 33 and 33 & 0x0F is 1; g is 32 and passes.
        unsigned unused_mask = rem == 2 ? 0x0F : 0x03;
        if (static_cast<unsigned>(table[last]) & unused_mask) {
            return err(Error{Error::Kind::InvalidLastSymbol, data_len - 1, last});
        }
    }
    Out out;
    // The extra 2 covers the one or two bytes of an incomplete last group.
    out.reserve(data_len / 4 * 3 + 2);
    auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    };
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        std::uint32_t v = (at(i) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
        out.push_back(static_cast<typename Out::value_type>(v >> 16));
        out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xFF));
        out.push_back(static_cast<typename Out::value_type>(v & 0xFF));
    }
    if (rem >= 2) {
        // Here i stands at the first leftover character, and the missing low bits count as zero.
        std::uint32_t v = (at(i) << 18) | (at(i + 1) << 12) | (rem == 3 ? at(i + 2) << 6 : 0);
        out.push_back(static_cast<typename Out::value_type>(v >> 16));
        if (rem == 3)
            out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xFF));
    }
    return out;
}

}  // namespace

std::string Error::message() const {
    switch (kind) {
        case Kind::InvalidByte:
            return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidLength:
            return "Invalid input length.";
        case Kind::InvalidLastSymbol:
            return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidPadding:
            return "Invalid padding";
    }
    return "Invalid base64";
}

std::size_t encoded_size(std::size_t n, bool pad) {
    // Four bytes take 8 characters padded, (4 + 2) / 3 * 4, and 6 unpadded: 4 for the full group
    // and 2 for the byte left over.
    return pad ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
    // Read as unsigned, so a byte above 0x7F is not sign-extended when shifted.
    return encode_raw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), alphabet, pad);
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad) {
    return encode_raw(bytes.data(), bytes.size(), alphabet, pad);
}

Result<std::string, Error> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    return decode_into<std::string>(text, alphabet, padding);
}

Result<std::vector<std::uint8_t>, Error> decode_bytes(std::string_view text, Alphabet alphabet,
                                                      Padding padding) {
    return decode_into<std::vector<std::uint8_t>>(text, alphabet, padding);
}

std::optional<std::string> decode_any(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // The order cannot change the bytes: characters common to both alphabets have the same value
    // in each, so any two settings that accept a text agree on the result.
    for (auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
        for (auto padding : {Padding::Required, Padding::Forbidden}) {
            auto r = decode(text, alphabet, padding);
            if (r)
                return std::move(r).value();
        }
    }
    return std::nullopt;
}

std::optional<std::string> decode_any_trimmed(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    // Answered here because decode_any treats an empty text as a failure.
    if (trimmed.empty())
        return std::string();
    return decode_any(trimmed);
}

Result<std::string, Error> decode_trimmed(std::string_view text) {
    // Only these four ASCII characters are trimmed, unlike the Unicode trimming of
    // decode_any_trimmed. A text of nothing but blanks decodes to an empty string.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b]))
        ++b;
    while (e > b && blank(text[e - 1]))
        --e;
    auto r = decode(text.substr(b, e - b), Alphabet::Standard, Padding::Required);
    if (!r) {
        Error error = r.error();
        // The decoder counted from the trimmed text, so the blanks dropped in front are added back
        // to point into the caller's text. InvalidLength carries no position and keeps 0.
        if (error.kind != Error::Kind::InvalidLength)
            error.offset += b;
        return err(error);
    }
    return r;
}

}  // namespace tolm::base::base64
