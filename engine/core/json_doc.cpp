/*
 * Builds a node tree from JSON text or an in-memory value and reads typed values out of it.
 * Parsing hands failure back in its Result, whereas the readers throw ReadError by way of fail or
 * take, so they belong inside read_text or read_value, which catch it. Value readers check a
 * node's kind before using its content.
 */
#include "engine/core/json_doc.hpp"

#include <limits>

namespace ostrel::core {

namespace base = tolm::base;

tolm::base::Result<Node, JsonError> parse_json_doc(std::string_view text) {
    auto node = base::parse_json_node(text, {.max_depth = kMaxJsonDepth});
    // The engine's JsonError has only a message, so any position must be folded into the text
    // here.
    if (!node)
        return base::err(JsonError{node.error().to_string()});
    return std::move(*node);
}

Node node_from_value(const nlohmann::json& value) {
    return take(base::json_node_from_value(value, kMaxJsonDepth, base::BadUtf8::PerByte));
}

void fail(base::JsonError error) {
    throw ReadError{std::move(error)};
}

void fail(const Node& at, std::string message) {
    fail(base::json_custom_error(std::move(message), at));
}

void fail_type(const Node& at, std::string_view expected) {
    fail(base::json_invalid_type(at, expected, kEcho));
}

bool read_bool(const Node& n) {
    // fail_type never returns, so as_bool() runs only on a boolean node.
    if (!n.is_bool())
        fail_type(n, "a boolean");
    return n.as_bool();
}

std::string read_string(const Node& n) {
    if (!n.is_string())
        fail_type(n, "a string");
    return n.as_string();
}

namespace {
template <class T>
T read_unsigned(const Node& n, std::string_view name) {
    std::uint64_t v = 0;
    // The limit is T's maximum, which keeps the cast below lossless: for u8 it is 255, so 256 must
    // fail here rather than wrap to 0.
    take(base::json_read_integer(n, v, std::numeric_limits<T>::max(), name, kEcho));
    return static_cast<T>(v);
}
}  // namespace

std::uint64_t read_u64(const Node& n) {
    return read_unsigned<std::uint64_t>(n, "u64");
}
std::uint32_t read_u32(const Node& n) {
    return read_unsigned<std::uint32_t>(n, "u32");
}
std::uint16_t read_u16(const Node& n) {
    return read_unsigned<std::uint16_t>(n, "u16");
}
std::uint8_t read_u8(const Node& n) {
    return read_unsigned<std::uint8_t>(n, "u8");
}

double read_f64(const Node& n) {
    if (!n.is_number())
        fail_type(n, "f64");
    return n.as_double();
}

std::vector<std::string> read_string_list(const Node& n) {
    if (!n.is_array())
        fail_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(n.size());
    // A non-string element throws from read_string, discarding the partial list; an empty array
    // gives an empty list.
    for (const auto& e : n.items())
        out.push_back(read_string(e));
    return out;
}

std::string expected_one_of(const std::string_view* names, std::size_t n) {
    return base::json_one_of({names, n});
}

// The result follows the order of `names`: with {"a", "b"}, the string "b" gives 1.
std::size_t read_unit_variant(const Node& n, const std::string_view* names, std::size_t count,
                              bool allow_empty_object) {
    const auto body = allow_empty_object ? base::JsonUnitBody::NullOrEmptyObject : base::JsonUnitBody::Null;
    return take(base::json_read_unit_variant(n, {names, count}, body, "string or map", kEcho));
}

// Indexes passed to get, opt and required follow the order of `fields`. A gather error throws out
// of the constructor.
FieldReader::FieldReader(const Node& n, std::string_view expecting, std::initializer_list<Field> fields,
                         std::size_t min_array)
    : fields_(
          take(base::JsonFields::gather(n, expecting, {fields.begin(), fields.size()}, min_array, kEcho))) {}

}  // namespace ostrel::core
