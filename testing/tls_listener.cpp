/*
 * Runs a test's TLS server on one background thread. The constructor opens the context, the
 * listening socket and an eventfd; start() launches the thread, whose loop waits on both
 * descriptors together. For each connection the loop notes the descriptor under a mutex, makes the
 * handshake, calls the test's function and clears the note before the descriptor is closed. stop()
 * sets a flag, writes the eventfd and shuts down the noted socket, which ends the thread whether
 * it is idle or busy with a client.
 */
#include "testing/tls_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/startup.hpp"
#include "testing/test_ca.hpp"

namespace tolm::testing {

struct TlsListener::Thread {
    // Guards `serving`, and is held across the shutdown in stop(), so that the number cannot be
    // closed and given to another file in between.
    std::mutex serving_mutex;
    int serving = -1;  // the connection being served, shut down to end a wait on it
    std::jthread thread;
};

TlsListener::TlsListener(std::string owner, const TestCa& ca, const std::string& address, std::uint16_t port,
                         const std::function<void(SSL_CTX*)>& configure)
    : address_(address) {
    // A client that hangs up before the answer or the close_notify is written must not end the test's
    // process: writes to it fail with EPIPE instead, as they do in the program.
    base::ignore_sigpipe();
    // The destructor does not run when the constructor throws, so what has been opened so far is
    // released here; freeing a null context does nothing.
    auto fail = [&](const std::string& what) {
        if (listener_ >= 0)
            ::close(listener_);
        if (wake_ >= 0)
            ::close(wake_);
        SSL_CTX_free(ctx_);
        throw std::runtime_error(owner + ": " + what);
    };
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, ca.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot load the server certificate");
    if (configure)
        configure(ctx_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    int yes = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || wake_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("cannot listen on " + address);
    // With port 0 the kernel picks a free port in bind, and getsockname has written it to addr, so
    // port() gives the real number.
    port_ = ntohs(addr.sin_port);
}

void accept_each(int listener, int wake, const std::function<void(int fd)>& serve) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Looked at before the listener, so a stop wins over clients still waiting in the queue.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        ::close(fd);
    }
}

bool read_request_head(SSL* ssl) {
    std::string head;
    // The whole of `head` is searched each time because the end mark can be split between two
    // reads, half of it in each. Bytes after the mark in the same read are dropped with the head.
    while (head.find("\r\n\r\n") == std::string::npos) {
        char buf[4096];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(SSL* ssl, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

void serve_tls(SSL_CTX* ctx, int fd, const std::function<bool(SSL*)>& serve) {
    // A client that stops talking cannot hold the server past these.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr)
        return;
    // The SSL object does not take the descriptor over, so accept_each() still has to close it
    // after SSL_free.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && serve(ssl))
        SSL_shutdown(ssl);
    else
        SSL_set_quiet_shutdown(ssl, 1);  // freeing sends nothing either
    // The TCP close is a FIN, not a reset: whatever the client still sends is read and dropped until it
    // closes its side.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    SSL_free(ssl);
}

}  // namespace

void TlsListener::start(std::function<bool(SSL* ssl)> serve) {
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::jthread([this, serve = std::move(serve), t = thread_.get()] {
        accept_each(listener_, wake_, [&](int fd) {
            {
                std::lock_guard lock(t->serving_mutex);
                t->serving = fd;
            }
            // The descriptor is noted before the flag is read, and stop() sets the flag before it
            // looks for a descriptor: whichever comes first, the connection is skipped or shut
            // down.
            if (!stopping_)
                serve_tls(ctx_, fd, serve);
            std::lock_guard lock(t->serving_mutex);
            t->serving = -1;
        });
    });
}

void TlsListener::stop() {
    if (stopping_.exchange(true) || !thread_)
        return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
        std::lock_guard lock(thread_->serving_mutex);
        if (thread_->serving >= 0)
            ::shutdown(thread_->serving, SHUT_RDWR);
    }
    // The thread uses the context and both descriptors, so it has to be over before the destructor
    // releases them.
    thread_->thread.join();
}

TlsListener::~TlsListener() {
    stop();
    ::close(listener_);
    ::close(wake_);
    SSL_CTX_free(ctx_);
}

std::string TlsListener::base_url() const {
    return "https://" + address_ + ":" + std::to_string(port_);
}

}  // namespace tolm::testing
