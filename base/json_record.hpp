// Record readers: turn a JsonNode (json.hpp) into plain structs with the reader's own error texts
// ("missing field `x`", "invalid type: string \"x\", expected u16", ...), positioned when the node came from
// text. A record is read from an object (members in any order, unknown keys skipped unless refused, a known
// key twice refused, null for an optional field meaning absent) or from an array of its fields in
// declaration order (fields added with `defaulted` may be left off the end, the others must be there).
//
// Usage:
//
//   enum class Role { User, Assistant };
//   struct Message { Role role; std::string content; std::optional<std::string> uuid; int retries = 0; };
//
//   // Found by argument-dependent lookup: put it in the namespace of the type it reads.
//   tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, Role& out) {
//       static constexpr tolm::base::JsonEnumName<Role> kNames[] = {{"user", Role::User},
//                                                                     {"assistant", Role::Assistant}};
//       return tolm::base::json_read_enum(node, out, kNames);  // "user" or {"user": null}
//   }
//   tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, Message& m) {
//       return tolm::base::JsonRecord("Message")  // errors say "struct Message"
//           .required("role", m.role)
//           .required("content", m.content)
//           .alias("text")  // a second spelling of "content"
//           .optional("uuid", m.uuid)
//           .defaulted("retries", m.retries)
//           .read(node);
//   }
//
//   auto message = tolm::base::json_from_text<Message>(R"({"role":"user"})");
//   if (!message) log(message.error().to_string());  // "missing field `content` at line 1 column 15"
//
// Internally tagged unions: find the tag with json_find_tag, pick the variant with json_read_tag, then read
// the variant's record with `.ignore("type")` (or `.read_array(node, 1)` for the array form) so the tag is
// neither unknown nor read twice; report the errors at the union's end with json_error_at_end. Untagged
// unions: try the forms in order and fail with json_untagged_error. json_record_test.cpp has both.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace tolm::base {

using JsonStatus = Result<void, JsonError>;

// ---- error builders (for hand-written readers) ----

// How much of a found value an error shows. Full suits text a person typed and reads back; NoText suits
// files that may hold secrets (a key in the wrong field must not reach a log through the error).
enum class JsonEcho : std::uint8_t {
    Full,    // `string "x"`, "floating point `1.5`"
    NoText,  // "string", "floating point number" (integers, booleans and kinds are shown alike)
};

// How a value shows in "invalid type: {}": `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string json_unexpected(const JsonNode& found, JsonEcho echo = JsonEcho::Full);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names);

JsonError json_invalid_type(const JsonNode& found, std::string_view expected, JsonEcho echo = JsonEcho::Full);
JsonError json_invalid_value(const JsonNode& found, std::string_view expected,
                             JsonEcho echo = JsonEcho::Full);
JsonError json_invalid_length(std::size_t count, std::string_view expected, const JsonNode& at);
JsonError json_missing_field(std::string_view key, const JsonNode& at);
JsonError json_duplicate_field(std::string_view key, JsonPos at);
JsonError json_unknown_field(std::string_view key, std::span<const std::string_view> expected, JsonPos at);
JsonError json_unknown_variant(std::string_view value, std::span<const std::string_view> expected,
                               JsonPos at);
// "data did not match any variant of untagged enum {name}"
JsonError json_untagged_error(std::string_view enum_name, const JsonNode& at);
// The same error placed at the end of `at` (or without a place when `at` has none). Errors inside an
// internally tagged or untagged union are reported this way: the whole value is taken in before its variant
// is known.
JsonError json_error_at_end(JsonError error, const JsonNode& at);
// Any other message, positioned at the end of `at`.
JsonError json_custom_error(std::string message, const JsonNode& at);

// ---- value readers ----
// json_read(node, out) overloads read one value into `out`; on failure `out` may be partly written.
// User types add their own overload in their namespace.

