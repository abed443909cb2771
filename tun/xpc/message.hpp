// The messages the application and the helper exchange in place of XPC dictionaries: a map from text keys
// to a bool, a signed 64-bit integer, a text or bytes, written as one CBOR map (definite lengths only) and
// framed on the socket by a 4-byte big-endian length. A frame holds at most 1 MiB. Pure functions over
// values and bytes, and the dictionary helpers both sides read and write them with.
//
// A connection begins with the helper's greeting, sent once it has judged the process on the other end: a
// random value of that connection's own ("nonce", data), which every request on it must carry. Bytes a
// process wrote before it was judged (before it turned into the application's program) cannot carry it, so
// only what the judged program sent is served.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tolm::tun::xpc {

using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<bool, std::int64_t, std::string, Bytes>;
using Dictionary = std::map<std::string, Value, std::less<>>;

inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// The CBOR map of a dictionary.
Bytes encode(const Dictionary& dict);
// A dictionary from a CBOR map; the error says what is wrong (another type, an indefinite length, a repeated
// key, bytes left over or missing).
base::Result<Dictionary, std::string> decode(std::span<const std::uint8_t> bytes);

// The frame of a dictionary: its length (4 bytes, big-endian), then its CBOR; an empty optional when the
// encoding exceeds kMaxMessageBytes.
std::optional<Bytes> frame(const Dictionary& dict);

// A text as the dictionary helpers take keys and texts: a text holding a NUL byte becomes the empty text.
std::string cstring(std::string_view text);

// Readers; each answers nothing (or 0) when the key is missing or holds another type.
// A text, converted from UTF-8 with invalid sequences replaced.
std::optional<std::string> get_string(const Dictionary& dict, std::string_view key);
// The integer under "pid".
std::int64_t get_i64(const Dictionary& dict);
std::optional<bool> get_bool(const Dictionary& dict, std::string_view key);
std::optional<Bytes> dict_get_data(const Dictionary& dict, std::string_view key);

void dict_set_bool(Dictionary& dict, std::string_view key, bool value);
void dict_set_int64(Dictionary& dict, std::string_view key, std::int64_t value);
void dict_set_string(Dictionary& dict, std::string_view key, std::string_view value);
void dict_set_data(Dictionary& dict, std::string_view key, Bytes value);

inline constexpr std::string_view kNonceKey = "nonce";
inline constexpr std::size_t kNonceBytes = 32;
// The greeting that hands a connection its nonce.
Dictionary greeting(const Bytes& nonce);
// The nonce a greeting carries; nothing when it is no greeting.
std::optional<Bytes> greeting_nonce(const Dictionary& greeting);
// Whether a request carries the connection's nonce (compared in constant time).
bool carries_nonce(const Dictionary& request, const Bytes& nonce);

// A description of a dictionary for logs: its keys and value kinds, never its contents.
std::string describe(const Dictionary& dict);

}  // namespace tolm::tun::xpc
