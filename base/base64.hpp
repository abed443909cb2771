// Base64 (RFC 4648) in the standard ("+/") and URL-safe ("-_") alphabets. Decoding is strict: only the
// alphabet's characters (no white space anywhere), "=" only as canonical padding at the end, and the unused
// bits of the last character must be zero, so every byte string has exactly one accepted text per mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::base::base64 {

enum class Alphabet : std::uint8_t { Standard, UrlSafe };

enum class Padding : std::uint8_t {
    Required,   // length a multiple of 4, padded with "=" as needed
    Forbidden,  // no "=" at all
    Optional,   // either of the two above
};

struct Error {
    enum class Kind : std::uint8_t {
        InvalidByte,        // a character outside the alphabet (or "=" where it cannot stand)
        InvalidLength,      // a length no encoding produces
        InvalidLastSymbol,  // the last character has non-zero unused bits
        InvalidPadding,     // padding missing, forbidden or not canonical
    };
    Kind kind = Kind::InvalidByte;
    std::size_t offset = 0;  // byte offset of the offending character (InvalidByte, InvalidLastSymbol)
    std::uint8_t byte = 0;   // the offending character

    // "Invalid symbol 32, offset 4.", "Invalid input length.", "Invalid last symbol 66, offset 2.",
    // "Invalid padding"
    std::string message() const;
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true);
std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                   bool pad = true);
// Encoded length of n bytes.
std::size_t encoded_size(std::size_t n, bool pad = true);

Result<std::string, Error> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                  Padding padding = Padding::Required);
Result<std::vector<std::uint8_t>, Error> decode_bytes(std::string_view text,
                                                      Alphabet alphabet = Alphabet::Standard,
                                                      Padding padding = Padding::Required);

// The lenient reading used for pasted keys and node lists: the first of standard padded, standard
// unpadded, URL-safe padded and URL-safe unpadded that succeeds. Nothing on failure or an empty text.
// The caller trims (or removes white space) first where that is wanted.
std::optional<std::string> decode_any(std::string_view text);
// The same reading for texts that travel inside signed records (a signature, a built-in key): Unicode white
// space at either end is dropped first, and a text that leaves nothing decodes to zero bytes.
std::optional<std::string> decode_any_trimmed(std::string_view text);

// Strict standard decoding with blanks and line breaks ignored at either end (not inside).
Result<std::string, Error> decode_trimmed(std::string_view text);

}  // namespace tolm::base::base64