JsonStatus json_read(const JsonNode& node, bool& out);
JsonStatus json_read(const JsonNode& node, double& out);  // any number
JsonStatus json_read(const JsonNode& node, float& out);
JsonStatus json_read(const JsonNode& node, std::string& out);
JsonStatus json_read(const JsonNode& node, nlohmann::json& out);  // any value
JsonStatus json_read(const JsonNode& node, nlohmann::ordered_json& out);
JsonStatus json_read(const JsonNode& node, JsonNode& out);  // a copy

// Integers: u8 .. u64, i8 .. i64. A float (even 3.0) is an invalid type, an integer outside the range an
// invalid value.
JsonStatus json_read_integer(const JsonNode& node, std::uint64_t& out, std::uint64_t max,
                             std::string_view name, JsonEcho echo = JsonEcho::Full);
JsonStatus json_read_integer(const JsonNode& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                             std::string_view name, JsonEcho echo = JsonEcho::Full);

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) JsonStatus json_read(const JsonNode& node, T& out) {
    constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    constexpr std::string_view name = std::is_signed_v<T> ? (bits == 8    ? "i8"
                                                             : bits == 16 ? "i16"
                                                             : bits == 32 ? "i32"
                                                                          : "i64")
                                                          : (bits == 8    ? "u8"
                                                             : bits == 16 ? "u16"
                                                             : bits == 32 ? "u32"
                                                                          : "u64");
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        auto r =
            json_read_integer(node, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
        if (r)
            out = static_cast<T>(v);
        return r;
    } else {
        std::uint64_t v = 0;
        auto r = json_read_integer(node, v, std::numeric_limits<T>::max(), name);
        if (r)
            out = static_cast<T>(v);
        return r;
    }
}

// null gives nullopt; anything else is read as T.
template <class T>
JsonStatus json_read(const JsonNode& node, std::optional<T>& out) {
    if (node.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    auto r = json_read(node, value);
    if (r)
        out = std::move(value);
    return r;
}

// An array, read element by element; the first failing element fails the whole list.
JsonStatus json_read_list(const JsonNode& node, const std::function<JsonStatus(const JsonNode&)>& element);

template <class T>
JsonStatus json_read(const JsonNode& node, std::vector<T>& out) {
    out.clear();
    if (node.is_array())
        out.reserve(node.size());
    return json_read_list(node, [&](const JsonNode& item) -> JsonStatus {
        T value{};
        auto r = json_read(item, value);
        if (r)
            out.push_back(std::move(value));
        return r;
    });
}

// An object with any keys; a repeated key calls `entry` again (later wins when it assigns).
JsonStatus json_read_map(const JsonNode& node,
                         const std::function<JsonStatus(const std::string& key, const JsonNode&)>& entry);

template <class T, class Less>
JsonStatus json_read(const JsonNode& node, std::map<std::string, T, Less>& out);
template <class T, class Hash, class Eq>
JsonStatus json_read(const JsonNode& node, std::unordered_map<std::string, T, Hash, Eq>& out);

namespace detail {
// Either map kind, emptied and filled with every member read as the mapped type.
template <class Map>
JsonStatus json_read_string_map(const JsonNode& node, Map& out) {
    out.clear();
    return json_read_map(node, [&](const std::string& key, const JsonNode& value) -> JsonStatus {
        typename Map::mapped_type v{};
        auto r = json_read(value, v);
        if (r)
            out.insert_or_assign(key, std::move(v));
        return r;
    });
}
}  // namespace detail

template <class T, class Less>
JsonStatus json_read(const JsonNode& node, std::map<std::string, T, Less>& out) {
    return detail::json_read_string_map(node, out);
}

template <class T, class Hash, class Eq>
JsonStatus json_read(const JsonNode& node, std::unordered_map<std::string, T, Hash, Eq>& out) {
    return detail::json_read_string_map(node, out);
}

// ---- enumerations ----

template <class E>
struct JsonEnumName {
    std::string_view name;
    E value;
};

// What the body of the one-member object form {"Name": body} may be for a unit variant.
enum class JsonUnitBody : std::uint8_t {
    Null,               // only null
    NullOrEmptyObject,  // null or {}
};

// A variant written as "Name" (body == nullptr) or as {"Name": body}. Fails with an unknown-variant error
// listing `names`, "invalid value: map, expected map with a single key" for an object of another size,
// and "invalid type: ..., expected `wrong_kind`" for other kinds.
struct JsonVariantRef {
    std::size_t index = 0;
    const JsonNode* body = nullptr;
};
Result<JsonVariantRef, JsonError> json_read_variant(const JsonNode& node,
                                                    std::span<const std::string_view> names,
                                                    std::string_view wrong_kind = "variant identifier",
                                                    JsonEcho echo = JsonEcho::Full);

// A unit-only enumeration: "Name" or {"Name": null} (or {} as the body when allowed).
Result<std::size_t, JsonError> json_read_unit_variant(const JsonNode& node,
                                                      std::span<const std::string_view> names,
                                                      JsonUnitBody body = JsonUnitBody::Null,
                                                      std::string_view wrong_kind = "variant identifier",
                                                      JsonEcho echo = JsonEcho::Full);

template <class E, std::size_t N>
JsonStatus json_read_enum(const JsonNode& node, E& out, const JsonEnumName<E> (&table)[N],
                          JsonUnitBody body = JsonUnitBody::Null,
                          std::string_view wrong_kind = "variant identifier") {
    std::string_view names[N];
    for (std::size_t i = 0; i < N; ++i)
        names[i] = table[i].name;
    auto r = json_read_unit_variant(node, names, body, wrong_kind);
    if (!r)
        return err(std::move(r).error());
    out = table[*r].value;
    return {};
}

// Internally tagged objects: the member `tag_key` wherever it stands. Missing: "missing field `type`"
// (positioned at the object's end); twice: "duplicate field `type`". A node that is neither an object nor an
// array fails with "invalid type: ..., expected {expected}" (e.g. "internally tagged enum ContentBlock").
// For an array the tag is its first element (an empty array: missing field).
Result<const JsonNode*, JsonError> json_find_tag(const JsonNode& node, std::string_view tag_key,
                                                 std::string_view expected, JsonEcho echo = JsonEcho::Full);

// The variant a tag names: a string among `names` (else an unknown-variant error); with `allow_index`, also
// a non-negative integer below names.size() ("invalid value: integer `14`, expected variant index 0 <= i <
// 14" above). Other kinds: "invalid type: ..., expected variant identifier".
Result<std::size_t, JsonError> json_read_tag(const JsonNode& tag, std::span<const std::string_view> names,
                                             bool allow_index = false, JsonEcho echo = JsonEcho::Full);

// ---- records ----

using JsonFieldReader = std::function<JsonStatus(const JsonNode&)>;

// Describes one record read. Fields are read in document order; the outputs given must outlive read().
class JsonRecord {
  public:
    // `name` is the record's name; errors expect "struct {name}" and "struct {name} with {n} elements".
    explicit JsonRecord(std::string_view name);

    // Replaces "struct {name}", e.g. "struct variant ContentBlock::ToolUse".
    JsonRecord& expecting(std::string_view description);

    // Must be present (and, in the array form, given).
    JsonRecord& required(std::string_view key, JsonFieldReader read);
    template <class T>
    requires(!std::is_invocable_v<T&, const JsonNode&>) JsonRecord& required(std::string_view key, T& out) {
        return required(key, [&out](const JsonNode& n) { return json_read(n, out); });
    }

    // May be missing or null (then `read` is not called); in the array form it must be given (as null).
    JsonRecord& optional(std::string_view key, JsonFieldReader read);
    template <class T>
    JsonRecord& optional(std::string_view key, std::optional<T>& out) {
        out.reset();
        return optional(key, [&out](const JsonNode& n) { return json_read(n, out); });
    }

    // May be missing (the output keeps its value), also off the end of the array form; null is read as a
    // value (so it fails unless the type takes null).
    JsonRecord& defaulted(std::string_view key, JsonFieldReader read);
    template <class T>
    requires(!std::is_invocable_v<T&, const JsonNode&>) JsonRecord& defaulted(std::string_view key, T& out) {
        return defaulted(key, [&out](const JsonNode& n) { return json_read(n, out); });
    }

    // Another accepted spelling of the field declared last; the two count as one key for duplicates.
    JsonRecord& alias(std::string_view key);

    // A key that belongs to the caller (a tag read elsewhere): skipped, never unknown, not in the array form.
    JsonRecord& ignore(std::string_view key);

    // Unknown keys fail with "unknown field `k`, expected one of `a`, `b`" instead of being skipped.
    JsonRecord& deny_unknown_fields();

    // Unknown keys go to `rest` in document order instead of being skipped (a record that carries keys it
    // does not know and writes them back). Ignored keys do not.
    JsonRecord& other_fields(std::function<JsonStatus(const std::string& key, const JsonNode& value)> rest);

    // Only the object form; an array is an invalid type.
    JsonRecord& no_array_form();

    // Reads an object or an array. Other kinds: "invalid type: ..., expected struct {name}".
    JsonStatus read(const JsonNode& node) const;

    // The array form from element `first` on (after a tag in element 0); lengths count from `first`.
    JsonStatus read_array(const JsonNode& array, std::size_t first) const;

  private:
    enum class Presence : std::uint8_t { Required, Optional, Defaulted };
    struct Field {
        std::vector<std::string> keys;  // keys[0] is the name in errors
        Presence presence;
        JsonFieldReader read;
    };
    JsonStatus read_object(const JsonNode& node) const;
    JsonStatus read_field(const Field& field, const JsonNode& value) const;
    std::string name_;
    std::string description_;
    std::vector<Field> fields_;
    std::vector<std::string> ignored_;
    std::function<JsonStatus(const std::string&, const JsonNode&)> rest_;
    bool deny_unknown_ = false;
    bool array_form_ = true;
};

// A record's fields gathered before any is read, for readers that read them in their own order (one field
// deciding how another is read): the members of an object by name (a second spelling allowed, unknown keys
// skipped, a field given twice under either spelling "duplicate field `name`"), or the elements of an array
// by position (at least `min_array` of them, at most one per field). Other kinds: "invalid type: ...,
// expected {expecting}". The field names must outlive the result.
class JsonFields {
  public:
    struct Field {
        std::string_view name;
        std::string_view alias = {};
    };

    static Result<JsonFields, JsonError> gather(const JsonNode& node, std::string_view expecting,
                                                std::span<const Field> fields, std::size_t min_array,
                                                JsonEcho echo = JsonEcho::Full);

    // The value given for field i, or nullptr.
    const JsonNode* get(std::size_t i) const { return slots_[i]; }
    // The same with null counting as not given.
    const JsonNode* opt(std::size_t i) const {
        const JsonNode* p = slots_[i];
        return p != nullptr && !p->is_null() ? p : nullptr;
    }
    // The value given for field i; not given: "missing field `name`" at the record's end.
    Result<const JsonNode*, JsonError> required(std::size_t i) const;
    const JsonNode& node() const { return *node_; }

  private:
    JsonFields(const JsonNode& node, std::span<const Field> fields);
    const JsonNode* node_;
    std::vector<std::string_view> names_;
    std::vector<const JsonNode*> slots_;
};

// ---- whole documents ----

template <class T>
Result<T, JsonError> json_from_node(const JsonNode& node) {
    T value{};
    auto r = json_read(node, value);
    if (!r)
        return err(std::move(r).error());
    return value;
}

template <class T>
Result<T, JsonError> json_from_text(std::string_view text, const JsonParseOptions& options = {}) {
    auto node = parse_json_node(text, options);
    if (!node)
        return err(std::move(node).error());
    return json_from_node<T>(*node);
}

template <class T>
Result<T, JsonError> json_from_value(const nlohmann::json& value) {
    return json_from_node<T>(JsonNode::from_value(value));
}

template <class T>
Result<T, JsonError> json_from_value(const nlohmann::ordered_json& value) {
    return json_from_node<T>(JsonNode::from_value(value));
}

}  // namespace tolm::base
