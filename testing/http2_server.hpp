// An HTTPS server that speaks HTTP/2 (ALPN "h2") to the clients that offer it, for what a client makes of the
// ways an HTTP/2 answer can end: each stream gets the answer a test sets (status, headers, body) and ends as
// the test picks, with END_STREAM after the whole body, or after the first bytes of it with RST_STREAM and an
// error code (NO_ERROR among them, which a server may only send once its answer is complete), or with the
// connection closed without TLS's close_notify. Other clients get the same answer over HTTP/1.1, as a server
// offering both protocols gives it (an answer that does not end whole is cut there: the connection closes
// without close_notify after the bytes sent), or, from a server made to speak HTTP/2 only, a failed
// handshake. One connection at a time, on a thread of its own, in the network namespace of the thread that
// constructs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolm::testing {

class TestCa;

class Http2TlsServer {
  public:
    enum class End { whole, reset, cut };
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
        std::string body;
        End end = End::whole;
        std::size_t sent = 0;          // reset, cut: the bytes of the body that go out before the end
        std::uint32_t reset_code = 0;  // reset: RST_STREAM's error code; 0 is NO_ERROR
    };

    // With the server certificate of `ca` (which must outlive the server); port 0: one the kernel picks.
    // Throws std::runtime_error when the address cannot be bound or the certificate not loaded.
    explicit Http2TlsServer(const TestCa& ca, const std::string& address = "127.0.0.1",
                            std::uint16_t port = 0, bool also_http1 = true);
    ~Http2TlsServer();
    Http2TlsServer(const Http2TlsServer&) = delete;
    Http2TlsServer& operator=(const Http2TlsServer&) = delete;

    // What the streams opened from now on get.
    void answer(Answer answer);

    std::uint16_t port() const;
    // "https://<address>:<port>".
    std::string base_url() const;
    // Requests (streams) whose headers arrived so far.
    std::size_t requests() const;
    // The protocol of each of them, in order: "h2" or "http/1.1".
    std::vector<std::string> protocols() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing
