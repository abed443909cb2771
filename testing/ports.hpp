// Loopback port helpers for tests that start servers or child processes.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolm::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's ephemeral range (so no outgoing
// connection takes it) and claimed for this process's life against every other test process that asks
// here. A program outside the tests may still take it, so fixtures that start children retry with a new
// port when the child cannot bind.
std::uint16_t free_port();

// Waits until something accepts TCP connections on 127.0.0.1:port (or another loopback IPv4 address).
// False when the time-out passes first.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout);
bool wait_until_listening(const char* ipv4, std::uint16_t port, std::chrono::milliseconds timeout);

// A TCP socket listening on 127.0.0.1 at a port the kernel picked, closed when the object goes. Nothing
// accepts on it: it only has to be seen listening.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tolm::testing
