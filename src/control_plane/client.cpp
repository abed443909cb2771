/*
 * Carries one JSON call from a ControlPlane method to the server and back. The verb methods lead
 * to request_with_timeout, which gets a token, calls send, repeats it once after a 401 and gives
 * the last reply to decode_logged. send builds the request and detail::exchange moves the bytes,
 * reporting trouble as an ExchangeFailure that failed_exchange turns into a CpError, with the
 * logging and reachability records its caller asked for. The process-wide settings are the state
 * kept here; they are copied under a mutex and read when a client or base URL is made.
 */
#include "src/control_plane/client.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/env.hpp"
#include "src/control_plane/exchange.hpp"

namespace tolm::control_plane {

namespace {

using nlohmann::json;

// Guards the value behind settings_slot(); hold it for as long as the returned reference is used.
std::mutex g_settings_mu;
ClientSettings& settings_slot() {
    static ClientSettings settings;
    return settings;
}

// The length the server announced, or nothing when the header is absent or is not one plain
// number. " 512 " gives 512; "12, 12" stops at the comma and gives nothing, as does a number too
// large for 64 bits. Nothing is no refusal: exchange then relies on the limit applied while
// reading.
std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
    const auto text = stream.header("Content-Length");
    if (!text)
        return std::nullopt;
    const std::string_view digits = base::utf8::trim(*text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars succeeds on a leading number and ignores the rest, so the end position has to be
    // checked as well as the error code.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::string ascii_lower(std::string_view text) {
    return base::utf8::to_ascii_lower(text);
}

}  // namespace

// Reaches only what is built afterwards. A ControlPlane that already exists keeps its base URL and
// its client's authority file.
void configure(ClientSettings settings) {
    std::lock_guard lock(g_settings_mu);
    settings_slot() = std::move(settings);
}

// Returns a copy, made before the lock is released, so callers never read the shared value while
// configure replaces it.
ClientSettings client_settings() {
    std::lock_guard lock(g_settings_mu);
    return settings_slot();
}

// A configured value wins even when it is an empty string; only an absent one falls back to the
// environment.
std::string base_url() {
    if (auto configured = client_settings().base_url)
        return *configured;
    return env::current().base_url;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

base::HttpClientOptions builder(std::optional<base::HttpProxy> proxy) {
    base::HttpClientOptions options;  // the environment's proxy variables are never read by the client
    options.proxy = std::move(proxy);
    options.ca_file = client_settings().ca_file;
    return options;
}

CpResult<base::HttpClient> http_client(std::chrono::milliseconds timeout,
                                       std::shared_ptr<base::HttpConnectionPool> pool) {
    base::HttpClientOptions options = builder();
    // The connection may take at most 10 s however long the call may last: a timeout of 60 s gives
    // 10 s to connect and 60 s in total, a timeout of 3 s gives 3 s for both.
    options.connect_timeout = std::min(timeout, kDefaultTimeout);
    options.total_timeout = timeout;
    options.connection_pool = std::move(pool);
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return base::err(CpError::internal("创建控制面客户端失败：" + client.error().message()));
    return std::move(*client);
}

// Keeps query values out of the log: "/v1/x?y=1#z" becomes "/v1/x". Without either character the
// whole path is returned. The result points into the caller's text and must not outlive it.
std::string_view log_path(std::string_view path) {
    return path.substr(0, path.find_first_of("?#"));
}

std::string source_chain(const base::HttpError& error) {
    std::string text = error.message();
    if (base::utf8::trim(text).empty())
        return "-";
    return text;
}

// Only the timeout code counts as timed out; any other transport failure becomes the general
// network error. The added detail tells it from a plain CpError::network, and failed_exchange
// chooses between the two.
CpError transport_error(const base::HttpError& error) {
    CpError out = CpError::network(error.code == base::HttpErrorCode::timeout);
    out.details["transport"] = true;
    return out;
}

void warn_failure(std::string_view op, std::string_view method, std::string_view path, std::string_view kind,
                  std::optional<int> status, bool retryable, std::string_view reason,
                  std::string_view detail) {
    base::log::warn(
        kClientTarget,
        "控制面请求失败 op={} method={} path={} kind={} status={} reason={} retryable={} detail={}", op,
        method, log_path(path), kind, status ? std::to_string(*status) : std::string("-"), reason, retryable,
        detail);
}

// Names the kind from words in the error text first and from the error code second, because the
// text can tell more: a failed connection whose text says "Could not resolve host" is logged as
// "dns", not "connect". The search words are lower case, hence the lowered copy; the log line
// keeps the original text.
void warn_transport(std::string_view op, std::string_view method, std::string_view path,
                    const base::HttpError& error) {
    const std::string detail = source_chain(error);
    const std::string lower = ascii_lower(detail);
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    };
    const bool timed_out = error.code == base::HttpErrorCode::timeout;
    std::string_view kind = "other";
    // The first match wins, so a text holding both "lookup" and "tls" is "dns". A timeout is
    // tested after the words, so one during a TLS handshake can be logged as "tls".
    if (has({"dns", "lookup", "resolve"}))
        kind = "dns";
    else if (has({"certificate", "tls", "ssl", "handshake"}))
        kind = "tls";
    else if (timed_out)
        kind = "timeout";
    else if (error.code == base::HttpErrorCode::connect_failed)
        kind = "connect";
    // The reason follows the code alone, so kind=tls with reason=timeout is a possible pair.
    // Failures of this sort are always logged as retryable.
    warn_failure(op, method, path, kind, std::nullopt, true, timed_out ? "timeout" : "network", detail);
}

CpResult<json> decode_logged(std::string_view method, std::string_view path, std::uint16_t status,
                             std::string_view body) {
    const bool ok_status = status >= 200 && status <= 299;
    CpError error;
    if (ok_status) {
        // Tested before parsing, because empty text is not valid JSON and a 2xx reply without a
        // body would otherwise be an error.
        if (base::utf8::trim(body).empty())
            return json();
        auto parsed = base::parse_json(body);
        if (parsed)
            return std::move(*parsed);
        error = CpError::invalid_response("控制面响应格式不正确");
    } else {
        error = from_response(status, body);
    }
    // Both kinds of failure meet here, so each gets one warning. The detail is "-": the body's
    // text is not passed to the log.
    warn_failure("api", method, path, ok_status ? "invalid_response" : "status", status, error.retryable,
                 error.reason().value_or("-"), "-");
    return base::err(std::move(error));
}

namespace detail {

// Runs one exchange in a fixed order: open, check the announced length, tell on_head the status,
// read the body, check its encoding. on_head is called at most once, and not when no reply came or
// the announced length is over the cap. The status is not judged, so an error reply passes through
// the same limits as a good one.
base::Result<CpReply, ExchangeFailure> exchange(const base::HttpClient& client, base::HttpRequest request,
                                                const std::function<void(int status)>& on_head,
                                                const base::CancellationToken& cancel) {
    using Kind = ExchangeFailure::Kind;
    // Bounds the body while it is being read, which covers replies that announce no length.
    request.max_body_bytes = kMaxReplyBytes;
    auto stream = client.open_stream(request, cancel);
    if (!stream)
        return base::err(ExchangeFailure{Kind::no_reply, std::move(stream.error())});
    // Refuses before any of the body is read. An announced 1,048,576 bytes is accepted, 1,048,577
    // is not.
    if (const auto length = declared_length(*stream); length && *length > kMaxReplyBytes)
        return base::err(ExchangeFailure{Kind::declared_too_large, {}});
    if (on_head)
        on_head(stream->status());
    CpReply reply{static_cast<std::uint16_t>(stream->status()), {}};
    for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
            // Going over the limit is told apart from a broken connection: it becomes an unusable
            // reply, while body_read is handled as a transport failure.
            if (chunk.error().code == base::HttpErrorCode::too_large)
                return base::err(ExchangeFailure{Kind::too_large, {}});
            return base::err(ExchangeFailure{Kind::body_read, std::move(chunk.error())});
        }
        if (chunk->kind == base::StreamRead::Kind::end)
            break;
        reply.body += chunk->bytes;
    }
    // Checked on the whole body, not on each chunk, since a character of several bytes may be
    // split between two chunks.
    if (!base::utf8::is_valid(reply.body))
        return base::err(ExchangeFailure{Kind::not_utf8, {}});
    return reply;
}

