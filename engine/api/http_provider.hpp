// The settings every HTTP model provider holds (where it sends, with which key and extra headers, through
// which client, how long a stream may wait for a chunk) and the with_* builders over them, written once.
// A provider derives from HttpProviderBuilders<Itself> and publishes the builders that make sense for it
// with a using-declaration; each builder returns a changed copy, so a built provider stays read-only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

// The HTTP client of a provider: its total time limit is REQUEST_TIMEOUT_SECS when made.
tolm::base::HttpClient provider_http_client();
// A client with other options (a CA file, pinned addresses...) that keeps the time limit of `current`.
tolm::base::HttpClient provider_http_client(tolm::base::HttpClientOptions options,
                                            const tolm::base::HttpClient& current);

// A client that trusts the certificate authorities of `ca_file` (tests' loopback servers) and keeps the time
// limit of `current`.
tolm::base::HttpClient provider_http_client(std::string ca_file, const tolm::base::HttpClient& current);

// The stall limit for a stream opened now: the larger of 600 s and REQUEST_TIMEOUT_SECS.
std::chrono::seconds default_stall_limit();

// Reads the rest of a response body; the error text on failure.
Result<std::string, std::string> read_whole_body(tolm::base::HttpStream& response);

// The error for a streaming request answered with a status outside 2xx: the shared error parser over the
// body, with the server's retry delay (headers) overriding the parser's for rate limits and server errors.
ProviderError stream_open_error(tolm::base::HttpStream& response, const ProviderId& provider);
// The same with a vendor's own error mapping of (status, body).
ProviderError stream_open_error(
    tolm::base::HttpStream& response,
    const std::function<ProviderError(std::uint16_t, std::string_view)>& map_error);

// Whether the provider answers a GET of its models endpoint with a 2xx; the body is not read.
ProviderStatus models_endpoint_status(const tolm::base::HttpClient& client, std::string url,
                                      tolm::base::HttpHeaders headers, const CancellationToken& cancel);

// A GET of a listing endpoint as a health check, its body not read: 2xx healthy, 401 and 403 unavailable
// `auth_failed`, any other status degraded "`what` returned <status> <reason phrase>".
ProviderStatus listing_status(const tolm::base::HttpClient& client, tolm::base::HttpRequest request,
                              const CancellationToken& cancel, std::string_view what,
                              std::string_view auth_failed = "authentication failed");

// Whether a header value can carry `value`: no control byte but tab, no DEL.
bool header_can_carry(std::string_view value);
// AuthenticationFailed "API key contains characters not allowed in an HTTP header" when `key` cannot go into
// a header; the key itself is never part of the error.
std::optional<ProviderError> unusable_key_error(const ProviderId& provider, std::string_view key);

// What a vendor's event stream does with the lines of a server-sent-event body.
struct SseLineHandler {
    // One complete line (without its line feed; a carriage return before it is kept).
    std::function<void(std::string_view line, std::vector<StreamItem>& out)> on_line;
    // At the end of the body, when given.
    std::function<void(std::vector<StreamItem>& out)> on_end;
    // Put before the HTTP client's text when a read fails.
    std::string read_error_prefix = "Stream read error: ";
    // How long one wait for a chunk may last; none: only the client's limits apply.
    std::optional<std::chrono::seconds> stall_limit;
    // An error item from on_line ends the stream (on_end is not called then).
    bool end_on_error = false;
    // When given and true after a line, the stream ends there: the rest of the body is not read.
    std::function<bool()> finished;
};

// The event stream over an open 2xx response: chunks cut into lines by SseByteDecoder (16 MiB per line at
// most) and handed to `handler`. A failed read, a stall or an over-long line ends the stream with one
// StreamError.
EventStreamPtr make_sse_line_stream(tolm::base::HttpStream response, ProviderId provider,
                                    SseLineHandler handler);

struct HttpProviderSettings {
    explicit HttpProviderSettings(ProviderId id_, std::string base_url_ = {},
                                  std::optional<std::string> api_key_ = std::nullopt)
        : id(std::move(id_)), base_url(std::move(base_url_)), api_key(std::move(api_key_)) {}

    ProviderId id;
    std::string base_url;
    std::optional<std::string> api_key;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // Made when the settings are made, so REQUEST_TIMEOUT_SECS is read then and stays fixed.
    tolm::base::HttpClient client = provider_http_client();
    std::optional<std::chrono::seconds> stall_limit;

    // The key, or the empty text when there is none.
    const std::string& key_or_empty() const;
    std::chrono::seconds stall_limit_or_default() const {
        return stall_limit.value_or(default_stall_limit());
    }
};

template <class Provider>
class HttpProviderBuilders {
  public:
    const std::string& base_url() const { return http_.base_url; }
    const std::optional<std::string>& api_key() const { return http_.api_key; }
    const std::vector<std::pair<std::string, std::string>>& extra_headers() const {
        return http_.extra_headers;
    }
    const tolm::base::HttpClient& client() const { return http_.client; }

  protected:
    explicit HttpProviderBuilders(HttpProviderSettings settings) : http_(std::move(settings)) {}

    Provider with_base_url(std::string url) const {
        return changed([&](HttpProviderSettings& s) { s.base_url = std::move(url); });
    }
    // The empty key removes the key.
    Provider with_api_key(std::string key) const {
        return changed([&](HttpProviderSettings& s) {
            if (key.empty())
                s.api_key.reset();
            else
                s.api_key = std::move(key);
        });
    }
    // Appended; nothing is replaced or checked here (an invalid value fails the request that carries it).
    Provider with_header(std::string name, std::string value) const {
        return changed([&](HttpProviderSettings& s) {
            s.extra_headers.emplace_back(std::move(name), std::move(value));
        });
    }
    // Transport settings (a CA file for loopback TLS, pinned addresses); the time limit stays the one read
    // when the provider was made.
    Provider with_client_options(tolm::base::HttpClientOptions options) const {
        return changed(
            [&](HttpProviderSettings& s) { s.client = provider_http_client(std::move(options), s.client); });
    }
    // How long the event stream waits for one chunk before giving up.
    Provider with_stall_limit(std::chrono::seconds limit) const {
        return changed([&](HttpProviderSettings& s) { s.stall_limit = limit; });
    }

    template <class Change>
    Provider changed(Change&& change) const {
        Provider copy = static_cast<const Provider&>(*this);
        change(copy.http_);
        return copy;
    }

    HttpProviderSettings http_;
};

}  // namespace ostrel::api
