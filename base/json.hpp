// Strict JSON reading. One parser serves three outputs: nlohmann::json (objects sorted by key),
// nlohmann::ordered_json (members in document order) and JsonNode, a read-only tree that keeps duplicate
// keys, the three number kinds and the position of every value for the record readers (json_record.hpp).
//
// The grammar is RFC 8259 without extensions: no comments, no trailing commas, nothing but white space after
// the value. Strings must be valid UTF-8 and escapes must pair surrogates (unless the options replace lone
// ones). Non-negative integers that fit
// are u64, negative ones that fit are i64, everything else (fractions, exponents, out-of-range integers) is
// a double; 1.0 stays a double. Error messages never quote the input.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"

namespace tolm::base {

enum class JsonErrorCategory : std::uint8_t {
    Syntax,  // the text is not JSON
    Eof,     // the text ended inside a value
    Data,    // well-formed JSON that does not fit what the reader expected
};

// One reader failure. `message` has no position; `to_string()` adds " at line L column C" when the error
// comes from text (line > 0). Columns count bytes from 1; an error found after the last byte of a line
// reports that line's length.
struct JsonError {
    JsonErrorCategory category = JsonErrorCategory::Data;
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool has_position() const { return line > 0; }
    std::string to_string() const;
};

// A place in the source text (line 0: the value did not come from text).
struct JsonPos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

enum class DuplicateKeys : std::uint8_t {
    Error,     // a key repeated in one object fails with "duplicate field `k`"
    LastWins,  // the later member replaces the earlier one
};

enum class LoneSurrogates : std::uint8_t {
    Error,    // an escaped UTF-16 surrogate without its other half fails ("lone leading surrogate...")
    Replace,  // it reads as U+FFFD, as a web page's text does when the page encodes it
};

struct JsonParseOptions {
    DuplicateKeys duplicates = DuplicateKeys::Error;
    // Arrays and objects may nest this deep; one more fails with "recursion limit exceeded". Values above
    // 4096 count as 4096 (the reader recurses).
    std::uint32_t max_depth = 127;
    LoneSurrogates lone_surrogates = LoneSurrogates::Error;
    // At most this many values (each member's value, each element, the document itself); one more fails
    // with "value limit exceeded". 0: no limit.
    std::uint32_t max_values = 0;
};

Result<nlohmann::json, JsonError> parse_json(std::string_view text, const JsonParseOptions& options = {});
Result<nlohmann::ordered_json, JsonError> parse_json_ordered(std::string_view text,
                                                             const JsonParseOptions& options = {});

class JsonNode;

struct JsonMember;

// An immutable JSON value with its source position. Built by parse_json_node (from text: positions known,
// duplicate keys kept whatever the options say) or by JsonNode::from_value (from a JSON value: no positions).
class JsonNode {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    JsonNode() = default;

    static JsonNode from_value(const nlohmann::json& value);
    static JsonNode from_value(const nlohmann::ordered_json& value);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }
    bool is_number() const { return is_integer() || kind_ == Kind::Float; }

    // Accessors for the matching kind; other kinds give false / 0 / empty.
    bool as_bool() const { return kind_ == Kind::Bool && scalar_.b; }
    std::uint64_t as_u64() const { return kind_ == Kind::Unsigned ? scalar_.u : 0; }
    std::int64_t as_i64() const { return kind_ == Kind::Signed ? scalar_.i : 0; }
    // Any number as a double (integers converted).
    double as_double() const;
    const std::string& as_string() const;
    const std::vector<JsonNode>& items() const;
    const std::vector<JsonMember>& members() const;
    // Elements of an array, members of an object, 0 otherwise.
    std::size_t size() const;

    // The first member named `key`, or nullptr.
    const JsonNode* find(std::string_view key) const;

    // Where the value ends in the text (just after its last byte); line 0 when it came from a value.
    JsonPos end() const { return end_; }
    // Where it starts (just before its first byte).
    JsonPos begin() const { return begin_; }
    bool from_text() const { return end_.line > 0; }

