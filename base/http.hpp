// The HTTP(S) client every subsystem uses. It never goes through a proxy unless one is given (the
// environment's proxy variables are ignored), never follows a redirect unless asked, always verifies TLS,
// caps the body it is willing to hold and refuses header names or values that could split a request. Long
// answers are pulled chunk by chunk through HttpStream, which reads from the network only while its consumer
// waits, so memory stays flat however large the body is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace tolm::base {

enum class HttpErrorCode {
    invalid_url,
    invalid_method,
    invalid_header,
    invalid_option,
    resolve_failed,
    connect_failed,
    proxy_failed,
    tls,
    timeout,
    send_failed,
    receive_failed,
    protocol,
    too_large,
    too_many_redirects,
    redirect_refused,
    cancelled,
    other,
};

// The display text of an error kind, e.g. "connection failed".
std::string_view http_error_text(HttpErrorCode code);

struct HttpError {
    HttpErrorCode code = HttpErrorCode::other;
    // What went wrong in detail (curl's message, the offending header name...). Never holds header values.
    std::string detail;
    // True when the failure came after the response head had arrived, while the body was being read.
    bool in_body = false;

    // The display text followed by the detail: "connection failed: Connection refused".
    std::string message() const;
};

// The standard reason phrase of a status code ("Not Found" for 404); empty for codes without one.
std::string_view http_reason_phrase(int status);

// Header names must be RFC 9110 tokens; values may hold anything but CR, LF and NUL. Both are checked before
// a request leaves, so that text from outside cannot add headers or split the request.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to case; nullopt when absent.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpProxy {
    enum class Kind { http, socks5 };
    Kind kind = Kind::http;
    std::string host;
    std::uint16_t port = 0;
    // SOCKS5 only: let the proxy resolve host names (socks5h) instead of resolving them here.
    bool remote_dns = true;
};

