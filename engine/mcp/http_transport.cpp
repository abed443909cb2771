/*
 * Carries JSON-RPC messages to an MCP server, each in its own HTTP POST. round_trip sends a
 * request and looks for the response with the same id, either in a plain JSON body or in an event
 * stream that McpEventStream cuts into events; other messages met on the way are refused or
 * logged. notify sends a message and checks only the status. The first acceptable session id a
 * server returns to round_trip is stored and named in later requests, as is the protocol version
 * once set. close ends the session with a DELETE, after which round_trip and notify fail with
 * Closed.
 */
#include "engine/mcp/http_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/mcp/jsonrpc.hpp"

namespace ostrel::mcp {

namespace {

constexpr std::string_view kHttpLog = "ostrel_mcp::http";
// In bytes; limits how much of a failed answer's body ends up in the error message.
constexpr std::size_t kErrorBodyExcerpt = 300;
constexpr auto kDeleteTimeout = std::chrono::seconds(5);
constexpr auto kHttpRequestReplyTimeout = std::chrono::seconds(10);

// Timeouts and cancellations get their own kinds, so callers can tell them from a broken
// connection; every other failure becomes Transport and keeps the client's code and message.
McpError from_http_error(const tolm::base::HttpError& e) {
    if (e.code == tolm::base::HttpErrorCode::timeout)
        return McpError::make(McpErrorKind::Timeout, "timed out");
    if (e.code == tolm::base::HttpErrorCode::cancelled)
        return McpError::make(McpErrorKind::Cancelled, "cancelled");
    McpError out = McpError::make(McpErrorKind::Transport, e.message());
    out.http_code = e.code;
    return out;
}

// Zero means "no limit" to the HTTP client, so a deadline that is due or already past is raised to
// 1 ms; passing the 0 on would let the request run without a limit.
std::chrono::milliseconds request_time_left(tolm::base::Deadline deadline) {
    if (deadline == tolm::base::Deadline::max())
        return std::chrono::milliseconds(0);  // no limit
    return std::max(tolm::base::remaining_until(deadline), std::chrono::milliseconds(1));
}

// Space and control characters fail, and so do bytes from 0x80 up whether char is signed or not:
// they compare either below 0x21 or above 0x7e. Empty text fails too.
bool is_visible_ascii(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

// Takes the body in pieces cut anywhere; an unfinished line or event waits in the members for the
// next call. Completed events are appended to `out`. False means that the current line and the
// event's data together exceed the cap, and the stream should then be given up.
bool McpEventStream::push(std::string_view chunk, std::vector<std::string>& out) {
    for (char c : chunk) {
        // "\r", "\n" and "\r\n" each end one line. The flag outlives the call, so a "\r" closing
        // one chunk and a "\n" opening the next still count as one break; counted as two, they
        // would add an empty line and end the event too early.
        if (after_cr_ && c == '\n') {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            finish_line(out);
            continue;
        }
        line_.push_back(c);
        if (line_.size() + data_.size() > kMaxMcpAnswerBytes)
            return false;
    }
    return true;
}

// An empty line completes the event, a line starting with ":" is a comment, and anything else is a
// field whose value loses one leading space. "data: a" and "data: b" followed by an empty line
// deliver "a\nb". An event that no empty line follows is not delivered.
void McpEventStream::finish_line(std::vector<std::string>& out) {
    std::string_view line = line_;
    if (line.empty()) {
        // Events named other than "message" are dropped. has_data_ is tracked apart from data_
        // because a bare "data:" line is valid and delivers an empty string.
        if (has_data_ && (event_.empty() || event_ == "message"))
            out.push_back(std::move(data_));
        // The clear is needed even after the move, which leaves the string in an unspecified
        // state.
        data_.clear();
        event_.clear();
        has_data_ = false;
    } else if (line.front() != ':') {
        const auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (field == "data") {
            if (has_data_)
                data_.push_back('\n');
            data_.append(value);
            has_data_ = true;
        } else if (field == "event") {
            event_ = value;
        }
    }
    // Must stay last: `line`, `field` and `value` are views into line_.
    line_.clear();
}

struct HttpTransport::Impl {
    HttpServerSpec spec;
    tolm::base::HttpClient client;

    // Guards the three members below. spec and client are filled in by create and read without the
    // lock afterwards. The mutex is not recursive, so no method that locks it may be called while
    // it is held.
    mutable std::mutex mu;
    std::optional<std::string> session_id;
    std::optional<std::string> protocol_version;
    bool closed = false;

    tolm::base::HttpRequest base_request(std::string method) const {
        tolm::base::HttpRequest r;
        r.method = std::move(method);
        r.url = spec.url;
        if (spec.bearer_token)
            r.headers.emplace_back("Authorization", "Bearer " + *spec.bearer_token);
        for (const auto& h : spec.headers)
            r.headers.push_back(h);
        // Taken only to copy the two values; it is released on return, before the request is sent,
        // so a slow server does not block other threads here.
        std::lock_guard lock(mu);
        if (session_id)
            r.headers.emplace_back("Mcp-Session-Id", *session_id);
        if (protocol_version)
            r.headers.emplace_back("MCP-Protocol-Version", *protocol_version);
        return r;
    }

    tolm::base::HttpRequest post(const nlohmann::json& message, tolm::base::Deadline deadline) const {
        auto r = base_request("POST");
        r.headers.emplace_back("Content-Type", "application/json");
        r.headers.emplace_back("Accept", "application/json, text/event-stream");
        // Compact output. The replace handler swaps invalid UTF-8 for the replacement character,
        // where the default handler would throw.
        r.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        r.total_timeout = request_time_left(deadline);
        return r;
    }

    std::optional<McpError> check_closed() const {
        std::lock_guard lock(mu);
        if (closed)
            return McpError::make(McpErrorKind::Closed,
                                  fmt::format("MCP server '{}' connection was closed", spec.server_name));
        return std::nullopt;
    }

    // The server's answer head: a failure for statuses MCP does not expect. A 404 to a request that named a
    // session means the server has forgotten it.
    std::optional<McpError> check_status(int status, bool had_session, const std::string& body) const {
        if (status >= 200 && status < 300)
            return std::nullopt;
        // Closed tells the caller that the session is gone, while a 404 without a session is an
        // ordinary Transport error. The stored id is not cleared, so a fresh session takes a new
        // HttpTransport.
        if (status == 404 && had_session) {
            McpError e =
                McpError::make(McpErrorKind::Closed,
                               fmt::format("MCP server '{}' session expired (HTTP 404)", spec.server_name));
            e.http_status = status;
            return e;
        }
        std::string excerpt(
            tolm::base::utf8::truncate_bytes(tolm::base::utf8::lossy(body), kErrorBodyExcerpt));
        std::string message = fmt::format("HTTP {} {}", status, tolm::base::http_reason_phrase(status));
        if (!tolm::base::utf8::trim(excerpt).empty())
            message += ": " + std::string(tolm::base::utf8::trim(excerpt));
        McpError e = McpError::make(McpErrorKind::Transport, std::move(message));
        e.http_status = status;
        return e;
    }

    // Runs on every answer to round_trip that has a head, before its status is looked at. The
    // first acceptable id wins and is never replaced. The character check matters because the id
    // is copied into the headers of later requests.
    void take_session_id(const tolm::base::HttpHeaders& headers) {
        auto id = tolm::base::find_header(headers, "Mcp-Session-Id");
        if (!id)
            return;
        if (!is_visible_ascii(*id)) {
            tolm::base::log::warn(kHttpLog,
                                  "MCP server {}: ignored a session id with characters outside visible ASCII",
                                  spec.server_name);
            return;
        }
        std::lock_guard lock(mu);
        if (!session_id)
            session_id = std::string(*id);
    }

    bool has_session() const {
        std::lock_guard lock(mu);
        return session_id.has_value();
    }

    // A request of the server met in an answer stream: refused, since this client serves none.
    void refuse_server_request(const nlohmann::json& message) {
        // Sent in the middle of reading an answer, so it holds up the caller for as long as it
        // takes. It has a deadline of its own instead of the caller's, and a failure is only
        // logged, since the awaited response may still come.
        auto r =
            post(jsonrpc::method_not_found(message), tolm::base::deadline_after(kHttpRequestReplyTimeout));
        r.max_body_bytes = 64 * 1024;
        r.body_limit_mode = tolm::base::BodyLimitMode::truncate;
        auto sent = client.send(r);
        if (!sent)
            tolm::base::log::debug(kHttpLog, "MCP server {}: could not refuse its request: {}",
                                   spec.server_name, sent.error().message());
    }

    // Looks at one message of an answer: the response to `id` is handed back, anything else is served.
    std::optional<nlohmann::json> consider(nlohmann::json message, const nlohmann::json& id) {
        switch (jsonrpc::kind_of(message)) {
            case jsonrpc::MessageKind::Response:
                // The comparison is by JSON value and type: the string "7" does not answer a
                // request with the number 7.
                if (message["id"] == id)
                    return message;
                tolm::base::log::debug(kHttpLog, "MCP server {}: answer to another request",
                                       spec.server_name);
                return std::nullopt;
            case jsonrpc::MessageKind::Request:
                refuse_server_request(message);
                return std::nullopt;
            case jsonrpc::MessageKind::Notification:
                tolm::base::log::trace(kHttpLog, "MCP server {}: notification '{}'", spec.server_name,
                                       message["method"].get<std::string>());
                return std::nullopt;
            case jsonrpc::MessageKind::Invalid:
                tolm::base::log::debug(kHttpLog, "MCP server {}: dropped a message that is not JSON-RPC",
                                       spec.server_name);
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<nlohmann::json> consider_body(const nlohmann::json& body, const nlohmann::json& id) {
        if (!body.is_array())
            return consider(body, id);
        std::optional<nlohmann::json> found;
        // Goes on after a match so that server requests later in the batch are still refused; of
        // several matching responses the first is returned.
        for (const auto& m : body)
            if (auto r = consider(m, id); r && !found)
                found = std::move(r);
        return found;
    }
};

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpTransport::~HttpTransport() {
    close();
}

// Checks the URL, the scheme, the configured headers and the token once, so base_request can copy
// them into every request without checking again. No connection is made here. The error messages
// name a bad header but leave out its value and the token.
tolm::base::Result<std::unique_ptr<HttpTransport>, McpError> HttpTransport::create(HttpServerSpec spec) {
    auto url = tolm::base::parse_url(spec.url);
    if (!url)
        return tolm::base::err(
            McpError::make(McpErrorKind::Transport, "invalid MCP server URL: " + url.error().message()));
    if (url->scheme != "http" && url->scheme != "https")
        return tolm::base::err(
            McpError::make(McpErrorKind::Transport,
                           fmt::format("MCP server URL must be http or https, not '{}'", url->scheme)));
    for (const auto& [name, value] : spec.headers) {
        if (!tolm::base::is_valid_header_name(name) || !tolm::base::is_valid_header_value(value))
            return tolm::base::err(
                McpError::make(McpErrorKind::Transport, fmt::format("invalid MCP header '{}'", name)));
    }
    if (spec.bearer_token && !tolm::base::is_valid_header_value(*spec.bearer_token))
        return tolm::base::err(McpError::make(McpErrorKind::Transport, "invalid bearer token"));
    auto impl = std::make_unique<Impl>();
    // Must come before the move of spec on the next line, which would leave spec.client moved
    // from.
    impl->client = spec.client.value_or(tolm::base::HttpClient{});
    impl->spec = std::move(spec);
    return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

// The request must be an object with an "id"; at() throws otherwise. Connecting and each read of
// the body are bound by the deadline. The stream is abandoned as soon as the response is found, so
// events after it are not looked at.
tolm::base::Result<nlohmann::json, McpError> HttpTransport::round_trip(
    const nlohmann::json& request, tolm::base::Deadline deadline,
    const tolm::base::CancellationToken& cancel) {
    if (auto closed = impl_->check_closed())
        return tolm::base::err(std::move(*closed));
    // Read before sending, because this very answer may bring the first session id; a 404 must be
    // judged by whether the request itself named a session.
    const bool had_session = impl_->has_session();
    const nlohmann::json& id = request.at("id");
    auto stream = impl_->client.open_stream(impl_->post(request, deadline), cancel);
    if (!stream)
        return tolm::base::err(from_http_error(stream.error()));
    impl_->take_session_id(stream->headers());

    // Reads the rest of the body into `body` (up to the cap); an error when it cannot.
    auto read_body = [&](std::string& body, std::size_t cap) -> std::optional<McpError> {
        for (;;) {
            auto chunk = stream->next_chunk(deadline);
            if (!chunk)
                return from_http_error(chunk.error());
            if (chunk->kind == tolm::base::StreamRead::Kind::end)
                return std::nullopt;
            if (chunk->kind == tolm::base::StreamRead::Kind::deadline)
                return McpError::make(McpErrorKind::Timeout, "timed out");
            // A body of exactly `cap` bytes passes. With a cap of 100 and 90 bytes held, a chunk
            // of 10 is appended and one of 11 is an error, with none of it kept.
            if (body.size() + chunk->bytes.size() > cap)
                return McpError::make(McpErrorKind::Protocol,
                                      fmt::format("answer larger than {} bytes", cap));
            body += chunk->bytes;
        }
    };

    const int status = stream->status();
    if (status < 200 || status >= 300) {
        // The body only enriches the error message, so a failure while reading it is ignored and
        // whatever arrived is used. check_status returns an error for every status that enters
        // this branch, which makes the dereference valid.
        std::string body;
        (void)read_body(body, 64 * 1024);
        return tolm::base::err(*impl_->check_status(status, had_session, body));
    }
    const std::string content_type =
        tolm::base::utf8::to_ascii_lower(stream->header("Content-Type").value_or(""));
    // Lower-cased and matched by prefix, so "Text/Event-Stream; charset=utf-8" counts as well. A
    // missing header falls through to the plain JSON path.
    if (content_type.starts_with("text/event-stream")) {
        McpEventStream events;
        std::vector<std::string> datas;
        for (;;) {
            auto chunk = stream->next_chunk(deadline);
            if (!chunk)
                return tolm::base::err(from_http_error(chunk.error()));
            if (chunk->kind == tolm::base::StreamRead::Kind::deadline)
                return tolm::base::err(McpError::make(McpErrorKind::Timeout, "timed out"));
            if (chunk->kind == tolm::base::StreamRead::Kind::end)
                return tolm::base::err(
                    McpError::make(McpErrorKind::Closed,
                                   fmt::format("MCP server '{}' ended its answer stream without answering",
                                               impl_->spec.server_name)));
            // push only appends, so without this the events of earlier chunks would be considered
            // again and server requests refused twice.
            datas.clear();
            if (!events.push(chunk->bytes, datas))
                return tolm::base::err(McpError::make(
                    McpErrorKind::Protocol, fmt::format("event larger than {} bytes", kMaxMcpAnswerBytes)));
            for (auto& data : datas) {
                auto parsed = tolm::base::parse_json(data);
                // One unreadable event does not end the wait; the response may be in a later one.
                if (!parsed) {
                    tolm::base::log::debug(kHttpLog, "MCP server {}: event data is not JSON: {}",
                                           impl_->spec.server_name, parsed.error().to_string());
                    continue;
                }
                if (auto answer = impl_->consider_body(*parsed, id))
                    return std::move(*answer);
            }
        }
    }
    std::string body;
    if (auto failed = read_body(body, kMaxMcpAnswerBytes))
        return tolm::base::err(std::move(*failed));
    // A request needs a response, so a 202 is an error here even with a body, as is a blank body
    // under any other 2xx status.
    if (status == 202 || tolm::base::utf8::trim(body).empty())
        return tolm::base::err(
            McpError::make(McpErrorKind::Protocol, "the server accepted the request without answering it"));
    auto parsed = tolm::base::parse_json(body);
    if (!parsed)
        return tolm::base::err(
            McpError::make(McpErrorKind::Protocol, "answer is not JSON: " + parsed.error().to_string()));
    if (auto answer = impl_->consider_body(*parsed, id))
        return std::move(*answer);
    return tolm::base::err(
        McpError::make(McpErrorKind::Protocol, "the answer holds no response to the request"));
}

// Any 2xx status is success and the body is ignored, so only its first 64 KiB are kept, for an
// error message. A session id in this answer is not picked up.
tolm::base::Result<void, McpError> HttpTransport::notify(const nlohmann::json& notification,
                                                         tolm::base::Deadline deadline,
                                                         const tolm::base::CancellationToken& cancel) {
    if (auto closed = impl_->check_closed())
        return tolm::base::err(std::move(*closed));
    const bool had_session = impl_->has_session();
    auto r = impl_->post(notification, deadline);
    r.max_body_bytes = 64 * 1024;
    r.body_limit_mode = tolm::base::BodyLimitMode::truncate;
    auto sent = impl_->client.send(r, cancel);
    if (!sent)
        return tolm::base::err(from_http_error(sent.error()));
    if (auto failed = impl_->check_status(sent->status, had_session, sent->body))
        return tolm::base::err(std::move(*failed));
    return {};
}

// Takes effect with the next request built; until the first call the version header is left out.
void HttpTransport::set_protocol_version(std::string version) {
    std::lock_guard lock(impl_->mu);
    impl_->protocol_version = std::move(version);
}

// Later calls return at once, so the destructor sends no second DELETE after an explicit close.
// Without a session nothing is sent. With one, the call can block for up to kDeleteTimeout, and so
// can the destructor.
void HttpTransport::close() {
    std::optional<std::string> session;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed)
            return;
        // Copied so that the lock can be released before base_request, which takes it again and
        // would otherwise deadlock.
        session = impl_->session_id;
    }
    if (session) {
        auto r = impl_->base_request("DELETE");
        r.total_timeout = kDeleteTimeout;
        r.max_body_bytes = 64 * 1024;
        r.body_limit_mode = tolm::base::BodyLimitMode::truncate;
        auto sent = impl_->client.send(r);
        // 405: the server lets its sessions expire on their own.
        if (!sent)
            tolm::base::log::debug(kHttpLog, "MCP server {}: ending the session failed: {}",
                                   impl_->spec.server_name, sent.error().message());
    }
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
}

std::optional<std::string> HttpTransport::session_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->session_id;
}

}  // namespace ostrel::mcp
