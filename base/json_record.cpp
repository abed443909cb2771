/*
 * Reads JsonNode trees into C++ values and words the data errors for input that does not fit. The
 * builders at the top turn a node, a key or a list of names into a JsonError with a position, and
 * the readers below return those errors. JsonRecord is a table filled by chained calls and then
 * applied by read: an object is matched by key, an array by place in the table. JsonFields only
 * locates the values and leaves reading them to its caller. Reading stops at the first failure, so
 * outputs written before it keep their new contents.
 */
#include "base/json_record.hpp"

#include <fmt/format.h>

#include "base/json_shown.hpp"
#include "base/json_write.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tolm::base {

namespace {

JsonError data_error(std::string message, JsonPos at) {
    return JsonError{JsonErrorCategory::Data, std::move(message), at.line, at.column};
}

}  // namespace

// Booleans and integers are shown whatever `echo` says; NoText holds back only the contents of
// strings and floats. Null, arrays and objects give just their kind word, so a large subtree never
// ends up in a message.
std::string json_unexpected(const JsonNode& found, JsonEcho echo) {
    const std::string_view word = json_kind_word(found.kind());
    switch (found.kind()) {
        case JsonNode::Kind::Bool:
            return fmt::format("{} `{}`", word, found.as_bool());
        case JsonNode::Kind::Unsigned:
            return fmt::format("{} `{}`", word, found.as_u64());
        case JsonNode::Kind::Signed:
            return fmt::format("{} `{}`", word, found.as_i64());
        case JsonNode::Kind::Float:
            if (echo == JsonEcho::NoText)
                return fmt::format("{} number", word);
            return fmt::format("{} `{}`", word, format_json_double(found.as_double()));
        case JsonNode::Kind::String:
            if (echo == JsonEcho::NoText)
                return std::string(word);
            return fmt::format("{} {}", word, debug_quote(found.as_string()));
        default:
            return std::string(word);
    }
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// leave a bare "one of ", which is why the unknown-field and unknown-variant builders handle that
// case before calling this.
std::string json_one_of(std::span<const std::string_view> names) {
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// A scalar of the wrong kind is noticed once it has been read, an array or object as soon as it opens.
static JsonPos kind_error_pos(const JsonNode& found) {
    return found.is_array() || found.is_object() ? found.begin() : found.end();
}

JsonError json_invalid_type(const JsonNode& found, std::string_view expected, JsonEcho echo) {
    return data_error(fmt::format("invalid type: {}, expected {}", json_unexpected(found, echo), expected),
                      kind_error_pos(found));
}

// For a value whose kind could fit but whose content does not, such as 300 where the maximum is
// 255; json_invalid_type covers the wrong kind.
JsonError json_invalid_value(const JsonNode& found, std::string_view expected, JsonEcho echo) {
    return data_error(fmt::format("invalid value: {}, expected {}", json_unexpected(found, echo), expected),
                      kind_error_pos(found));
}

// Placed at the end of the container, because its length is known only once it has closed.
JsonError json_invalid_length(std::size_t count, std::string_view expected, const JsonNode& at) {
    return data_error(fmt::format("invalid length {}, expected {}", count, expected), at.end());
}

// An absence is certain only after the last member, so the position is the end of the object or
// array, not its start.
JsonError json_missing_field(std::string_view key, const JsonNode& at) {
    return data_error(fmt::format("missing field `{}`", key), at.end());
}

// Takes a position instead of a node because the error belongs to the repeated key, whose end is
// kept in JsonMember and not in the value.
JsonError json_duplicate_field(std::string_view key, JsonPos at) {
    return data_error(fmt::format("duplicate field `{}`", key), at);
}

JsonError json_unknown_field(std::string_view key, std::span<const std::string_view> expected, JsonPos at) {
    if (expected.empty())
        return data_error(fmt::format("unknown field `{}`, there are no fields", key), at);
    return data_error(fmt::format("unknown field `{}`, expected {}", key, json_one_of(expected)), at);
}

JsonError json_unknown_variant(std::string_view value, std::span<const std::string_view> expected,
                               JsonPos at) {
    if (expected.empty())
        return data_error(fmt::format("unknown variant `{}`, there are no variants", value), at);
    return data_error(fmt::format("unknown variant `{}`, expected {}", value, json_one_of(expected)), at);
}

JsonError json_untagged_error(std::string_view enum_name, const JsonNode& at) {
    return data_error(fmt::format("data did not match any variant of untagged enum {}", enum_name), at.end());
}

// Moves an error to the end of `at` and keeps its message and category. If `at` has no position,
// the error loses the one it had.
JsonError json_error_at_end(JsonError error, const JsonNode& at) {
    error.line = at.end().line;
    error.column = at.end().column;
    return error;
}

JsonError json_custom_error(std::string message, const JsonNode& at) {
    return data_error(std::move(message), at.end());
}

// ---- scalars ----

JsonStatus json_read(const JsonNode& node, bool& out) {
    if (!node.is_bool())
        return err(json_invalid_type(node, "a boolean"));
    out = node.as_bool();
    return {};
}

// Integers are accepted too, and those beyond 2^53 may be rounded: 9007199254740993 reads as
// 9007199254740992.
JsonStatus json_read(const JsonNode& node, double& out) {
    if (!node.is_number())
        return err(json_invalid_type(node, "f64"));
    out = node.as_double();
    return {};
}

JsonStatus json_read(const JsonNode& node, float& out) {
    if (!node.is_number())
        return err(json_invalid_type(node, "f32"));
    out = static_cast<float>(node.as_double());
    return {};
}

JsonStatus json_read(const JsonNode& node, std::string& out) {
    if (!node.is_string())
        return err(json_invalid_type(node, "a string"));
    out = node.as_string();
    return {};
}

JsonStatus json_read(const JsonNode& node, nlohmann::json& out) {
    out = node.to_json();
    return {};
}

JsonStatus json_read(const JsonNode& node, nlohmann::ordered_json& out) {
    out = node.to_ordered_json();
    return {};
}

// Copies the whole subtree, so repeated keys and source positions survive, unlike in the two JSON
// value overloads above.
JsonStatus json_read(const JsonNode& node, JsonNode& out) {
    out = node;
    return {};
}

// The number kind decides the error. With max 255, both 256 and -1 are invalid values, but 1.0 is
// an invalid type because it stays a Float. An integer too large for 64 bits was parsed as a
// double, so it is an invalid type as well. `out` is written only on success.
JsonStatus json_read_integer(const JsonNode& node, std::uint64_t& out, std::uint64_t max,
                             std::string_view name, JsonEcho echo) {
    switch (node.kind()) {
        case JsonNode::Kind::Unsigned:
            if (node.as_u64() > max)
                return err(json_invalid_value(node, name, echo));
            out = node.as_u64();
            return {};
        case JsonNode::Kind::Signed:
            return err(json_invalid_value(node, name, echo));
        default:
            return err(json_invalid_type(node, name, echo));
    }
}

// A signed target has to accept both integer kinds, since the parser stores 5 as Unsigned and -5
// as Signed. The Unsigned branch compares with `max` alone, so callers must pass min <= 0 <= max.
// With -128 and 127, the inputs 200 and -129 are both invalid values.
JsonStatus json_read_integer(const JsonNode& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                             std::string_view name, JsonEcho echo) {
    switch (node.kind()) {
        case JsonNode::Kind::Unsigned:
            // Compared as unsigned before the cast below, so a value above the int64 range is
            // rejected instead of turning negative.
            if (node.as_u64() > static_cast<std::uint64_t>(max))
                return err(json_invalid_value(node, name, echo));
            out = static_cast<std::int64_t>(node.as_u64());
            return {};
        case JsonNode::Kind::Signed:
            if (node.as_i64() < min || node.as_i64() > max)
                return err(json_invalid_value(node, name, echo));
            out = node.as_i64();
            return {};
        default:
            return err(json_invalid_type(node, name, echo));
    }
}

// An empty array succeeds without a call. An error from `element` is returned unchanged, so it
// keeps the position of the nested value, and elements already handled are not undone.
JsonStatus json_read_list(const JsonNode& node, const std::function<JsonStatus(const JsonNode&)>& element) {
    if (!node.is_array())
        return err(json_invalid_type(node, "a sequence"));
    for (const auto& item : node.items()) {
        auto r = element(item);
        if (!r)
            return r;
    }
    return {};
}

// Members arrive in document order and a repeated key reaches `entry` each time, so the callback
// decides whether a repeat is an error or an overwrite.
JsonStatus json_read_map(const JsonNode& node,
                         const std::function<JsonStatus(const std::string& key, const JsonNode&)>& entry) {
    if (!node.is_object())
        return err(json_invalid_type(node, "a map"));
    for (const auto& m : node.members()) {
        auto r = entry(m.key, m.value);
        if (!r)
            return r;
    }
    return {};
}

// ---- enumerations ----

namespace {

// Exact comparison. The first match gives the index, so the order of `names` is what callers rely
// on to map an index to a variant.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            return i;
    }
    return std::nullopt;
}

}  // namespace

