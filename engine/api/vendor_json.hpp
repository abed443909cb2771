// Small readers and writers over the JSON of vendor answers that several providers share: a member at a path
// of keys, a string or a token count read leniently, and a float written as null when it is not finite.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ostrel::api {

// The value, or null when it is not finite (NaN, infinities).
nlohmann::json finite_or_null(double value);

// The member at a path of object keys, or nullptr when a step is missing or not an object.
const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);

// The string at a path, or `fallback` when it is missing or not a string.
std::string json_string_at(const nlohmann::json& root, std::initializer_list<std::string_view> path,
                           std::string fallback = {});

// A count at a path: a non-negative integer, else 0.
std::uint64_t json_count_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);

}  // namespace ostrel::api
