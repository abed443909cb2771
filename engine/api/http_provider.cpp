/*
 * Turns a streamed HTTP response into provider events and maps failed requests and status probes
 * to provider errors and states. Bytes go from the response to a decoder that yields lines as
 * views, and a handler turns each line into items, which are handed out one by one before the next
 * line or chunk is touched. A failed read, a stall or an overlong line ends the stream with a last
 * error item. The remaining functions build HTTP clients that share a total timeout and check that
 * an API key fits in a header.
 */
#include "engine/api/http_provider.hpp"

#include <algorithm>

#include "engine/api/error_handling.hpp"
#include "engine/api/retry.hpp"
#include "engine/api/stream_parser.hpp"

namespace ostrel::api {

namespace {

// Works only when pulled: nothing is read from the response until next() has run out of both items
// and lines.
class SseLineStream final : public EventStream {
  public:
    SseLineStream(tolm::base::HttpStream response, ProviderId provider, SseLineHandler handler)
        : response_(std::move(response)), provider_(std::move(provider)), handler_(std::move(handler)) {}

    // Each pass takes the first source that has something: items, then the end, then a line, then
    // a new chunk. If a chunk holds two lines giving two items and none, the first two calls
    // return those items and the third goes past the second line to the next read.
    std::optional<StreamItem> next() override {
        while (true) {
            if (next_item_ < items_.size())
                return std::move(items_[next_item_++]);
            items_.clear();
            next_item_ = 0;
            // Checked only after the items are drained, so an error from fail() or closing items
            // from on_end still reach the caller before the stream reports its end. Lines still
            // waiting are dropped.
            if (ended_)
                return std::nullopt;
            if (next_line_ < lines_.size()) {
                handler_.on_line(lines_[next_line_++], items_);
                // Asked after the line is handled, so the items of the finishing line still go
                // out. on_end is not called on this path.
                if (handler_.finished && handler_.finished()) {
                    ended_ = true;
                    continue;
                }
                if (handler_.end_on_error) {
                    auto failed = std::find_if(items_.begin(), items_.end(),
                                               [](const StreamItem& item) { return !item.has_value(); });
                    // items_ holds just this line's items here. Of a value, an error and another
                    // value, the first two are kept and the error becomes the stream's last item.
                    if (failed != items_.end()) {
                        items_.erase(failed + 1, items_.end());
                        ended_ = true;
                    }
                }
                continue;
            }
            // The views must go before read_chunk() pushes again, since that push may change the
            // bytes they point to.
            lines_.clear();
            next_line_ = 0;
            read_chunk();
        }
    }

  private:
    void fail(std::string message) {
        ended_ = true;
        items_.push_back(tolm::base::err(ProviderError::stream_error(provider_, std::move(message))));
    }

    // A limit too far away to be a time point waits without a timer.
    std::chrono::steady_clock::time_point deadline() const {
        auto now = std::chrono::steady_clock::now();
        if (!handler_.stall_limit || handler_.stall_limit->count() < 0)
            return std::chrono::steady_clock::time_point::max();
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*handler_.stall_limit);
        if (now.time_since_epoch() > std::chrono::steady_clock::duration::max() - limit)
            return std::chrono::steady_clock::time_point::max();
        return now + limit;
    }

    void read_chunk() {
        // The deadline is worked out afresh for each read, so the limit bounds the silence between
        // chunks and not the length of the whole stream.
        auto read = response_.next_chunk(deadline());
        if (!read)
            return fail(handler_.read_error_prefix + read.error().message());
        switch (read->kind) {
            // deadline() sets a timer only if a limit is present, which is why the limit is read
            // here without a check.
            case tolm::base::StreamRead::Kind::deadline:
                return fail("Stream stalled: no data received for " +
                            std::to_string(handler_.stall_limit->count()) + "s; aborting to avoid hanging");
            case tolm::base::StreamRead::Kind::end:
                ended_ = true;
                if (handler_.on_end)
                    handler_.on_end(items_);
                return;
            case tolm::base::StreamRead::Kind::data:
                bytes_.push(std::move(read->bytes), lines_);
                if (bytes_.line_too_long())
                    fail(handler_.read_error_prefix + std::string(SseByteDecoder::kLineTooLong));
                return;
        }
    }

    tolm::base::HttpStream response_;
    ProviderId provider_;
    SseLineHandler handler_;
    SseByteDecoder bytes_;
    std::vector<std::string_view> lines_;  // views into bytes_, used up before its next push
    std::size_t next_line_ = 0;
    std::vector<StreamItem> items_;
    std::size_t next_item_ = 0;
    bool ended_ = false;
};

}  // namespace

EventStreamPtr make_sse_line_stream(tolm::base::HttpStream response, ProviderId provider,
                                    SseLineHandler handler) {
    return std::make_unique<SseLineStream>(std::move(response), std::move(provider), std::move(handler));
}

tolm::base::HttpClient provider_http_client() {
    tolm::base::HttpClientOptions options;
    options.total_timeout = request_timeout_limit();
    return tolm::base::HttpClient(std::move(options));
}

