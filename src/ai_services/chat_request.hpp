// What the assistant's chat sends to an AI service, decided in one place so that the connection test sends
// the same: the endpoint's URL (and the root the engine's clients build it from), the version headers of the
// Messages protocol, and the output limit the chat asks for with the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/ai_services/records.hpp"

namespace tolm::ai_services {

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

}  // namespace tolm::ai_services
