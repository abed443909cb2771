// A local user flooding a Unix socket with connections that never finish a request: children of this
// process, each running as that user, holding a number of connections open (each having sent nothing, or the
// first bytes of a request) and, when churning, connecting anew (each new connection replaces its oldest),
// without end or at a pace that renews every one in a given time. They are killed and reaped when the flood
// is dropped, and die with this process. The children only make system calls, so the flood may start from a
// process with threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolm::testing {

struct FloodOptions {
    int processes = 1;
    int held = 20;  // connections each process keeps open, at most 4096
    bool churn = false;
    // When churning: each connection is replaced once in this time (0: as fast as the socket takes them).
    std::chrono::milliseconds renew{0};
    // Written on each connection once it is made: part of a request that never ends.
    std::string first_bytes;
};

class SocketFlood {
  public:
    SocketFlood(const std::filesystem::path& socket, uid_t uid, FloodOptions options);
    ~SocketFlood();
    SocketFlood(const SocketFlood&) = delete;
    SocketFlood& operator=(const SocketFlood&) = delete;

    // Every process runs as the user and has made its first `held` connections (or tried to, when churning:
    // a full queue refuses some).
    bool started() const { return started_; }

  private:
    std::vector<pid_t> children_;
    bool started_ = false;
};

// Sends `size` bytes on the Unix socket `fd` in one message; with `named_sender` its credentials name that
// process of the sender's pid namespace as the sender (as a peer that forges them would). True when all of it
// went out.
bool send_naming_sender(int fd, const void* bytes, std::size_t size, std::optional<pid_t> named_sender);

}  // namespace tolm::testing
