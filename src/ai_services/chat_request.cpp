#include "src/ai_services/chat_request.hpp"

#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/model_registry.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/api/output_limit.hpp"
#include "engine/core/config.hpp"

namespace tolm::ai_services {

ChatEndpoint chat_endpoint(std::string_view protocol, std::string_view base, const Endpoints& endpoints) {
    std::string root(base::utf8::trim(base));
    if (root.empty())
        root = endpoints.for_protocol(protocol);
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (root.ends_with("/v1"))
        root.resize(root.size() - 3);
    ChatEndpoint e;
    e.url = root + (protocol == "anthropic" ? "/v1/messages" : "/v1/chat/completions");
    e.root = std::move(root);
    return e;
}

std::vector<std::pair<std::string, std::string>> anthropic_version_headers() {
    const ostrel::api::ClientConfig client;
    return {{"anthropic-version", client.api_version}, {"anthropic-beta", client.beta_features}};
}

std::uint32_t chat_output_limit(std::string_view protocol, std::string_view model) {
    // The catalogue the chat's loop reads: the embedded one and its cache file.
    const auto registry = ostrel::api::load_model_registry(ostrel::core::Config{});
    const auto listed = ostrel::api::catalogue_output_limit(
        registry, protocol == "anthropic" ? "anthropic" : "openai", model);
    return ostrel::api::request_output_limit(ostrel::api::kDefaultMaxTokens, listed, model);
}

std::string_view output_limit_field(std::string_view protocol, std::string_view model) {
    return protocol != "anthropic" && ostrel::api::openai_reasoning_model(model) ? "max_completion_tokens"
                                                                                 : "max_tokens";
}

}  // namespace tolm::ai_services
