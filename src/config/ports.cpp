/*
 * Finds loopback TCP ports that can be listened on and makes random secrets. Each port question
 * ends in probe_bind, which really binds and listens, then lets the socket close, so an answer
 * describes that moment and reserves nothing. The picker tries random high ports first and then
 * asks the system for one.
 */
#include "src/config/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tolm::config::ports {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// A failing generator gives 0, which the picker turns into port 49152; its second loop still works
// without random numbers.
std::uint32_t secure_u32() {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
        v = 0;
    return v;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& o) noexcept {
    // Without this test, self-assignment would close the descriptor and lose it.
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

ListeningSocket::~ListeningSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

base::Result<ListeningSocket, std::error_code> probe_bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return base::err(last_error());
    // Owns the descriptor from here on, so the early returns close it. Their error is built before
    // that close can change errno.
    ListeningSocket sock(fd);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return base::err(last_error());
    sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return base::err(last_error());
    // Binding alone can succeed beside another socket that also allows address reuse, so listening
    // is part of the test.
    if (::listen(fd, 1) != 0)
        return base::err(last_error());
    return sock;
}

base::Result<std::uint16_t, RuntimeError> any_free_port() {
    auto fail = [](std::error_code ec) {
        return base::err(RuntimeError::config("no free local port: " + ec.message()));
    };
    auto sock = probe_bind(0);
    if (!sock)
        return fail(sock.error());
    // Port 0 let the system choose, so the number has to be read back from the socket.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(last_error());
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

base::Result<std::uint16_t, RuntimeError> pick_free_port_excluding_with(
    const std::vector<std::uint16_t>& excluded, const std::function<std::uint32_t()>& random,
    const std::function<base::Result<std::uint16_t, RuntimeError>()>& any_free) {
    auto is_excluded = [&](std::uint16_t p) {
        return std::find(excluded.begin(), excluded.end(), p) != excluded.end();
    };
    for (int attempt = 0; attempt < 32; ++attempt) {
        // The shift leaves 14 bits, 0 to 16383, and the OR lifts them to 49152 to 65535.
        auto port = static_cast<std::uint16_t>((random() >> 18) | 49152u);
        if (is_excluded(port))
            continue;
        if (probe_bind(port))
            return port;
    }
    // The system may offer an excluded port, hence the repeats; a failure to get one is returned
    // at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto port = any_free();
        if (!port)
            return port;
        if (!is_excluded(*port))
            return port;
    }
    return base::err(RuntimeError::config("no free local port"));
}

base::Result<std::uint16_t, RuntimeError> pick_free_port_excluding(
    const std::vector<std::uint16_t>& excluded) {
    return pick_free_port_excluding_with(excluded, secure_u32, any_free_port);
}

std::vector<std::uint16_t> proxy_port_candidates(std::uint16_t preferred) {
    std::vector<std::uint16_t> out{preferred};
    // The last port must stay below 65535, or p would wrap to 0 and the loop never end.
    for (std::uint16_t p = kProxyPortFirst; p <= kProxyPortLast; ++p) {
        if (p != preferred)
            out.push_back(p);
    }
    return out;
}

PortAvailability port_availability(std::uint16_t port) {
    auto sock = probe_bind(port);
    if (sock)
        return PortAvailability::Free;
    // Other errors, such as a lack of permission for a low port, do not mean that someone holds
    // it.
    return sock.error() == std::errc::address_in_use ? PortAvailability::Occupied
                                                     : PortAvailability::Unavailable;
}

std::string random_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without a working generator there is no safe secret; fail loudly rather than hand out a weak one.
        std::abort();
    }
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(43);
    std::size_t i = 0;
    // Three bytes become four characters of six bits each: 0, 0, 1 gives "AAAB". Ten rounds use 30
    // bytes and write 40 characters.
    for (; i + 3 <= sizeof bytes; i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // 32 = 30 + 2 remaining bytes: three characters, no padding.
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    return out;
}

}  // namespace tolm::config::ports
