// For tests that already run inside a private network (private_network.hpp): a second network namespace,
// "remote", joined to this one by a veth pair, standing for the internet a TUN interface takes over. Here:
// "veth0" with 192.0.2.2/24 and the default route via 192.0.2.1; there: "veth1" with 192.0.2.1/24, and
// whatever addresses a test puts on its loopback (203.0.113.10/32 for a target, say). Servers a test opens
// there with run_there() are reachable from here only through the pair, so every byte they see crossed
// this namespace's routing table. The namespace and its interfaces go when the object does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolm::testing {

class RemoteNetwork {
  public:
    static constexpr const char* kHereAddress = "192.0.2.2";
    static constexpr const char* kThereAddress = "192.0.2.1";
    static constexpr const char* kHereInterface = "veth0";

    // Throws std::runtime_error when the namespace or the pair cannot be made.
    RemoteNetwork();
    ~RemoteNetwork();
    RemoteNetwork(const RemoteNetwork&) = delete;
    RemoteNetwork& operator=(const RemoteNetwork&) = delete;

    // Puts an address ("203.0.113.10/32") on the remote side's loopback.
    void add_address(const std::string& cidr);
    // Runs `fn` on a thread that has entered the remote namespace, and waits for it: sockets it opens, and
    // threads it starts, live there. Exceptions come back to the caller.
    void run_there(const std::function<void()>& fn) const;
    // The command line that runs `program` there ({"nsenter", "-t", ..., "-n", "--", program, args...}).
    std::vector<std::string> command_there(const std::string& program,
                                           const std::vector<std::string>& args) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A small HTTP/1.1 server for bulk transfers: "GET /bytes/<n>" answers n bytes of the generated pattern
// (generated_byte of http_server.hpp) with a Content-Length, on a kept-alive connection; anything else 404.
// Opened in the namespace of the thread that constructs it; a thread per connection.
class BulkHttpServer {
  public:
    BulkHttpServer(const std::string& address, std::uint16_t port);
    ~BulkHttpServer();
    BulkHttpServer(const BulkHttpServer&) = delete;
    BulkHttpServer& operator=(const BulkHttpServer&) = delete;

    std::size_t requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing

namespace tolm::testing {

// Inside a private network (its own mount namespace): an empty tmpfs over `dir` (/opt, /run, /var/lib...),
// so that a test may fill root's folders without touching the machine's.
void mount_tmpfs_inside(const std::string& dir);

}  // namespace tolm::testing