// With names {"a", "b"}, the text "b" gives index 1 and no body, while {"b": 3} gives index 1 and
// a pointer to the 3. That pointer refers into `node`, which must outlive the result.
Result<JsonVariantRef, JsonError> json_read_variant(const JsonNode& node,
                                                    std::span<const std::string_view> names,
                                                    std::string_view wrong_kind, JsonEcho echo) {
    if (node.is_string()) {
        auto i = index_of(names, node.as_string());
        if (!i)
            return err(json_unknown_variant(node.as_string(), names, node.end()));
        return JsonVariantRef{*i, nullptr};
    }
    if (node.is_object()) {
        // Repeats count towards the size, so {"a": 1, "a": 2} fails here. An empty object fails
        // too, which keeps the front() below valid.
        if (node.size() != 1)
            return err(json_invalid_value(node, "map with a single key", echo));
        const JsonMember& m = node.members().front();
        auto i = index_of(names, m.key);
        if (!i)
            return err(json_unknown_variant(m.key, names, m.key_end));
        return JsonVariantRef{*i, &m.value};
    }
    return err(json_invalid_type(node, wrong_kind, echo));
}

// A variant without data may be written "a" or {"a": null}; {"a": {}} passes only with
// NullOrEmptyObject. Other bodies are reported at the body, not at the enclosing object.
Result<std::size_t, JsonError> json_read_unit_variant(const JsonNode& node,
                                                      std::span<const std::string_view> names,
                                                      JsonUnitBody body, std::string_view wrong_kind,
                                                      JsonEcho echo) {
    auto v = json_read_variant(node, names, wrong_kind, echo);
    if (!v)
        return err(std::move(v).error());
    if (v->body != nullptr && !v->body->is_null()) {
        bool empty_object = v->body->is_object() && v->body->size() == 0;
        if (!(empty_object && body == JsonUnitBody::NullOrEmptyObject)) {
            return err(json_invalid_type(*v->body, "unit", echo));
        }
    }
    return v->index;
}

