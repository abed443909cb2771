// The engine's own view of parsed JSON: a tree that keeps every object member in text order (a repeated key
// included) and keeps signed, unsigned and fractional numbers apart, which nlohmann::json cannot do (its
// objects are sorted maps). The record readers of the data model and of the settings file work on it.
// Parsing goes through nlohmann's SAX parser; this file only builds the tree and tracks byte offsets so that
// errors found later still carry a line and a column.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;   // Int: negative integers only
    std::uint64_t u = 0;  // UInt: non-negative integers
    double f = 0;         // Float: numbers written with a fraction or an exponent
    std::string s;
    std::vector<Node> items;
    std::vector<Member> members;
    // Byte offset in the source text just after the value (npos when the node came from a JSON value).
    std::size_t offset = std::string::npos;

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }

    // Defined below, once Member is complete.
    Node();
    ~Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
};

struct Member {
    Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
    std::string first;
    Node second;
};

inline Node::Node() = default;
inline Node::~Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;

// Parses one whole JSON text (white space around it allowed, nothing else after it). The text must be valid
// UTF-8; repair outside bytes first (base::utf8::lossy with BadUtf8::PerByte, the engine's form).
tolm::base::Result<Node, JsonError> parse_json_doc(std::string_view text);

// The same tree made from a JSON value (members in key order; no offsets). Strings and keys that are not
// valid UTF-8 are repaired with U+FFFD; nesting deeper than kMaxJsonDepth throws ReadError.
Node node_from_value(const nlohmann::json& value);
// And back: the value a node denotes (a repeated key keeps its last value; objects sorted by key).
nlohmann::json node_to_value(const Node& node);

// ---- Reader kit: every reader throws ReadError internally; the entry points turn it into a JsonError ----
struct ReadError {
    std::string message;
    std::size_t offset = std::string::npos;
};

[[noreturn]] void fail(const Node& at, std::string message);
std::string describe_kind(
    const Node& n);  // "integer `5`", "string", "map", ... (never echoes string content)
[[noreturn]] void fail_type(const Node& at, std::string_view expected);
std::string with_position(std::string_view text, const ReadError& e);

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

// Walks a record given as an object or as a positional array. Each field has a canonical name and optional
// second spellings; an unknown member is skipped, a field met twice (under any spelling) fails naming its
// canonical name. Array form: more elements than fields fails; fewer than `min_array` fails with an
// invalid-length error naming `expecting`.
class FieldReader {
  public:
    struct Field {
        std::string_view name;
        std::string_view alias = {};
    };
    FieldReader(const Node& n, std::string_view expecting, std::initializer_list<Field> fields,
                std::size_t min_array);

    // The node given for field i, or nullptr when missing.
    const Node* get(std::size_t i) const { return slots_[i]; }
    // The node given for field i treating null as missing.
    const Node* opt(std::size_t i) const {
        auto* p = slots_[i];
        return p && !p->is_null() ? p : nullptr;
    }
    const Node& required(std::size_t i) const;
    const Node& node() const { return node_; }

  private:
    const Node& node_;
    std::vector<std::string_view> names_;
    std::vector<const Node*> slots_;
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
        return tolm::base::err(JsonError{with_position(text, e)});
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
        return tolm::base::err(JsonError{e.message});
    }
}

}  // namespace ostrel::core
