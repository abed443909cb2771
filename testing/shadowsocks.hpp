// Real Shadowsocks peers for tests: Debian's ss-server (a node) and ss-local (a SOCKS5 front end for a node),
// each started on a free loopback port with a config file in a private temporary directory, ready once the
// fixture is constructed, and stopped when it is destroyed. Construction throws when the program cannot
// start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolm::testing {

class SsServer {
  public:
    // With `verbose`, the server logs every connection it makes ("connect to host:port"); see log(). With
    // `interface`, its connections to destinations leave through that network interface only (ss-server -i).
    // `host` is the loopback address it listens on. With `no_delay`, its sockets send without Nagle's
    // algorithm (ss-server --no-delay).
    explicit SsServer(std::string method = "chacha20-ietf-poly1305",
                      std::string password = "tolm-test-password", bool verbose = false,
                      std::string interface = {}, std::string host = "127.0.0.1", bool no_delay = false);
    ~SsServer();
    SsServer(const SsServer&) = delete;
    SsServer& operator=(const SsServer&) = delete;

    std::uint16_t port() const;
    const std::string& host() const;  // "127.0.0.1" unless given
    const std::string& method() const;
    const std::string& password() const;
    // What the server wrote to its standard output and error so far.
    std::string log() const;
    // How many connections to `host`:`port` the server has made so far (its verbose log's "connect to"
    // lines).
    std::size_t connects_to(const std::string& host, std::uint16_t port) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A SOCKS5 proxy on 127.0.0.1 that sends everything through `server`, which must outlive it.
class SsLocal {
  public:
    // With `no_delay`, its sockets send without Nagle's algorithm (ss-local --no-delay).
    explicit SsLocal(const SsServer& server, bool no_delay = false);
    // A SOCKS5 proxy for a node given by its fields, e.g. a node read back from a share link.
    SsLocal(const std::string& server_host, std::uint16_t server_port, const std::string& method,
            const std::string& password, bool no_delay = false);
    ~SsLocal();
    SsLocal(const SsLocal&) = delete;
    SsLocal& operator=(const SsLocal&) = delete;

    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing
