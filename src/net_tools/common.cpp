#include "src/net_tools/common.hpp"

namespace tolm::net_tools {

namespace {

const json* member(const json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

const std::string* text_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const std::string* nonempty_text_at(const json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}

std::optional<std::uint64_t> count_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    if (m == nullptr)
        return std::nullopt;
    if (m->is_number_unsigned())
        return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> int_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    if (m == nullptr || !m->is_number_integer())
        return std::nullopt;
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return m->get<std::int64_t>();
}

std::optional<bool> bool_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr && m->is_boolean() ? std::optional<bool>(m->get<bool>()) : std::nullopt;
}

const json* array_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

const json* object_at(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

tools::display::Fact fact(tools::display::FactKey key, std::optional<json> params) {
    return tools::display::Fact{std::move(params), key};
}

tools::display::Changed changed_of(const services::Error& error) {
    const auto* s = error.service();
    if (s != nullptr && s->details) {
        if (const auto* word = text_at(*s->details, "connect_changed")) {
            if (*word == "none")
                return tools::display::Changed::None;
            if (*word == "restored")
                return tools::display::Changed::Restored;
        }
    }
    return tools::display::Changed::Unknown;
}

std::string ask_on_card(agent::questions::Registry& questions, const std::string& session_id,
                        const std::string& request_id, std::string question, std::vector<std::string> options,
                        agent::questions::QuestionExtras extras, const base::CancellationToken& token) {
    auto [tx, rx] = base::oneshot<std::string>();
    questions.register_with(
        session_id, request_id,
        agent::questions::UserQuestionEvent{std::move(question), std::move(options), std::move(tx)},
        std::move(extras));
    auto answer = rx.recv(base::kForever, token);
    return answer ? std::move(*answer) : std::string();
}

void push_sentence(std::string& text, std::string_view sentence) {
    constexpr std::string_view kStop = "。";
    if (!text.empty() && !text.ends_with(kStop))
        text += kStop;
    text += sentence;
}

}  // namespace tolm::net_tools
