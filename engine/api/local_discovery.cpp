/*
 * Turns a "/models" answer into model records, or into one ProviderError that tells how far the
 * exchange got. The request is built from the provider's base URL, key and extra headers, and the
 * body is read whole before the status is judged. A transport failure carries no status, while
 * later failures carry the one received. Context windows come from a fixed table of ids, not from
 * the server.
 */
#include "engine/api/local_discovery.hpp"

#include <array>

#include "base/json.hpp"
#include "engine/api/error_handling.hpp"

namespace ostrel::api {

namespace {

ProviderError discovery_error(const ProviderId& id, std::optional<std::uint16_t> status,
                              std::string message) {
    return ProviderError{id, ProviderError::Other{status, std::move(message), std::nullopt}};
}

}  // namespace

// Ids are compared whole, with no prefix matching: "o3-mini" gives 200000 and "gpt-5.2" gives
// 400000, but an id with a suffix added to either gets 128000.
std::uint32_t openai_route_context_window(std::string_view model_id) {
    static constexpr std::array<std::string_view, 3> kLarge{"o3", "o3-mini", "o4-mini"};
    static constexpr std::array<std::string_view, 10> kHuge{
        "gpt-5",   "gpt-5-mini",    "gpt-5-nano",    "gpt-5-chat-latest", "gpt-5.2",
        "gpt-5.4", "gpt-5.1-codex", "gpt-5.2-codex", "gpt-5.1-codex-max", "gpt-5.1-codex-mini"};
    for (auto id : kLarge)
        if (id == model_id)
            return 200000;
    for (auto id : kHuge)
        if (id == model_id)
            return 400000;
    return 128000;
}

Result<std::vector<ModelInfo>, ProviderError> discover_models_openai_route(
    const OpenAiCompatProvider& provider, const CancellationToken& cancel) {
    const ProviderId& id = provider.id();
    tolm::base::HttpRequest request;
    request.url = std::string(trim_trailing_slashes(provider.base_url())) + "/models";
    if (provider.api_key())
        request.headers.emplace_back("Authorization", "Bearer " + *provider.api_key());
    for (const auto& header : provider.extra_headers())
        request.headers.push_back(header);
    auto opened = provider.client().open_stream(request, cancel);
    if (!opened)
        return tolm::base::err(
            discovery_error(id, std::nullopt, "HTTP request failed: " + opened.error().message()));
    auto status = static_cast<std::uint16_t>(opened->status());
    auto body = read_whole_body(*opened);
    if (!body)
        return tolm::base::err(discovery_error(id, status, "Failed to read response body: " + body.error()));
    // The check comes after the read because parse_error_response needs the body text.
    if (status < 200 || status > 299)
        return tolm::base::err(parse_error_response(status, *body, id));
    auto parsed = tolm::base::parse_json(*body);
    if (!parsed)
        return tolm::base::err(
            discovery_error(id, status, "Failed to parse models JSON: " + parsed.error().to_string()));
    std::vector<ModelInfo> models;
    // JSON of an unexpected shape counts as a successful, empty listing; only text that does not
    // parse is an error.
    if (!parsed->is_object())
        return models;
    auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array())
        return models;
    for (const auto& entry : *data) {
        if (!entry.is_object())
            continue;
        auto model_id = entry.find("id");
        if (model_id == entry.end() || !model_id->is_string())
            continue;
        const auto& text = model_id->get_ref<const std::string&>();
        // The route gives no display name here, so the id fills both places.
        models.push_back(
            ModelInfo{text, id, text, openai_route_context_window(text), 16384, std::nullopt, std::nullopt});
    }
    return models;
}

}  // namespace ostrel::api