// Returns a pointer into `node`, which must stay alive. In the array form the tag is the first
// element, whatever its kind; json_read_tag judges it afterwards.
Result<const JsonNode*, JsonError> json_find_tag(const JsonNode& node, std::string_view tag_key,
                                                 std::string_view expected, JsonEcho echo) {
    if (node.is_object()) {
        const JsonNode* tag = nullptr;
        // The loop runs on after a match, where JsonNode::find would stop at the first one, so
        // that a second tag is reported as a duplicate at its own key.
        for (const auto& m : node.members()) {
            if (m.key != tag_key)
                continue;
            if (tag != nullptr)
                return err(json_duplicate_field(tag_key, m.key_end));
            tag = &m.value;
        }
        if (tag == nullptr)
            return err(json_missing_field(tag_key, node));
        return tag;
    }
    if (node.is_array()) {
        if (node.items().empty())
            return err(json_missing_field(tag_key, node));
        return &node.items().front();
    }
    return err(json_invalid_type(node, expected, echo));
}

// With three names and `allow_index`, 2 selects the last one and 3 fails with "variant index 0 <=
// i < 3". A negative number is not of kind Unsigned and so falls through to the invalid type
// error, as does any number when indexes are not allowed.
Result<std::size_t, JsonError> json_read_tag(const JsonNode& tag, std::span<const std::string_view> names,
                                             bool allow_index, JsonEcho echo) {
    if (tag.is_string()) {
        auto i = index_of(names, tag.as_string());
        if (!i)
            return err(json_unknown_variant(tag.as_string(), names, tag.end()));
        return *i;
    }
    if (allow_index && tag.kind() == JsonNode::Kind::Unsigned) {
        if (tag.as_u64() >= names.size()) {
            return err(json_invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size()), echo));
        }
        return static_cast<std::size_t>(tag.as_u64());
    }
    return err(json_invalid_type(tag, "variant identifier", echo));
}

