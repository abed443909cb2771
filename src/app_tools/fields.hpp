// Reading the members of a service answer or a tool input the way every assistant tool does: a member that
// is missing, or of another JSON type than asked for, counts as absent. The pointers point into `value`
// and live as long as it does.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::app_tools {

// value[key] when value is an object holding a text there.
const std::string* text_at(const nlohmann::json& value, std::string_view key);
// The same, for a text that is not empty.
const std::string* nonempty_text_at(const nlohmann::json& value, std::string_view key);
// value[key] when it is a non-negative integer.
std::optional<std::uint64_t> count_at(const nlohmann::json& value, std::string_view key);
// value[key] when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> int_at(const nlohmann::json& value, std::string_view key);
// value[key] when it is a boolean.
std::optional<bool> bool_at(const nlohmann::json& value, std::string_view key);
// value[key] when it is an array.
const nlohmann::json* array_at(const nlohmann::json& value, std::string_view key);
// value[key] when it is an object.
const nlohmann::json* object_at(const nlohmann::json& value, std::string_view key);

}  // namespace tolm::app_tools
