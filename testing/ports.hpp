// Loopback port helpers for tests that start servers or child processes.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolm::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it). Another process may still take
// it before it is used, so fixtures that start children retry with a new port when the child cannot bind.
std::uint16_t free_port();

// Waits until something accepts TCP connections on 127.0.0.1:port. False when the time-out passes first.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tolm::testing