    // Back to a JSON value. Repeated keys: the later member wins (object order in ordered_json follows the
    // first occurrence).
    nlohmann::json to_json() const;
    nlohmann::ordered_json to_ordered_json() const;

  private:
    friend struct JsonNodeBuilder;
    Kind kind_ = Kind::Null;
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
    } scalar_{};
    JsonPos begin_;
    JsonPos end_;
    // One of the three at a time keeps nodes small (a parse makes millions of them).
    std::variant<std::string, std::vector<JsonNode>, std::vector<JsonMember>> content_;
};

// One member of an object node; duplicates are kept in document order.
struct JsonMember {
    std::string key;
    JsonPos key_end;  // just after the key's closing quote
    JsonNode value;
};

inline std::size_t JsonNode::size() const {
    return kind_ == Kind::Array ? items().size() : kind_ == Kind::Object ? members().size() : 0;
}

// Parses text into a node tree. options.duplicates is ignored: record readers decide about repeats.
Result<JsonNode, JsonError> parse_json_node(std::string_view text, const JsonParseOptions& options = {});

// A JSON value held in memory as a node, under the rules a text is read with: arrays and objects nested
// deeper than `max_depth` fail with "recursion limit exceeded" (no position), and strings and keys that are
// not valid UTF-8 are repaired as `bad` says (a node's strings are always valid UTF-8).
Result<JsonNode, JsonError> json_node_from_value(const nlohmann::json& value, std::uint32_t max_depth = 127,
                                                 BadUtf8 bad = BadUtf8::PerSequence);

// A value's JSON type as messages about a parsed value name it: "null", "boolean", "string", "array",
// "object", "floating-point number", "negative integer", or "number" for an integer that is not negative.
std::string_view json_type_name(const nlohmann::json& value);

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
// The member `key` of `object` when it is a string, else null.
const std::string* json_text_member(const nlohmann::json& object, std::string_view key);

struct JsonReaderState;

// Walks one JSON text front to back without building a tree, for readers that need a few members of a
// large or frequent document. Obtained only inside read_json. The grammar, depth limit and error texts are
// those of parse_json, and every byte is checked, the skipped values included. Members come in document
// order; a repeated key is seen each time (value() subtrees follow options.duplicates).
//
// After next_member or next_element returns true, the next call reads that value; a value the caller does
// not read is skipped. The body may stop at any point: read_json checks the rest of the text itself.
class JsonReader {
  public:
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

    // The type of the next value (decided by its first byte).
    Type peek();
    // When the next value is an object: enters it and returns true. Otherwise consumes nothing.
    bool begin_object();
    // Inside an object: the next member's key, or false when the object has ended (then it is left).
    bool next_member(std::string& key);
    // When the next value is an array: enters it and returns true. Otherwise consumes nothing.
    bool begin_array();
    // Inside an array: true when another element follows, false when the array has ended (then it is left).
    bool next_element();
    // When the next value is a string: reads it into `out` and returns true. Otherwise consumes nothing.
    bool read_string(std::string& out);
    // Reads the next value whatever it is, as a tree.
    nlohmann::json value();
    // Reads the next value whatever it is, keeping nothing.
    void skip();

  private:
    friend struct JsonReaderState;
    explicit JsonReader(JsonReaderState& state) : state_(state) {}
    bool enter(Type type);
    // Past the separator to the next member or element (true), or out of the container at its end (false).
    bool advance(bool object);
    JsonReaderState& state_;
};

// Runs `body` over a reader of `text`, then reads what the body left, and the end of the text. An error in
// the text (wherever it is found) is the result, and then whatever the body gathered must be dropped.
// Exceptions from the body pass through.
Result<void, JsonError> read_json(std::string_view text, const std::function<void(JsonReader&)>& body,
                                  const JsonParseOptions& options = {});

}  // namespace tolm::base
