/*
 * Maps node kinds to the words used in errors, and finds such a word again at the start of a shown
 * value. Both directions share kEchoedKinds, so a word changed there changes in both.
 */
#include "base/json_shown.hpp"

#include <array>

namespace tolm::base {

namespace {

// The words that an echoed value can follow.
constexpr std::array<std::string_view, 4> kEchoedKinds = {"string", "integer", "floating point", "boolean"};

}  // namespace

std::string_view json_kind_word(JsonNode::Kind kind) {
    switch (kind) {
        case JsonNode::Kind::Null:
            return "null";
        case JsonNode::Kind::Bool:
            // The indices here follow the order of kEchoedKinds, so reordering that array means
            // changing them too.
            return kEchoedKinds[3];
        case JsonNode::Kind::Unsigned:
        case JsonNode::Kind::Signed:
            return kEchoedKinds[1];
        case JsonNode::Kind::Float:
            return kEchoedKinds[2];
        case JsonNode::Kind::String:
            return kEchoedKinds[0];
        case JsonNode::Kind::Array:
            return "sequence";
        case JsonNode::Kind::Object:
            return "map";
    }
    return "value";
}

std::string_view json_shown_kind(std::string_view shown) {
    // The word must end the text or be followed by a space, so "strings" is not cut to "string".
    for (std::string_view word : kEchoedKinds)
        if (shown.starts_with(word) && (shown.size() == word.size() || shown[word.size()] == ' '))
            return word;
    return shown;
}

}  // namespace tolm::base
