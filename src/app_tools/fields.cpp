#include "src/app_tools/fields.hpp"

namespace tolm::app_tools {

namespace {

const nlohmann::json* member_of(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

const std::string* text_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const std::string* nonempty_text_at(const nlohmann::json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}

std::optional<std::uint64_t> count_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    if (m == nullptr)
        return std::nullopt;
    if (m->is_number_unsigned())
        return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> int_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    if (m == nullptr || !m->is_number_integer())
        return std::nullopt;
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return m->get<std::int64_t>();
}

std::optional<bool> bool_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    return m != nullptr && m->is_boolean() ? std::optional<bool>(m->get<bool>()) : std::nullopt;
}

const nlohmann::json* array_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

const nlohmann::json* object_at(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member_of(value, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

}  // namespace tolm::app_tools