// Connects to `addresses` (IP literals) whenever a URL names host:port; no name resolution happens for it.
struct PinnedAddress {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

// Connects to connect_host:connect_port whenever a URL names host:port; TLS still checks `host`.
struct ConnectTo {
    std::string host;
    std::uint16_t port = 0;
    std::string connect_host;
    std::uint16_t connect_port = 0;
};

// Connections, and TLS sessions, kept between the requests of the clients given one: a run of requests to
// one server then pays its handshakes once. Safe to share between threads.
class HttpConnectionPool;
std::shared_ptr<HttpConnectionPool> make_connection_pool();

struct HttpClientOptions {
    std::optional<HttpProxy> proxy;
    // A PEM file of trusted certificate authorities in place of the system's.
    std::optional<std::string> ca_file;
    // PEM text of one or more certificates trusted as roots besides the system's (or ca_file's); create()
    // refuses text that holds no readable certificate.
    std::optional<std::string> extra_root_pem;
    // SHA-256 of the DER form of the server's own (end-entity) certificate. When set, this comparison takes
    // the place of the chain, name and validity checks; the handshake still has to prove that the server
    // holds the key of that certificate. A mismatch fails the handshake, before any request is sent (tls).
    std::optional<std::array<std::uint8_t, 32>> pinned_leaf_sha256;
    // Every body must end in a way that tells it from a cut. Only HTTP/1.1 is asked for: over HTTP/2 curl
    // takes a stream reset with NO_ERROR, which may come before the end, for the end. An HTTPS body that only
    // the connection's end delimits (no Content-Length, no chunking) is complete only when the server ended
    // TLS with close_notify; a connection that just closes reads as a failed read (receive_failed), and so
    // does a body whose Content-Length is not one valid number (each copy and list item the same), which
    // curl would end wherever the number it reads says. Not with a connection pool.
    bool require_known_end = false;
    std::vector<PinnedAddress> pinned;
    std::vector<ConnectTo> connect_to;
    std::chrono::milliseconds connect_timeout{10'000};
    // Bounds the whole request: name resolution, connect, every redirect hop and the body. Zero: no limit.
    std::chrono::milliseconds total_timeout{30'000};
    // When set, requests reuse the pool's open connections and TLS sessions; create() refuses it together
    // with a pinned leaf, an extra root or require_known_end, which hold only for the connections
    // this client opens.
    std::shared_ptr<HttpConnectionPool> connection_pool;
};

struct RedirectHop {
    int status = 0;
    std::string from_url;
    std::string to_url;  // absolute
    int number = 1;      // 1 for the first redirect
};

// What a redirect check answers: refuse the hop (with a reason for the error), or allow it, optionally
// pinning the new target's host to addresses the check has approved.
struct RedirectDecision {
    bool allow = true;
    std::string reason;
    std::vector<PinnedAddress> pinned;
};

struct RedirectPolicy {
    int max_redirects = 5;
    // Called before every hop; absent means every hop is allowed.
    std::function<RedirectDecision(const RedirectHop&)> check;
};

enum class BodyLimitMode {
    fail,      // a larger body is an error (too_large)
    truncate,  // keep the first max bytes and mark the response truncated
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Redirects are returned as responses unless a policy is set. 301, 302, 303, 307 and 308 are followed;
    // credentials (Authorization, Cookie) are dropped when a hop changes scheme, host or port.
    std::optional<RedirectPolicy> redirects;
    // Stops reading once the body would pass this many bytes. A declared Content-Length above it fails at
    // once in fail mode, before any of the body is taken.
    std::optional<std::uint64_t> max_body_bytes;
    BodyLimitMode body_limit_mode = BodyLimitMode::fail;
    // Per-request overrides of the client's time-outs.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;
    bool truncated = false;  // the body limit cut the body short (truncate mode)
    std::string url;         // the URL that answered, after any redirects
    int redirects_followed = 0;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct StreamRead {
    enum class Kind {
        data,      // `bytes` holds the next piece of the body (never empty)
        end,       // the body is complete
        deadline,  // nothing arrived before the deadline; the stream stays usable
    };
    Kind kind = Kind::data;
    std::string bytes;
};

// A response whose body is pulled by its consumer. Obtained from HttpClient::open_stream once the response
// head has arrived; the network is read only inside next_chunk, and reading pauses while unread data waits,
// so a slow consumer holds the sender back instead of growing a buffer. Use from one thread at a time; the
// token given to open_stream may be cancelled from any thread and wakes a waiting next_chunk. Dropping the
// stream abandons the transfer.
class HttpStream {
  public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;
    ~HttpStream();

    int status() const;
    const HttpHeaders& headers() const;
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers(), name);
    }
    const std::string& url() const;
    int redirects_followed() const;

    // The next piece of the body, the end, or `deadline` when nothing came in time. After the end or an error
    // every further call repeats it. In truncate mode the end comes once the limit is reached.
    Result<StreamRead, HttpError> next_chunk(std::chrono::steady_clock::time_point deadline);
    Result<StreamRead, HttpError> next_chunk(std::chrono::milliseconds wait) {
        return next_chunk(std::chrono::steady_clock::now() + wait);
    }
    // Waits with no deadline of its own (the client's total time-out and the token still apply).
    Result<StreamRead, HttpError> next_chunk() {
        return next_chunk(std::chrono::steady_clock::time_point::max());
    }

    // True once the body limit cut the body short (truncate mode).
    bool truncated() const;

    struct Impl;

  private:
    friend class HttpClient;
    explicit HttpStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Holds transport settings only; every request builds its own connection (unless the options name a
// connection pool), so a client is cheap to copy and may be shared by threads.
class HttpClient {
  public:
    HttpClient() = default;
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

    // Checks the options (readable CA file, proxy and pin entries well formed) before a client is used.
    static Result<HttpClient, HttpError> create(HttpClientOptions options);

    const HttpClientOptions& options() const { return options_; }

    // Sends the request and reads the whole body (up to the request's limit).
    Result<HttpResponse, HttpError> send(const HttpRequest& request,
                                         const CancellationToken& cancel = CancellationToken::none()) const;

    // Sends the request, follows redirects as asked and returns once the final response head has arrived.
    Result<HttpStream, HttpError> open_stream(
        const HttpRequest& request, const CancellationToken& cancel = CancellationToken::none()) const;

  private:
    HttpClientOptions options_;
};

// A URL split into its parts by curl's parser (the same one requests use). Any scheme parses, so that callers
// can refuse a scheme with their own message.
struct Url {
    std::string text;  // the whole URL, normalized
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;                   // IPv6 literals keep their brackets: "[::1]"
    std::optional<std::uint16_t> port;  // as written; nullopt when the URL names none
    std::string path;
    std::optional<std::string> query;

    // The written port, or the scheme's usual one (80, 443), or 0 when unknown.
    std::uint16_t port_or_default() const;
};

// Errors: invalid_url.
Result<Url, HttpError> parse_url(std::string_view text);
// `reference` (absolute, or relative such as "/path" or "next") resolved against `base`.
Result<Url, HttpError> resolve_url(const Url& base, std::string_view reference);

// Resolves a host name to IP address texts through the system resolver, bounded by a time-out and the token
// (getaddrinfo itself cannot be interrupted, so a lookup that overruns is left to finish on its own). An IP
// literal comes back unchanged. Errors: resolve_failed, timeout, cancelled.
Result<std::vector<std::string>, HttpError> resolve_host(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    const CancellationToken& cancel = CancellationToken::none());

}  // namespace tolm::base
