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

inline std::string sse(const nlohmann::json& chunk) {
    return "data: " + chunk.dump() + "\n\n";
}

}  // namespace ostrel::api::test
