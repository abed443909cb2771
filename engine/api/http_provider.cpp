#include "engine/api/http_provider.hpp"

#include <algorithm>

#include "engine/api/error_handling.hpp"
#include "engine/api/retry.hpp"

namespace ostrel::api {

tolm::base::HttpClient provider_http_client() {
    tolm::base::HttpClientOptions options;
    options.total_timeout = request_timeout_limit();
    return tolm::base::HttpClient(std::move(options));
}

tolm::base::HttpClient provider_http_client(tolm::base::HttpClientOptions options,
                                            const tolm::base::HttpClient& current) {
    options.total_timeout = current.options().total_timeout;
    return tolm::base::HttpClient(std::move(options));
}

std::chrono::seconds default_stall_limit() {
    return std::max(std::chrono::seconds(600), request_timeout_limit());
}

Result<std::string, std::string> read_whole_body(tolm::base::HttpStream& response) {
    std::string body;
    while (true) {
        auto read = response.next_chunk();
        if (!read)
            return tolm::base::err(read.error().message());
        if (read->kind == tolm::base::StreamRead::Kind::end)
            return body;
        body += read->bytes;
    }
}

ProviderError stream_open_error(tolm::base::HttpStream& response, const ProviderId& provider) {
    auto delay = retry_after(response.headers());
    auto body = read_whole_body(response);
    ProviderError error =
        parse_error_response(static_cast<std::uint16_t>(response.status()), body ? *body : "", provider);
    if (delay) {
        if (auto* limited = std::get_if<ProviderError::RateLimited>(&error.value))
            limited->retry_after = delay;
        else if (auto* server = std::get_if<ProviderError::ServerError>(&error.value))
            server->retry_after = delay;
    }
    return error;
}

const std::string& HttpProviderSettings::key_or_empty() const {
    static const std::string kEmpty;
    return api_key ? *api_key : kEmpty;
}

}  // namespace ostrel::api
