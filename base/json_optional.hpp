// An optional value as JSON: the value itself, or null when absent (never left out of a reply).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace tolm::base {

template <class T>
[[nodiscard]] nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace tolm::base
