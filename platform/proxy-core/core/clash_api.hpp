// The Clash-compatible HTTP API of the running core (cpp-httplib on its own threads). Requests that touch
// connections or dial outbounds are posted to the core's io loop.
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

class Outbound;
class Tracker;

struct ClashApiEnv {
    asio::io_context& io;
    const std::map<std::string, Outbound*>& outbounds;  // by tag, in no particular order
    const std::vector<Outbound*>& order;                // configuration order
    Tracker& tracker;
    std::string secret;
    bool always_500 = false;
};

class ClashApi {
  public:
    explicit ClashApi(ClashApiEnv env);
    ~ClashApi();
    ClashApi(const ClashApi&) = delete;
    ClashApi& operator=(const ClashApi&) = delete;

    // Binds `address` ("127.0.0.1:9090") and starts serving on a thread of its own.
    base::Result<void, std::string> start(const std::string& address);
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::proxycore
