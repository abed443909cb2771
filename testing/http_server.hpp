// A loopback HTTP(S) server with scripted answers, for tests of code that talks HTTP. Each route (method and
// path) answers with a ScriptedResponse: a status, headers and body, optionally after a delay, sent in pieces
// with pauses between them (chunked or with a Content-Length), as a server-sent-event stream, or held open
// without sending. Every request is recorded for assertions. Delays and stalls end when the server stops, so
// destroying it never waits for a script to run out. Two raw servers answer with bytes written out in full:
// one over plain HTTP that keeps each request head as it came, one over TLS that can end a connection
// without close_notify.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::testing {

class TestCa;

// Holds back the pieces that wait for it until a test opens it (or the server stops).
class Gate {
  public:
    void open() { opened_.store(true); }
    bool is_open() const { return opened_.load(); }

  private:
    std::atomic<bool> opened_{false};
};

struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};
    // When set, the piece (after its delay) goes out only once the gate is open.
    std::shared_ptr<const Gate> gate{};
};

// `body` cut at the given byte offsets (ascending, each inside the body), with `gap` before every piece but
// the first.
std::vector<Piece> split_at(std::string_view body, const std::vector<std::size_t>& offsets,
                            std::chrono::milliseconds gap);

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/plain";
    std::string body;
    // Before the response head is sent.
    std::chrono::milliseconds delay{0};
    // When set (or when stall_after is), the body is sent as these pieces and `body` is ignored.
    std::vector<Piece> pieces;
    // Pieces go out with chunked transfer encoding; otherwise with a Content-Length of all pieces together,
    // or of `declared_length` when given (a larger value makes the server stop short of what it announced).
    bool chunked = true;
    std::optional<std::uint64_t> declared_length;
    // A body of this many bytes of a repeating pattern, made on the fly (for very large bodies).
    std::uint64_t generated_length = 0;
    // After the pieces, hold the connection open without sending anything more, until the server stops.
    bool stall_after = false;

    static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse redirect(int status, std::string location);
    static ScriptedResponse chunks(std::vector<Piece> pieces);
    // A text/event-stream body cut at `offsets` with `gap` between pieces.
    static ScriptedResponse sse(std::string_view body, const std::vector<std::size_t>& offsets,
                                std::chrono::milliseconds gap);
    // Accepts the request and never answers (until the server stops).
    static ScriptedResponse stall();
    static ScriptedResponse generated(std::uint64_t length);
};

// The byte at `offset` of the pattern that generated bodies repeat.
char generated_byte(std::uint64_t offset);

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as it stood in the request line (absolute for requests sent to a proxy)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;  // the client's port: tells which connection carried the request

    std::optional<std::string> header(std::string_view name) const;
};

using ScriptHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

// Once per process, serves one request with the HTTP library and reads its answer on the calling thread.
// The library builds parsers in function-local statics on its first request and first answer, behind a
// guard it checks with its own (uninstrumented) load, so ThreadSanitizer cannot order a later thread's use
// after their construction; built here, before the threads of any server or client, they are. Every
// ScriptedHttpServer and the MCP fixture server call it; so does a test that reads answers with the library's
// client on several threads.
void warm_http_library();

class ScriptedHttpServer {
  public:
    // Plain HTTP on 127.0.0.1, on a port the kernel picks.
    ScriptedHttpServer();
    // HTTPS with the server certificate of `ca` (which must outlive the server). A connection is closed after
    // `requests_per_connection` requests (one unless a test plays a server that keeps connections).
    explicit ScriptedHttpServer(const TestCa& ca, std::size_t requests_per_connection = 1);
    // HTTPS as above on the given local address and port (a fixed port such as 443, for tests inside a
    // private network whose names resolve to that address); throws when the address cannot be bound.
    ScriptedHttpServer(const TestCa& ca, std::string address, std::uint16_t port);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://<address>:<port>".
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    // Routes match the method and the exact path; "*" matches any method or any path. A later route for the
    // same method and path replaces the earlier one. Unrouted requests get 404.
    void on(std::string method, std::string path, ScriptedResponse response);
    void on(std::string method, std::string path, ScriptHandler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Ends delays and stalls and closes the server; also done by the destructor.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback HTTP/1.1 server that keeps each request head exactly as it came over the wire, for what the
// scripted server cannot show: its parser drops a header whose value is empty, so "sent empty" and "not
// sent" look the same there. Every request gets `response` (the whole answer as bytes: status line, headers,
// blank line and body), and its connection is closed after it.
class RawHttpRecorder {
  public:
    explicit RawHttpRecorder(std::string response);
    ~RawHttpRecorder();
    RawHttpRecorder(const RawHttpRecorder&) = delete;
    RawHttpRecorder& operator=(const RawHttpRecorder&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    // The heads received so far (request line and header lines, each ended by CRLF, then the blank line).
    std::vector<std::string> heads() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TLS server that answers every connection with bytes a test writes out in full (status line, headers,
// blank line, body) and then ends the connection in a way the test picks: with TLS's close_notify alert, as a
// server that finished its answer does, or by closing the TCP connection without it, as a cut connection or a
// crashed server leaves it. What the scripted server cannot play: it always frames its bodies and always ends
// TLS properly. One connection at a time, on a thread of its own, in the network namespace of the thread
// that constructs it.
class RawTlsServer {
  public:
    enum class End { close_notify, cut };

    // With the server certificate of `ca` (which must outlive the server); port 0: one the kernel picks.
    // Throws std::runtime_error when the address cannot be bound or the certificate not loaded.
    explicit RawTlsServer(const TestCa& ca, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    // What the connections accepted from now on get once their request head has arrived, and how each ends.
    void answer(std::string bytes, End end);

    std::uint16_t port() const;
    // "https://<address>:<port>".
    std::string base_url() const;
    // Requests whose head arrived so far.
    std::size_t requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing
