// One conversion the service object's replies share: an optional value as itself, or JSON null when absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace tolm::services {

template <class T>
[[nodiscard]] nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace tolm::services
