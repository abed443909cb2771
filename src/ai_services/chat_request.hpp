// What the assistant's chat sends to an AI service, decided in one place so that the connection test sends
// the same: which of the engine's providers carries it, the endpoint's URL (and the root the engine's
// clients build it from), the version headers of the Messages protocol, the output limit the chat asks for
// with the model, the reasoning settings of its requests, that it asks for a stream, and the models its
// provider refuses to send for.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "engine/api/retry.hpp"
#include "engine/core/prompt_types.hpp"
#include "src/ai_services/records.hpp"

namespace tolm::ai_services {

// The effort every turn of the chat asks for; a request whose output limit leaves its reasoning little room
// reasons at a lower one (ostrel::query::effort_within_output_limit).
inline constexpr ostrel::core::EffortLevel kChatEffort = ostrel::core::EffortLevel::Medium;

// The engine provider that carries a service's chat: the Messages client for protocol "anthropic" (exactly);
// for any other protocol DeepSeek's provider, with its thinking switched off, when the service is DeepSeek
// (its id or its model's name says so, or its base URL is on DeepSeek's official host), else OpenAI's Chat
// Completions provider at the service's base URL.
enum class ChatProvider { Anthropic, DeepSeek, OpenAi };
ChatProvider chat_provider(std::string_view provider_id, std::string_view protocol, std::string_view model,
                           std::string_view base_url, const Endpoints& endpoints = Endpoints::official());

// The host of a URL as DeepSeek detection reads it: scheme, user information and port dropped, IPv6
// brackets removed.
std::string service_host(std::string_view url);

struct ChatEndpoint {
    // The base URL trimmed, without trailing "/" and without one trailing "/v1": what the engine's Messages
    // client and Chat Completions provider append their "/v1/..." paths to.
    std::string root;
    // The URL a chat request is posted to: root + "/v1/messages" for protocol "anthropic", else root +
    // "/v1/chat/completions".
    std::string url;
};

// The endpoint of a service whose base URL is `base`; a blank base is the protocol's official endpoint.
ChatEndpoint chat_endpoint(std::string_view protocol, std::string_view base,
                           const Endpoints& endpoints = Endpoints::official());

// The headers a chat request of the Messages protocol carries besides its key and content type:
// "anthropic-version" and "anthropic-beta" with the values of the engine's Messages client.
std::vector<std::pair<std::string, std::string>> anthropic_version_headers();

// How many output tokens the chat asks `model` for: the engine's default, capped by the model catalogue and
// by what a service said of the model in this process.
std::uint32_t chat_output_limit(std::string_view protocol, std::string_view model);

// The body field that carries the output limit: "max_completion_tokens" for the OpenAI reasoning models on
// the OpenAI protocol (as the chat's provider writes it), else "max_tokens".
std::string_view output_limit_field(std::string_view protocol, std::string_view model);

// The reasoning fields of a chat request to `model`, as its provider writes them into the body at the
// chat's effort: for the Messages client, the thinking (only for a model that takes it: the catalogue's flag
// and what a service refused in this process; its budget below chat_output_limit) and the effort word; for
// OpenAI's provider the reasoning effort of its reasoning models, lowered where chat_output_limit leaves it
// little room; for DeepSeek's, thinking switched off. An empty object when none apply.
nlohmann::json chat_reasoning_fields(ChatProvider provider, std::string_view model);

// The fields that make a request the chat's streamed one: "stream" true, and for Chat Completions the usage
// asked for at the stream's end, as the chat's OpenAI and DeepSeek providers ask for it.
nlohmann::json chat_stream_fields(std::string_view protocol);

// The retries of the chat's conversation loop: how many requests more it sends after a failed one, and how
// long it waits before each (the engine's back-off, or what the service asked for).
ostrel::api::RetryConfig chat_retry();

// What the chat makes of an answer outside 2xx, read (its body included) as the chat's provider reads it:
// whether and when the loop sends again (`decision`), and whether the service refused for now, rate-limited
// or overloaded (`temporary`); with the body's text (empty when it could not be read).
struct ChatRefusal {
    ostrel::api::RetryDecision decision;
    bool temporary = false;
    std::string body;
};
ChatRefusal chat_refusal(ChatProvider provider, base::HttpStream& response);
// The same of an error event at the start of a 2xx stream (its "type" and "message").
ChatRefusal chat_stream_refusal(std::string_view error_type, std::string_view message);

// A model the chat's provider refuses before it sends anything (OpenAI's provider does not send for the
// models that need the Responses API), with the models it suggests instead and its own refusal text.
struct RefusedModel {
    std::vector<std::string> supported;
    std::string message;
};
std::optional<RefusedModel> refused_model(ChatProvider provider, std::string_view model);

}  // namespace tolm::ai_services
