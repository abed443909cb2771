#include "engine/query/stream_map.hpp"

#include <utility>

namespace ostrel::query {

namespace a = api::anthropic;

std::optional<a::AnthropicStreamEvent> map_to_anthropic_event(const api::StreamEvent& event) {
    using E = api::StreamEvent;
    return std::visit(
        [](const auto& e) -> std::optional<a::AnthropicStreamEvent> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::MessageStart>)
                return a::MessageStart{e.id, e.model, e.usage};
            else if constexpr (std::is_same_v<T, E::ContentBlockStart>)
                return a::ContentBlockStart{e.index, e.content_block};
            else if constexpr (std::is_same_v<T, E::TextDelta>)
                return a::ContentBlockDelta{e.index, a::TextDelta{e.text}};
            else if constexpr (std::is_same_v<T, E::ThinkingDelta>)
                return a::ContentBlockDelta{e.index, a::ThinkingDelta{e.thinking}};
            else if constexpr (std::is_same_v<T, E::InputJsonDelta>)
                return a::ContentBlockDelta{e.index, a::InputJsonDelta{e.partial_json}};
            else if constexpr (std::is_same_v<T, E::SignatureDelta>)
                return a::ContentBlockDelta{e.index, a::SignatureDelta{e.signature}};
            else if constexpr (std::is_same_v<T, E::ContentBlockStop>)
                return a::ContentBlockStop{e.index};
            else if constexpr (std::is_same_v<T, E::MessageDelta>) {
                std::optional<std::string> reason;
                if (e.stop_reason)
                    reason = std::string(e.stop_reason->forwarded());
                return a::MessageDelta{std::move(reason), e.usage};
            } else if constexpr (std::is_same_v<T, E::MessageStop>)
                return a::MessageStop{};
            else if constexpr (std::is_same_v<T, E::Error>)
                return a::StreamError{e.error_type, e.message};
            else if constexpr (std::is_same_v<T, E::ReasoningDelta>)
                return a::ContentBlockDelta{e.index, a::ThinkingDelta{e.text}};
            else
                return std::nullopt;
        },
        event.value);
}

void StreamedText::add(const a::AnthropicStreamEvent& event) {
    const auto* delta = std::get_if<a::ContentBlockDelta>(&event);
    if (!delta)
        return;
    if (const auto* t = std::get_if<a::TextDelta>(&delta->delta))
        text += t->text;
    else if (const auto* k = std::get_if<a::ThinkingDelta>(&delta->delta))
        thinking += k->thinking;
}

void ChannelStreamHandler::on_event(const a::AnthropicStreamEvent& event) {
    std::lock_guard lock(mu_);
    if (closed_)
        return;
    sent_.add(event);
    (void)sender_.try_send(QueryEvent{QueryEvent::Stream{event}});
}

StreamedText ChannelStreamHandler::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(sent_, {});
}

void send_event(std::optional<QueryEventSender>& events, QueryEvent::Variant event) {
    if (events)
        (void)events->try_send(QueryEvent{std::move(event)});
}

}  // namespace ostrel::query
