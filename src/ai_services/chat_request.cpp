/*
 * Holds the parts of a chat request that differ between services: address, headers, output limit,
 * reasoning and stream fields, and the reading of refusals. chat_provider sorts a configuration
 * into one of three providers, and the reasoning and refusal functions branch on that result,
 * while the address and limit functions need only the protocol, where whatever is not "anthropic"
 * is handled as OpenAI-compatible. The rules themselves come from the engine's API code, so that
 * the chat applies the same limits and retry decisions as the engine.
 */
#include "src/ai_services/chat_request.hpp"

#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/api/effort_support.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/model_registry.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/api/options.hpp"
#include "engine/api/output_limit.hpp"
#include "engine/core/config.hpp"
#include "engine/query/route.hpp"

namespace tolm::ai_services {

namespace {

// The catalogue the chat's loop reads: the embedded one and its cache file.
ostrel::api::ModelRegistry chat_catalogue() {
    return ostrel::api::load_model_registry(ostrel::core::Config{});
}

}  // namespace

ChatProvider chat_provider(std::string_view provider_id, std::string_view protocol, std::string_view model,
                           std::string_view base_url, const Endpoints& endpoints) {
    // The protocol decides first: a DeepSeek model reached through the "anthropic" protocol is
    // handled as Anthropic, because the request format follows the protocol.
    if (protocol == "anthropic")
        return ChatProvider::Anthropic;
    const auto lower = [](std::string_view text) {
        return base::utf8::to_ascii_lower(base::utf8::trim(text));
    };
    // Any one of the three signs is enough: the provider id, the start of the model name or the
    // host. A model entered as " DeepSeek-Chat" matches after trimming and lowering, even behind
    // another host.
    const bool deepseek = lower(provider_id) == "deepseek" || lower(model).starts_with("deepseek") ||
                          lower(service_host(base_url)) == lower(service_host(endpoints.deepseek));
    return deepseek ? ChatProvider::DeepSeek : ChatProvider::OpenAi;
}

std::string service_host(std::string_view url) {
    url = base::utf8::trim(url);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    // The path, query and fragment are cut off before the search for "@", since an "@" in the path
    // would otherwise be taken for the end of a user part.
    auto authority = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // An IPv6 host contains colons itself, so the bracketed form is handled before the cut at the
    // port: "[::1]:8080" gives "::1", where a cut at the first colon would leave only "[".
    if (authority.starts_with('[')) {
        authority.remove_prefix(1);
        return std::string(authority.substr(0, authority.find(']')));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// Accepts a base address with or without "/v1" and trailing slashes: "host.example",
// "host.example/v1" and "host.example/v1/" all give the root "host.example". A blank base falls
// back to the protocol's default endpoint.
ChatEndpoint chat_endpoint(std::string_view protocol, std::string_view base, const Endpoints& endpoints) {
    std::string root(base::utf8::trim(base));
    if (root.empty())
        root = endpoints.for_protocol(protocol);
    // Slashes go before the "/v1" test, because "/v1/" does not end with "/v1" and the address
    // would then contain the version twice.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (root.ends_with("/v1"))
        root.resize(root.size() - 3);
    ChatEndpoint e;
    // The url is built while root still holds its text; the next statement moves it away.
    e.url = root + (protocol == "anthropic" ? "/v1/messages" : "/v1/chat/completions");
    e.root = std::move(root);
    return e;
}

std::vector<std::pair<std::string, std::string>> anthropic_version_headers() {
    const ostrel::api::ClientConfig client;
    // Both values are the defaults of the engine's client configuration, so a change there reaches
    // the chat as well.
    return {{"anthropic-version", client.api_version}, {"anthropic-beta", client.beta_features}};
}

// Each call loads the catalogue anew. A model used through any protocol but "anthropic" is looked
// up under "openai", DeepSeek models included.
std::uint32_t chat_output_limit(std::string_view protocol, std::string_view model) {
    const auto registry = chat_catalogue();
    const auto listed = ostrel::api::catalogue_output_limit(
        registry, protocol == "anthropic" ? "anthropic" : "openai", model);
    return ostrel::api::request_output_limit(ostrel::api::kDefaultMaxTokens, listed, model);
}

std::string_view output_limit_field(std::string_view protocol, std::string_view model) {
    // OpenAI's reasoning models take their limit as "max_completion_tokens" and not as
    // "max_tokens".
    return protocol != "anthropic" && ostrel::api::openai_reasoning_model(model) ? "max_completion_tokens"
                                                                                 : "max_tokens";
}

nlohmann::json chat_reasoning_fields(ChatProvider provider, std::string_view model) {
    namespace effort = ostrel::api::effort_support;
    const auto wanted = effort::thinking_switch(kChatEffort);
    // Starts as an empty object and not as null, so a provider that adds nothing still gives
    // fields that can be merged into the request.
    nlohmann::json fields = nlohmann::json::object();
    switch (provider) {
        case ChatProvider::Anthropic: {
            const auto registry = chat_catalogue();
            // The reasoning is worked out against the same output limit that chat_output_limit
            // gives for the request, because Anthropic counts thinking tokens towards max_tokens.
            const auto reasoning = effort::request_reasoning(
                model, kChatEffort, wanted, ostrel::api::catalogue_reasoning(registry, "anthropic", model),
                chat_output_limit("anthropic", model));
            // Thinking and effort are independent of each other: a part that the engine leaves
            // unset adds no key at all, not a null.
            if (reasoning.thinking)
                fields["thinking"] = ostrel::api::anthropic::to_json(*reasoning.thinking);
            if (reasoning.effort)
                fields["output_config"] =
                    ostrel::api::anthropic::to_json(ostrel::api::anthropic::OutputConfig{*reasoning.effort});
            break;
        }
        case ChatProvider::OpenAi:
            ostrel::api::merge_openai_compatible_options(
                fields,
                ostrel::query::build_provider_options("openai", model,
                                                      ostrel::query::effort_within_output_limit(
                                                          kChatEffort, chat_output_limit("openai", model)),
                                                      wanted.on, wanted.budget));
            break;
        case ChatProvider::DeepSeek:
            // Thinking is switched off explicitly here, whatever kChatEffort says.
            fields["thinking"] = {{"type", "disabled"}};
            break;
    }
    return fields;
}

nlohmann::json chat_stream_fields(std::string_view protocol) {
    if (protocol == "anthropic")
        return {{"stream", true}};
    // An OpenAI-style stream reports its token usage only when asked to; Anthropic's stream events
    // carry it without a request.
    return {{"stream", true}, {"stream_options", {{"include_usage", true}}}};
}

ostrel::api::RetryConfig chat_retry() {
    return ostrel::api::RetryConfig{};
}

// Consumes the response body, so it can be called once per response. It keeps the body text next
// to the engine's decision and the flag for a temporary refusal.
ChatRefusal chat_refusal(ChatProvider provider, base::HttpStream& response) {
    namespace api = ostrel::api;
    ChatRefusal refusal;
    if (provider == ChatProvider::Anthropic) {
        const auto delay = api::retry_after(response.headers());
        // A body that cannot be read counts as empty, so the status and the retry delay still lead
        // to a decision. Invalid UTF-8 is replaced, since the text is parsed and kept.
        refusal.body = base::utf8::lossy(api::read_whole_body(response).value_or(""));
        const auto error = api::AnthropicClient::parse_api_error(
            static_cast<std::uint16_t>(response.status()), refusal.body, delay);
        refusal.decision = api::classify_engine_error(error);
        refusal.temporary = api::is_temporary_refusal(error);
        return refusal;
    }
    const ostrel::core::ProviderId id{provider == ChatProvider::DeepSeek ? "deepseek" : "openai"};
    // The body is available only inside this callback, so it is copied out there. If the callback
    // is not called, refusal.body stays empty.
    const auto error = api::stream_open_error(response, [&](std::uint16_t status, std::string_view body) {
        refusal.body = std::string(body);
        return api::parse_error_response(status, body, id);
    });
    refusal.decision = api::classify_provider_error(error);
    refusal.temporary = api::is_temporary_refusal(error);
    return refusal;
}

// For an error that arrives inside a stream: there is no HTTP status to judge by, only the type
// and message, and the body is left empty.
ChatRefusal chat_stream_refusal(std::string_view error_type, std::string_view message) {
    return {ostrel::api::classify_stream_error(error_type, message),
            ostrel::api::is_temporary_refusal(error_type, message),
            {}};
}

// An empty answer means that this check does not object to the model; it is made for OpenAi only.
// Otherwise the answer carries the models to offer instead and the message.
std::optional<RefusedModel> refused_model(ChatProvider provider, std::string_view model) {
    if (provider != ChatProvider::OpenAi)
        return std::nullopt;
    auto message = ostrel::api::openai_refused_model_message(model);
    if (!message)
        return std::nullopt;
    return RefusedModel{
        {ostrel::api::kOpenAiGuardAlternatives.begin(), ostrel::api::kOpenAiGuardAlternatives.end()},
        std::move(*message)};
}

}  // namespace tolm::ai_services