// ---- records ----

JsonRecord::JsonRecord(std::string_view name) : name_(name), description_(fmt::format("struct {}", name)) {}

// Replaces the whole phrase, including the "struct " put in front by the constructor. It appears
// in wrong-kind errors and in those for arrays that are too short.
JsonRecord& JsonRecord::expecting(std::string_view description) {
    description_ = description;
    return *this;
}

// The order of these calls is part of the format: it gives each field its place in the array form.
// The key given here is the first in the list, and messages use it even when the input used an
// alias.
JsonRecord& JsonRecord::required(std::string_view key, JsonFieldReader read) {
    fields_.push_back(Field{{std::string(key)}, Presence::Required, std::move(read)});
    return *this;
}

// May be missing from an object, and a null is skipped without calling `read`. In the array form
// the element must still be there, if only as null.
JsonRecord& JsonRecord::optional(std::string_view key, JsonFieldReader read) {
    fields_.push_back(Field{{std::string(key)}, Presence::Optional, std::move(read)});
    return *this;
}

// May be missing from an object or from the end of an array. Unlike an optional field, a null that
// is present goes to `read`.
JsonRecord& JsonRecord::defaulted(std::string_view key, JsonFieldReader read) {
    fields_.push_back(Field{{std::string(key)}, Presence::Defaulted, std::move(read)});
    return *this;
}

// Applies to the field added last, so it must follow that field's call; before the first field it
// does nothing.
JsonRecord& JsonRecord::alias(std::string_view key) {
    if (!fields_.empty())
        fields_.back().keys.emplace_back(key);
    return *this;
}

// Consulted only for keys that match no field, and before the other_fields callback and the
// unknown-field check.
JsonRecord& JsonRecord::ignore(std::string_view key) {
    ignored_.emplace_back(key);
    return *this;
}

// Has no effect once other_fields has set a callback, since that takes the unmatched members
// first.
JsonRecord& JsonRecord::deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
}

JsonRecord& JsonRecord::other_fields(
    std::function<JsonStatus(const std::string& key, const JsonNode& value)> rest) {
    rest_ = std::move(rest);
    return *this;
}

// Affects read() only; read_array does not look at this flag.
JsonRecord& JsonRecord::no_array_form() {
    array_form_ = false;
    return *this;
}

JsonStatus JsonRecord::read(const JsonNode& node) const {
    if (node.is_object())
        return read_object(node);
    if (node.is_array() && array_form_)
        return read_array(node, 0);
    return err(json_invalid_type(node, description_));
}

// A skipped null leaves the target as it was, yet read_object has already marked the field as
// seen, so a second occurrence is still a duplicate.
JsonStatus JsonRecord::read_field(const Field& field, const JsonNode& value) const {
    if (field.presence == Presence::Optional && value.is_null())
        return {};
    return field.read(value);
}

// Members are handled in document order, so the earliest bad member decides the error, and missing
// fields are reported only if the members present were all accepted.
JsonStatus JsonRecord::read_object(const JsonNode& node) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : node.members()) {
        std::size_t index = fields_.size();
        // An index equal to fields_.size() means no match yet. The loop condition tests it because
        // the inner break leaves only the loop over the keys.
        for (std::size_t i = 0; i < fields_.size() && index == fields_.size(); ++i) {
            for (const auto& key : fields_[i].keys) {
                if (key == m.key) {
                    index = i;
                    break;
                }
            }
        }
        if (index == fields_.size()) {
            bool ignored = std::find(ignored_.begin(), ignored_.end(), m.key) != ignored_.end();
            if (ignored)
                continue;
            if (rest_) {
                auto r = rest_(m.key, m.value);
                if (!r)
                    return r;
                continue;
            }
            if (!deny_unknown_)
                continue;
            std::vector<std::string_view> names;
            for (const auto& f : fields_)
                names.push_back(f.keys.front());
            return err(json_unknown_field(m.key, names, m.key_end));
        }
        const Field& field = fields_[index];
        // Tracked by field, not by key, so a name together with its alias is a duplicate as well.
        // Checking before the read means a field's reader runs at most once per object.
        if (seen[index])
            return err(json_duplicate_field(field.keys.front(), m.key_end));
        seen[index] = true;
        auto r = read_field(field, m.value);
        if (!r)
            return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) {
            return err(json_missing_field(fields_[i].keys.front(), node));
        }
    }
    return {};
}

