// The engine's entry to base's JSON kit (base/json.hpp, base/json_record.hpp) for the record readers of the
// data model and of the settings file. Those readers are written as straight-line code that throws
// ReadError at the first fault; this file gives them base's node tree, base's value readers and error texts
// in that form, and turns the fault back into the engine's JsonError at the entry points. Errors never show
// a string or a fraction they found (JsonEcho::NoText): a settings file may hold keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace ostrel::core {

// A reader error: one message in the JSON reader's usual wording, with " at line L column C" appended when
// the fault has a place in a text.
struct JsonError {
    std::string message;
    bool operator==(const JsonError&) const = default;
};

// Objects and arrays nested deeper than this are refused by every reader.
inline constexpr int kMaxJsonDepth = 127;
// What the engine's errors show of a value they found: never a string's content or a fraction.
inline constexpr tolm::base::JsonEcho kEcho = tolm::base::JsonEcho::NoText;

// Members in text order (a repeated key included); signed, unsigned and fractional numbers kept apart.
using Node = tolm::base::JsonNode;

// Parses one whole JSON text (white space around it allowed, nothing else after it). The text must be valid
// UTF-8; repair outside bytes first (base::utf8::lossy with BadUtf8::PerByte, the engine's form).
tolm::base::Result<Node, JsonError> parse_json_doc(std::string_view text);

// The same tree made from a JSON value (members in key order; no positions). Strings and keys that are not
// valid UTF-8 are repaired with U+FFFD per bad byte; nesting deeper than kMaxJsonDepth throws ReadError.
Node node_from_value(const nlohmann::json& value);
// And back: the value a node denotes (a repeated key keeps its last value; objects sorted by key).
inline nlohmann::json node_to_value(const Node& node) {
    return node.to_json();
}

// ---- Reader kit: every reader throws ReadError internally; the entry points turn it into a JsonError ----

// base's error; `message` has no position, to_string() adds it.
struct ReadError : tolm::base::JsonError {};

[[noreturn]] void fail(tolm::base::JsonError error);
// A message of the reader's own, placed at the end of `at`.
[[noreturn]] void fail(const Node& at, std::string message);
// "invalid type: {kind of at}, expected {expected}".
[[noreturn]] void fail_type(const Node& at, std::string_view expected);
// The value of a base reader call, or its error thrown.
template <class T>
T take(tolm::base::Result<T, tolm::base::JsonError> r) {
    if (!r)
        fail(std::move(r).error());
    return std::move(*r);
}

inline void take(tolm::base::JsonStatus r) {
    if (!r)
        fail(std::move(r).error());
}

// Plain value readers; each fails with "invalid type: ..., expected ..." on the wrong kind.
bool read_bool(const Node& n);
std::string read_string(const Node& n);
std::uint64_t read_u64(const Node& n);
std::uint32_t read_u32(const Node& n);
std::uint16_t read_u16(const Node& n);
std::uint8_t read_u8(const Node& n);
double read_f64(const Node& n);
std::vector<std::string> read_string_list(const Node& n);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::string_view* names, std::size_t n);
// A unit enumeration value: a string naming it, or an object with one member named after it whose value is
// null (or, where allowed, an empty object). Gives the index into `names`.
std::size_t read_unit_variant(const Node& n, const std::string_view* names, std::size_t count,
                              bool allow_empty_object);

// A record given as an object or as a positional array (base::JsonFields): each field has a canonical name
// and optional second spelling; an unknown member is skipped, a field met twice fails naming its canonical
// name; the array form has at least `min_array` and at most one element per field.
class FieldReader {
  public:
    using Field = tolm::base::JsonFields::Field;
    FieldReader(const Node& n, std::string_view expecting, std::initializer_list<Field> fields,
                std::size_t min_array);

    // The node given for field i, or nullptr when missing.
    const Node* get(std::size_t i) const { return fields_.get(i); }
    // The node given for field i treating null as missing.
    const Node* opt(std::size_t i) const { return fields_.opt(i); }
    const Node& required(std::size_t i) const { return *take(fields_.required(i)); }
    const Node& node() const { return fields_.node(); }

  private:
    tolm::base::JsonFields fields_;
};

// Wraps a reader call on a whole text: parse, read, convert ReadError to JsonError with line/column.
template <class T, class F>
tolm::base::Result<T, JsonError> read_text(std::string_view text, F&& reader) {
    auto doc = parse_json_doc(text);
    if (!doc)
        return tolm::base::err(doc.error());
    try {
        return reader(*doc);
    } catch (const ReadError& e) {
        return tolm::base::err(JsonError{e.to_string()});
    }
}

// The same for a JSON value held in memory: converted to a tree first (depth-limited, strings made valid
// UTF-8), then read.
template <class T, class F>
tolm::base::Result<T, JsonError> read_value(const nlohmann::json& value, F&& reader) {
    try {
        Node n = node_from_value(value);
        return reader(n);
    } catch (const ReadError& e) {
        return tolm::base::err(JsonError{e.to_string()});
    }
}

}  // namespace ostrel::core
