// The streamable-HTTP MCP transport: every message is a POST to the server's one endpoint, answered with a
// JSON body or a stream of server-sent events that ends with the answer. The session id the server hands
// out at initialize ("Mcp-Session-Id") goes with every later request, as do the agreed protocol revision,
// the caller's bearer token and its extra headers; closing the transport ends the session with a DELETE.
// The HTTP client may be built by the caller (for its own trust settings).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "engine/mcp/transport.hpp"

namespace ostrel::mcp {

struct HttpServerSpec {
    std::string server_name;  // for log lines
    std::string url;          // http or https
    // The client the requests go through; a default one (system trust, no proxy) when absent. Its total
    // time-out is replaced per request by the request's own.
    std::optional<tolm::base::HttpClient> client;
    // Sent as "Authorization: Bearer <token>" on every request.
    std::optional<std::string> bearer_token;
    tolm::base::HttpHeaders headers;
};

// The largest answer taken from a server, as one JSON body or one event of a stream.
inline constexpr std::size_t kMaxMcpAnswerBytes = std::size_t{64} << 20;

// Server-sent events of one answer stream: the data of each event whose type is "message" (or unnamed).
// Lines end with LF, CRLF or a lone CR.
class McpEventStream {
  public:
    // Appends a chunk; completed events' data go to `out`. False once an event grew past
    // kMaxMcpAnswerBytes.
    bool push(std::string_view chunk, std::vector<std::string>& out);

  private:
    void finish_line(std::vector<std::string>& out);

    std::string line_;
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    bool after_cr_ = false;
};

class HttpTransport final : public McpTransport {
  public:
    // Checks the URL and the headers (names and values that could split a request are refused).
    // Errors: Transport.
    static tolm::base::Result<std::unique_ptr<HttpTransport>, McpError> create(HttpServerSpec spec);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    tolm::base::Result<nlohmann::json, McpError> round_trip(
        const nlohmann::json& request, tolm::base::Deadline deadline,
        const tolm::base::CancellationToken& cancel) override;
    tolm::base::Result<void, McpError> notify(const nlohmann::json& notification,
                                              tolm::base::Deadline deadline,
                                              const tolm::base::CancellationToken& cancel) override;
    void set_protocol_version(std::string version) override;
    // Sends the DELETE that ends the server's session (when it gave one), waiting at most five seconds.
    void close() override;

    std::optional<std::string> session_id() const;

    struct Impl;

  private:
    explicit HttpTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::mcp
