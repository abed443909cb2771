// The listening half of the test support's raw TLS servers: a TCP listener on a given address, the server
// certificate of a test CA in an OpenSSL context, and one thread that takes the connections one at a time,
// makes the TLS handshake and hands the TLS stream to the server's own code; then ends TLS as that code says
// (close_notify or not) and closes the connection with a FIN. Stopping ends a connection being served (its
// socket is shut down) and the thread, before the context and the listener go.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolm::testing {

class TestCa;

// Accepts connections on `listener` one at a time until `wake` is readable, hands each to `serve` and closes
// it after.
void accept_each(int listener, int wake, const std::function<void(int fd)>& serve);

// What the servers' own code does with a TLS stream: reads up to the end of a request's head ("\r\n\r\n"),
// the head itself passed over; writes all of `bytes`. False where the stream ended or failed first.
bool read_request_head(SSL* ssl);
bool write_all(SSL* ssl, std::string_view bytes);

class TlsListener {
  public:
    // Throws std::runtime_error (its text begins with `owner`) when the address cannot be bound or the
    // certificate not loaded. `configure` may set more on the context before the first connection.
    TlsListener(std::string owner, const TestCa& ca, const std::string& address, std::uint16_t port,
                const std::function<void(SSL_CTX*)>& configure = {});
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    // Starts the thread; `serve` gets each connection's TLS stream once the handshake is done, and answers
    // whether to end it with close_notify (else the connection just closes).
    void start(std::function<bool(SSL* ssl)> serve);
    // Ends the connection being served and the thread; done by the destructor too.
    void stop();

    std::uint16_t port() const { return port_; }
    // "https://<address>:<port>".
    std::string base_url() const;

  private:
    struct Thread;
    std::string address_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int wake_ = -1;  // an eventfd: readable once the server stops
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Thread> thread_;
};

}  // namespace tolm::testing
