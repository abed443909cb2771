#include "engine/api/vendor_json.hpp"

#include <cmath>

namespace ostrel::api {

using json = nlohmann::json;

json finite_or_null(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

const json* json_at(const json& root, std::initializer_list<std::string_view> path) {
    const json* node = &root;
    for (auto key : path) {
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

std::string json_string_at(const json& root, std::initializer_list<std::string_view> path,
                           std::string fallback) {
    const json* node = json_at(root, path);
    return node != nullptr && node->is_string() ? node->get<std::string>() : std::move(fallback);
}

std::uint64_t json_count_at(const json& root, std::initializer_list<std::string_view> path) {
    const json* node = json_at(root, path);
    if (node == nullptr || !node->is_number_integer() ||
        (!node->is_number_unsigned() && node->get<std::int64_t>() < 0))
        return 0;
    return node->get<std::uint64_t>();
}

}  // namespace ostrel::api