// `first` is the number of leading elements to pass over: 1 skips a tag that json_find_tag took
// from the front, and field 0 is then read from items[1].
JsonStatus JsonRecord::read_array(const JsonNode& array, std::size_t first) const {
    if (!array.is_array())
        return err(json_invalid_type(array, description_));
    const auto& items = array.items();
    // Guards the unsigned subtraction: with one item and `first` 2 the result is 0, not a huge
    // count.
    const std::size_t given = items.size() > first ? items.size() - first : 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Only defaulted fields may run out of elements. With two required fields and one element,
        // the second field fails with "invalid length 1, expected struct X with 2 elements", X
        // being the record's name.
        if (i >= given) {
            if (fields_[i].presence == Presence::Defaulted)
                continue;
            std::size_t n = fields_.size();
            return err(json_invalid_length(
                i, fmt::format("{} with {} element{}", description_, n, n == 1 ? "" : "s"), array));
        }
        auto r = read_field(fields_[i], items[first + i]);
        if (!r)
            return r;
    }
    // Checked after the reads, so a bad element is reported in preference to surplus ones.
    if (given > fields_.size())
        return err(json_invalid_length(given, "fewer elements in array", array));
    return {};
}

// ---- gathered fields ----

JsonFields::JsonFields(const JsonNode& node, std::span<const Field> fields)
    : node_(&node), slots_(fields.size(), nullptr) {
    // Kept in slot order, so that required(i) can name the missing field.
    names_.reserve(fields.size());
    for (const auto& f : fields)
        names_.push_back(f.name);
}

// The slots point into `node`, which must outlive the result; a null slot means the value is
// absent. Unknown keys are passed over. With three fields and `min_array` 2, an array of two
// leaves the last slot null, one element or four is an invalid length. `min_array` has no bearing
// on objects.
Result<JsonFields, JsonError> JsonFields::gather(const JsonNode& node, std::string_view expecting,
                                                 std::span<const Field> fields, std::size_t min_array,
                                                 JsonEcho echo) {
    JsonFields out(node, fields);
    if (node.is_object()) {
        for (const auto& m : node.members()) {
            std::size_t i = 0;
            // An empty alias stands for none; without that test, a member with the key "" would
            // match a field that has no alias.
            while (i < fields.size() && m.key != fields[i].name &&
                   (fields[i].alias.empty() || m.key != fields[i].alias))
                ++i;
            if (i == fields.size())
                continue;
            // The slot doubles as the seen mark. A JSON null still has a node address, so a repeat
            // after a null is caught too.
            if (out.slots_[i] != nullptr)
                return err(json_duplicate_field(fields[i].name, m.key_end));
            out.slots_[i] = &m.value;
        }
        return out;
    }
    if (!node.is_array())
        return err(json_invalid_type(node, expecting, echo));
    const std::size_t given = node.size();
    const auto elements = [](std::size_t n) { return n == 1 ? "element" : "elements"; };
    if (given > fields.size()) {
        // When no element may be left out the message states an exact count, otherwise an upper
        // bound.
        if (min_array == fields.size()) {
            return err(json_invalid_length(
                given, fmt::format("{} with {} {}", expecting, fields.size(), elements(fields.size())),
                node));
        }
        return err(json_invalid_length(
            given, fmt::format("{} with at most {} elements", expecting, fields.size()), node));
    }
    if (given < min_array) {
        return err(json_invalid_length(
            given, fmt::format("{} with {} {}", expecting, min_array, elements(min_array)), node));
    }
    for (std::size_t i = 0; i < given; ++i)
        out.slots_[i] = &node.items()[i];
    return out;
}

// `i` is the field's place in the list given to gather and is not range-checked. A JSON null
// counts as present, so the caller has to deal with it.
Result<const JsonNode*, JsonError> JsonFields::required(std::size_t i) const {
    if (slots_[i] == nullptr)
        return err(json_missing_field(names_[i], *node_));
    return slots_[i];
}

}  // namespace tolm::base