// Meant for replies that arrived but cannot be used. Any kind other than not_utf8 is worded as too
// large, so failed_exchange sorts out no_reply and body_read before calling it.
CpError unusable_reply(ExchangeFailure::Kind kind) {
    if (kind == ExchangeFailure::Kind::not_utf8)
        return CpError::invalid_response("控制面响应不是 UTF-8");
    return CpError::invalid_response("控制面响应过大");
}

CpError failed_exchange(const ExchangeFailure& failure, std::string_view method, std::string_view path,
                        const FailureTelling& telling) {
    using Kind = ExchangeFailure::Kind;
    const bool no_reply = failure.kind == Kind::no_reply;
    // An oversized or wrongly encoded reply returns here with no warning and no reachability
    // record, since the server did answer.
    if (!no_reply && failure.kind != Kind::body_read)
        return unusable_reply(failure.kind);
    if (no_reply || telling.warn_broken_body)
        warn_transport(telling.op, method, path, failure.error);
    // The two transport failures have separate switches: no_reply looks at record_no_reply, a body
    // that broke off at record_broken_body.
    if (no_reply ? telling.record_no_reply : telling.record_broken_body)
        auth::record_reachability(failure.timed_out() ? auth::kTimedOut : auth::kUnreachable);
    return telling.transport_detail ? transport_error(failure.error) : CpError::network(failure.timed_out());
}

}  // namespace detail

