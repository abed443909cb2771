// A local user flooding a Unix socket with connections that never send a byte: children of this process, each
// running as that user, holding a number of connections open and, when churning, connecting anew without end
// (each new connection replaces its oldest). They are killed and reaped when the flood is dropped, and die
// with this process. The children only make system calls, so the flood may start from a process with threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace tolm::testing {

struct FloodOptions {
    int processes = 1;
    int held = 20;  // connections each process keeps open, at most 4096
    bool churn = false;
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

}  // namespace tolm::testing
