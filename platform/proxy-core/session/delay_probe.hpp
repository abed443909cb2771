// The Clash API's delay test: one real HTTP GET through an outbound, timed until the response's status line.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tolm::proxycore {

class Deadlines;
class Outbound;

struct DelayResult {
    bool ok = false;
    bool timed_out = false;
    std::uint64_t ms = 0;
    std::string error;
};

// `url` must be a plain "http://host[:port]/path" address. Many may run at once on one io loop.
asio::awaitable<DelayResult> measure_delay(Outbound& outbound, Deadlines& dials, std::string url,
                                           std::chrono::milliseconds timeout);

}  // namespace tolm::proxycore
