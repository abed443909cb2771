// The running core: builds the outbounds and the router from a checked configuration, opens the mixed
// inbound and the Clash API, accepts connections and hands each to a session, and stops on SIGTERM/SIGINT.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/proxy-core/core/config.hpp"

namespace tolm::proxycore {

// Test-only switches, read from the environment, that make `run` misbehave on purpose so that a supervisor's
// failure paths can be exercised against the real program:
//   TOLM_STANDIN_EXIT_CODE=<n>        exit with status n right after the configuration was read
//   TOLM_STANDIN_START_DELAY_MS=<ms>  wait this long before opening the inbound and the API
//   TOLM_STANDIN_NO_API=1             never open the Clash API (the proxy still works)
//   TOLM_STANDIN_API_500=1            answer every Clash API request with HTTP 500
//   TOLM_STANDIN_IGNORE_SIGTERM=1     ignore SIGTERM (SIGINT and SIGKILL still end the process)
struct FaultSwitches {
    std::optional<int> exit_code;
    std::chrono::milliseconds start_delay{0};
    bool no_api = false;
    bool api_500 = false;
    bool ignore_sigterm = false;

    static FaultSwitches from_env();
};

// Settings of `run` that the configuration file does not carry (its schema is the application's), read
// from the environment:
//   TOLM_STANDIN_HANDSHAKE_TIMEOUT_MS=<ms>  how long a client of the mixed inbound may take from its first
//                                           byte to the end of its request (default 10000)
struct RunSettings {
    std::chrono::milliseconds handshake_timeout{10000};

    static RunSettings from_env();
};

class Service {
  public:
    Service(Config config, FaultSwitches faults, RunSettings settings = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Builds everything and binds the listeners. The error is the one-line reason to log before exiting.
    base::Result<void, std::string> start();
    // Serves until stop() or a termination signal; then closes the listeners and every connection.
    void run();
    // Safe from any thread.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::proxycore
