// Test-only helpers shared by the provider tests: a one-message request, draining an event stream, and one
// server-sent event frame around a JSON chunk. Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api::test {

// A request for `model` holding the one user message "你好".
inline ProviderRequest user_request(std::string model, std::uint32_t max_tokens) {
    ProviderRequest r;
    r.model = std::move(model);
    r.max_tokens = max_tokens;
    r.messages.push_back(Message::user("你好"));
    return r;
}

// Every item up to the end of the stream; the stream must stay ended afterwards.
inline std::vector<StreamItem> drain(EventStream& stream) {
    std::vector<StreamItem> items;
    while (auto item = stream.next())
        items.push_back(std::move(*item));
    EXPECT_FALSE(stream.next().has_value());
    return items;
}

// Whether two stream items are the same event or the same error.
inline bool same_item(const StreamItem& a, const StreamItem& b) {
    if (a.has_value() != b.has_value())
        return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
}

inline void expect_items(const std::vector<StreamItem>& got, const std::vector<StreamItem>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(same_item(got[i], want[i])) << "item " << i;
}

// One line per stream item, short enough to compare whole sequences: "start id model", "block i type",
// "text i ...", "reasoning i ...", "json i ...", "stop i", "delta reason input-tokens", "end", "error: ...";
// "other" for the rest.
inline std::string describe(const StreamItem& item) {
    if (!item)
        return "error: " + item.error().display();
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StreamEvent::MessageStart>)
                return "start " + e.id + " " + e.model;
            else if constexpr (std::is_same_v<E, StreamEvent::ContentBlockStart>)
                return "block " + std::to_string(e.index) + " " + std::string(e.content_block.type());
            else if constexpr (std::is_same_v<E, StreamEvent::TextDelta>)
                return "text " + std::to_string(e.index) + " " + e.text;
            else if constexpr (std::is_same_v<E, StreamEvent::ReasoningDelta>)
                return "reasoning " + std::to_string(e.index) + " " + e.text;
            else if constexpr (std::is_same_v<E, StreamEvent::InputJsonDelta>)
                return "json " + std::to_string(e.index) + " " + e.partial_json;
            else if constexpr (std::is_same_v<E, StreamEvent::ContentBlockStop>)
                return "stop " + std::to_string(e.index);
            else if constexpr (std::is_same_v<E, StreamEvent::MessageDelta>)
                return "delta " + (e.stop_reason ? std::string(e.stop_reason->forwarded()) : "-") + " " +
                       (e.usage ? std::to_string(e.usage->input_tokens) : "-");
            else if constexpr (std::is_same_v<E, StreamEvent::MessageStop>)
                return "end";
            else
                return "other";
        },
        item->value);
}

inline std::string sse(const nlohmann::json& chunk) {
    return "data: " + chunk.dump() + "\n\n";
}

// One chat-completions stream chunk: a single choice carrying `delta`, with its finish reason.
inline nlohmann::json chat_delta(nlohmann::json delta, nlohmann::json finish = nullptr) {
    return nlohmann::json{
        {"choices", nlohmann::json::array({nlohmann::json{{"delta", std::move(delta)},
                                                          {"finish_reason", std::move(finish)}}})}};
}

// A provider that serves nothing: calls fail ("fake"), a stream is empty, no models. It keeps the key it was
// built with and answers health checks as scripted, counting them.
class FakeProvider final : public LlmProvider {
  public:
    explicit FakeProvider(std::string id, std::string key = {},
                          Result<ProviderStatus, ProviderError> health = ProviderStatus::healthy())
        : id_{std::move(id)}, key_(std::move(key)), health_(std::move(health)) {}
    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Fake"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest,
                                                           const CancellationToken&) const override {
        return tolm::base::err(ProviderError::other(id_, "fake"));
    }
    Result<EventStreamPtr, ProviderError> create_message_stream(ProviderRequest,
                                                                const CancellationToken&) const override {
        return make_event_stream(std::vector<StreamItem>{});
    }
    Result<std::vector<ModelInfo>, ProviderError> discover_models(const CancellationToken&) const override {
        return std::vector<ModelInfo>{};
    }
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken&) const override {
        ++health_checks;
        return health_;
    }
    ProviderCapabilities capabilities() const override { return capability_rows::kBasic; }
    const std::string& key() const { return key_; }

    mutable int health_checks = 0;

  private:
    ProviderId id_;
    std::string key_;
    Result<ProviderStatus, ProviderError> health_;
};

}  // namespace ostrel::api::test