// The current client's total timeout replaces any set in the options, so swapping other settings
// keeps the request limit.
tolm::base::HttpClient provider_http_client(tolm::base::HttpClientOptions options,
                                            const tolm::base::HttpClient& current) {
    options.total_timeout = current.options().total_timeout;
    return tolm::base::HttpClient(std::move(options));
}

tolm::base::HttpClient provider_http_client(std::string ca_file, const tolm::base::HttpClient& current) {
    tolm::base::HttpClientOptions options;
    options.ca_file = std::move(ca_file);
    return provider_http_client(std::move(options), current);
}

std::chrono::seconds default_stall_limit() {
    // Never under ten minutes: a request limit of 300 s gives 600 s, one of 900 s gives 900 s.
    return std::max(std::chrono::seconds(600), request_timeout_limit());
}

Result<std::string, std::string> read_whole_body(tolm::base::HttpStream& response) {
    std::string body;
    while (true) {
        auto read = response.next_chunk();
        // A failed read discards the part already gathered; the caller gets the whole body or an
        // error.
        if (!read)
            return tolm::base::err(read.error().message());
        if (read->kind == tolm::base::StreamRead::Kind::end)
            return body;
        body += read->bytes;
    }
}

ProviderError stream_open_error(
    tolm::base::HttpStream& response,
    const std::function<ProviderError(std::uint16_t, std::string_view)>& map_error) {
    auto delay = retry_after(response.headers());
    auto body = read_whole_body(response);
    // If the body can't be read, the mapping runs on an empty one, so the status still decides.
    // The view passed in is valid only during this call.
    ProviderError error = map_error(static_cast<std::uint16_t>(response.status()), body ? *body : "");
    // A delay from the headers replaces any the mapping found, but only in the two kinds handled
    // here; other errors drop it.
    if (delay) {
        if (auto* limited = std::get_if<ProviderError::RateLimited>(&error.value))
            limited->retry_after = delay;
        else if (auto* server = std::get_if<ProviderError::ServerError>(&error.value))
            server->retry_after = delay;
    }
    return error;
}

ProviderError stream_open_error(tolm::base::HttpStream& response, const ProviderId& provider) {
    return stream_open_error(response, [&](std::uint16_t status, std::string_view body) {
        return parse_error_response(status, body, provider);
    });
}

namespace {

// Sends `request` without reading its body: a failed send is unavailable, a 2xx healthy, any other status
// what `other_status` makes of it.
template <class OtherStatus>
ProviderStatus unread_status(const tolm::base::HttpClient& client, tolm::base::HttpRequest request,
                             const CancellationToken& cancel, const OtherStatus& other_status) {
    request.max_body_bytes = 1;  // the body is not read
    // Truncation goes with the one-byte limit: a longer body must not turn an answered request
    // into a failed one.
    request.body_limit_mode = tolm::base::BodyLimitMode::truncate;
    auto response = client.send(request, cancel);
    if (!response)
        return ProviderStatus::unavailable(response.error().message());
    if (response->status >= 200 && response->status <= 299)
        return ProviderStatus::healthy();
    return other_status(response->status);
}

std::string status_words(int status) {
    return std::to_string(status) + " " + std::string(tolm::base::http_reason_phrase(status));
}

}  // namespace

// Any status outside 2xx counts as unavailable here, whereas listing_status keeps that for 401 and
// 403 and calls the rest degraded.
ProviderStatus models_endpoint_status(const tolm::base::HttpClient& client, std::string url,
                                      tolm::base::HttpHeaders headers, const CancellationToken& cancel) {
    tolm::base::HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return unread_status(client, std::move(request), cancel, [](int status) {
        return ProviderStatus::unavailable("models endpoint returned " + status_words(status));
    });
}

ProviderStatus listing_status(const tolm::base::HttpClient& client, tolm::base::HttpRequest request,
                              const CancellationToken& cancel, std::string_view what,
                              std::string_view auth_failed) {
    return unread_status(client, std::move(request), cancel, [&](int status) {
        if (status == 401 || status == 403)
            return ProviderStatus::unavailable(std::string(auth_failed));
        return ProviderStatus::degraded(std::string(what) + " returned " + status_words(status));
    });
}

bool header_can_carry(std::string_view value) {
    // The byte must be unsigned: as a signed char, UTF-8 bytes from 128 up would be negative, fall
    // below 32 and be refused. Line feed (10) and carriage return (13) are refused, tab is let
    // through, and an empty value passes.
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127)
            return false;
    return true;
}

std::optional<ProviderError> unusable_key_error(const ProviderId& provider, std::string_view key) {
    if (header_can_carry(key))
        return std::nullopt;
    return ProviderError{provider, ProviderError::AuthenticationFailed{
                                       "API key contains characters not allowed in an HTTP header"}};
}

const std::string& HttpProviderSettings::key_or_empty() const {
    // Static, so the returned reference outlives the call when no key is set; otherwise it refers
    // to the key inside these settings.
    static const std::string kEmpty;
    return api_key ? *api_key : kEmpty;
}

}  // namespace ostrel::api