ControlPlane::ControlPlane(std::string base_url, base::HttpClient client)
    : base_(std::move(base_url)), client_(std::move(client)) {
    // join_url would strip the slashes too, but base_ is also given to auth::ensure_access and
    // returned by base_url(), so it is kept in one form from the start.
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
}

// The token is handed to the exchange made by send; the calls to auth::ensure_access are not given
// it. Returning the object lets the call be chained.
ControlPlane& ControlPlane::with_cancel(base::CancellationToken cancel) {
    cancel_ = std::move(cancel);
    return *this;
}

CpResult<ControlPlane> ControlPlane::current(std::chrono::milliseconds timeout,
                                             std::shared_ptr<base::HttpConnectionPool> pool) {
    auto client = http_client(timeout, std::move(pool));
    if (!client)
        return base::err(std::move(client.error()));
    // The namespace has to be spelled out: inside the class, plain base_url would find the member
    // function instead.
    return ControlPlane(control_plane::base_url(), std::move(*client));
}

CpResult<json> ControlPlane::get(std::string_view path) const {
    return request("GET", path, std::nullopt, std::nullopt);
}

CpResult<json> ControlPlane::post(std::string_view path, std::optional<json> body,
                                  std::optional<std::string> idempotency_key) const {
    return request("POST", path, std::move(body), std::move(idempotency_key));
}

CpResult<json> ControlPlane::patch(std::string_view path, json body) const {
    return request("PATCH", path, std::move(body), std::nullopt);
}

// The timeout bounds each exchange, not the whole call: with 5 s, a call repeated after a 401 may
// spend up to 5 s on each of its two sends, besides the time spent getting tokens.
CpResult<json> ControlPlane::post_with_timeout(std::string_view path, std::optional<json> body,
                                               std::optional<std::string> idempotency_key,
                                               std::chrono::milliseconds timeout) const {
    return request_with_timeout("POST", path, std::move(body), std::move(idempotency_key), timeout);
}

