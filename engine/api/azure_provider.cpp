/*
 * Talks to OpenAI models deployed on Azure: it builds the deployment's URL, sends the shared
 * OpenAI chat body and hands the answer to the shared OpenAI readers. Each URL starts from host(),
 * which refuses a malformed resource name before anything is sent. Both create_ methods get their
 * request from chat_request and differ in the stream flag and in how they treat the opened answer.
 * The with_ methods return changed copies and leave the original as it was.
 */
#include "engine/api/azure_provider.hpp"

#include "base/json.hpp"
#include "base/percent.hpp"
#include "engine/api/compat_provider.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
using tolm::base::HttpError;
using tolm::base::HttpErrorCode;

HttpError invalid_url(std::string detail) {
    return HttpError{HttpErrorCode::invalid_url, std::move(detail), false};
}

// Azure streams have no limit between chunks of their own; only the whole-request limit applies.
std::chrono::seconds no_stall_limit() {
    // Taking the clock's own maximum and rounding down to seconds gives a value that converts back
    // to clock ticks without overflow, which seconds::max() would not on a nanosecond clock. There
    // the result is about 9.2 billion seconds, or 292 years.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
}

}  // namespace

// Accepts 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end: "my-res"
// passes, while "-res", "a.b" and "a/b" fail. The empty test has to come first, since front() and
// back() need a character.
bool is_dns_label(std::string_view name) {
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-')
        return false;
    for (char c : name) {
        // Explicit ranges keep the answer independent of the locale and reject every byte outside
        // ASCII.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

AzureProvider::AzureProvider(std::string resource_name, std::string api_key)
    : HttpProviderBuilders(HttpProviderSettings({"azure"}, {}, std::move(api_key))),
      resource_name_(std::move(resource_name)),
      api_version_(kAzureDefaultApiVersion),
      service_domain_(kAzureDefaultServiceDomain) {}

// Both the key and the resource name are needed, otherwise there is no provider. The name's form
// is not checked here; a bad one shows up as an error when a URL is first built.
std::optional<AzureProvider> AzureProvider::from_env() {
    auto key = core::env_utf8("AZURE_API_KEY");
    if (!key)
        return std::nullopt;
    auto resource = core::env_utf8("AZURE_RESOURCE_NAME");
    if (!resource)
        return std::nullopt;
    AzureProvider provider(std::move(*resource), std::move(*key));
    if (auto version = core::env_utf8("AZURE_API_VERSION"))
        provider.api_version_ = std::move(*version);
    return provider;
}

AzureProvider AzureProvider::with_api_version(std::string version) const {
    AzureProvider copy = *this;
    copy.api_version_ = std::move(version);
    return copy;
}

AzureProvider AzureProvider::with_service_domain(std::string domain) const {
    AzureProvider copy = *this;
    copy.service_domain_ = std::move(domain);
    return copy;
}

// The resource name becomes the first label of the host, so a "." or "/" inside it would change
// which host the request reaches.
Result<std::string, HttpError> AzureProvider::host() const {
    if (!is_dns_label(resource_name_))
        return tolm::base::err(invalid_url("the Azure resource name is not a DNS label"));
    return "https://" + resource_name_ + "." + service_domain_;
}

Result<std::string, HttpError> AzureProvider::chat_url(std::string_view deployment) const {
    auto base = host();
    if (!base)
        return base;
    // "." and ".." would be taken as path steps, whatever their encoding.
    if (deployment.empty() || deployment == "." || deployment == "..")
        return tolm::base::err(invalid_url("the Azure deployment name is not a path segment"));
    // The deployment is encoded as a single segment, so a "/" in its name cannot add a path step.
    return *base + "/openai/deployments/" + tolm::base::percent_encode(deployment) +
           "/chat/completions?api-version=" + tolm::base::percent_encode(api_version_);
}

Result<std::string, HttpError> AzureProvider::models_url() const {
    auto base = host();
    if (!base)
        return base;
    return *base + "/openai/models?api-version=" + tolm::base::percent_encode(api_version_);
}

json AzureProvider::build_body(const ProviderRequest& request, bool stream) const {
    return build_openai_chat_body(request, http_.id.id, stream);
}

Result<tolm::base::HttpRequest, HttpError> AzureProvider::chat_request(const ProviderRequest& request,
                                                                       bool stream) const {
    // The request's model is used as the deployment name in the URL.
    auto url = chat_url(request.model);
    if (!url)
        return tolm::base::err(url.error());
    tolm::base::HttpRequest http;
    http.method = "POST";
    http.url = std::move(*url);
    http.headers.emplace_back("api-key", http_.key_or_empty());
    http.headers.emplace_back("Content-Type", "application/json");
    if (stream)
        http.headers.emplace_back("Accept", "text/event-stream");
    // Compact output with the replace handler: invalid UTF-8 in a message becomes the replacement
    // character, where the default handler would throw.
    http.body = build_body(request, stream).dump(-1, ' ', false, json::error_handler_t::replace);
    return http;
}

Result<ProviderResponse, ProviderError> AzureProvider::create_message(ProviderRequest request,
                                                                      const CancellationToken& cancel) const {
    auto http = chat_request(request, false);
    if (!http)
        return tolm::base::err(http_request_failed(http_.id, http.error()));
    // The non-streaming call opens a stream as well. Its status is not examined here; the opened
    // answer goes as it is to read_chat_completion.
    auto opened = http_.client.open_stream(*http, cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(http_.id, opened.error()));
    return read_chat_completion(*opened, http_.id);
}

Result<EventStreamPtr, ProviderError> AzureProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto http = chat_request(request, true);
    if (!http)
        return tolm::base::err(http_request_failed(http_.id, http.error()));
    auto opened = http_.client.open_stream(*http, cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(http_.id, opened.error()));
    // This has to come before the event stream is made: an answer outside 200 to 299 is returned
    // as an error at once, so the caller never gets a stream for it.
    if (opened->status() < 200 || opened->status() > 299)
        return tolm::base::err(stream_open_error(*opened, http_.id));
    return make_openai_event_stream(std::move(*opened), http_.id, no_stall_limit(), "Azure");
}

// Succeeds with an empty list and sends nothing, so callers must not take the empty list as a sign
// that no deployment exists.
Result<std::vector<ModelInfo>, ProviderError> AzureProvider::discover_models(const CancellationToken&) const {
    return std::vector<ModelInfo>{};
}

Result<ProviderStatus, ProviderError> AzureProvider::health_check(const CancellationToken& cancel) const {
    auto url = models_url();
    // A bad resource name is reported as an unavailable status inside a successful result, not as
    // a ProviderError.
    if (!url)
        return ProviderStatus::unavailable(url.error().message());
    tolm::base::HttpRequest request;
    request.url = std::move(*url);
    request.headers.emplace_back("api-key", http_.key_or_empty());
    // The models URL names no deployment, so this check does not show that a particular deployment
    // exists.
    return listing_status(http_.client, std::move(request), cancel, "models endpoint");
}

}  // namespace ostrel::api
