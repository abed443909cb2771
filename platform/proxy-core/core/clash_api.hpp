// The Clash-compatible HTTP API of the running core, served on the core's own io loop: every request, delay
// tests included, is an asynchronous operation there, so any number of delay tests run at once and no
// thread waits on one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace asio {
class io_context;
}

namespace tolm::proxycore {

class Deadlines;
class Outbound;
class Tracker;

struct ClashApiEnv {
    asio::io_context& io;
    const std::map<std::string, Outbound*>& outbounds;  // by tag, in no particular order
    const std::vector<Outbound*>& order;                // configuration order
    Tracker& tracker;
    Deadlines& dials;
    std::string secret;
    bool always_500 = false;
};

class ClashApi {
  public:
    explicit ClashApi(ClashApiEnv env);
    ~ClashApi();
    ClashApi(const ClashApi&) = delete;
    ClashApi& operator=(const ClashApi&) = delete;

    // Binds `address` ("127.0.0.1:9090") and starts accepting on the io loop.
    base::Result<void, std::string> start(const std::string& address);
    // Closes the listener and every API connection; call on the io thread (or once it has stopped). The
    // object must outlive the io context, whose parked coroutines still refer to it.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::proxycore