CpResult<json> ControlPlane::request(std::string_view method, std::string_view path, std::optional<json> body,
                                     std::optional<std::string> idempotency_key) const {
    return request_with_timeout(method, path, std::move(body), std::move(idempotency_key), std::nullopt);
}

CpResult<json> ControlPlane::request_with_timeout(std::string_view method, std::string_view path,
                                                  std::optional<json> body,
                                                  std::optional<std::string> idempotency_key,
                                                  std::optional<std::chrono::milliseconds> timeout) const {
    base::log::debug(kClientTarget, "控制面请求开始 method={} path={}", method, log_path(path));
    auto token = auth::ensure_access(base_, client_, std::nullopt);
    if (!token)
        return base::err(std::move(token.error()));
    // The body and the key are passed by reference and not moved, because a 401 sends them again.
    // The repeat then carries the same Idempotency-Key as the first attempt.
    auto reply = send(method, path, body, idempotency_key, *token, timeout);
    if (!reply)
        return base::err(std::move(reply.error()));
    if (reply->status == 401) {
        base::log::debug(kClientTarget, "控制面请求收到 401，刷新令牌后重试一次 method={} path={}", method,
                         log_path(path));
        // Passing the refused token tells ensure_access which one no longer works; the first call
        // passes nothing, as no token had been refused yet.
        auto renewed = auth::ensure_access(base_, client_, *token);
        if (!renewed)
            return base::err(std::move(renewed.error()));
        // Replaces the first reply and is not checked for 401 again. A second 401 falls through to
        // decode_logged and becomes an error, so the call cannot loop.
        reply = send(method, path, body, idempotency_key, *renewed, timeout);
        if (!reply)
            return base::err(std::move(reply.error()));
    }
    return decode_logged(method, path, reply->status, reply->body);
}

CpResult<CpReply> ControlPlane::send(std::string_view method, std::string_view path,
                                     const std::optional<json>& body,
                                     const std::optional<std::string>& idempotency_key,
                                     const std::optional<std::string>& bearer_token,
                                     std::optional<std::chrono::milliseconds> timeout) const {
    base::HttpRequest request;
    request.method = std::string(method);
    request.url = join_url(base_, path);
    if (bearer_token)
        request.headers.emplace_back("Authorization", "Bearer " + *bearer_token);
    request.headers.emplace_back("Accept", "application/json");
    if (idempotency_key)
        request.headers.emplace_back("Idempotency-Key", *idempotency_key);
    // An absent body sends neither content nor Content-Type, while a JSON null that is present is
    // sent as the text "null". dump() throws on strings that are not UTF-8, so callers must pass
    // valid text.
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }
    if (timeout)
        request.total_timeout = *timeout;
    const std::int64_t started = clock::monotonic_ms();
    // The callback captures local variables by reference, which holds because exchange calls it
    // before returning.
    auto reply = detail::exchange(
        client_, std::move(request),
        [&](int status) {
            // Any status counts as reachable, even a 500, and it is recorded before the body is
            // read. If the body then breaks off, failed_exchange records the failure after it.
            auth::record_reachability(auth::kReachable);
            base::log::debug(kClientTarget, "控制面响应 method={} path={} status={} elapsed_ms={}", method,
                             log_path(path), status, clock::monotonic_ms() - started);
        },
        cancel_);
    if (reply)
        return std::move(*reply);
    // With these choices a body that breaks off changes the reachability record but writes no
    // transport warning, while a missing reply does both.
    return base::err(detail::failed_exchange(reply.error(), method, path,
                                             {.op = "api",
                                              .warn_broken_body = false,
                                              .record_no_reply = true,
                                              .record_broken_body = true,
                                              .transport_detail = true}));
}

}  // namespace tolm::control_plane
