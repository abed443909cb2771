// Test support of node probes: a loopback delay target that counts the delay requests reaching it at once,
// and the service object's inputs that send delay tests to it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"

namespace tolm::services::test {

// The page delay tests fetch: answers 204 after `delay`, counting the requests in flight.
class DelayTarget {
  public:
    explicit DelayTarget(std::chrono::milliseconds delay) {
        server.on("GET", "/generate_204", [this, delay](const testing::RecordedRequest&) {
            const int now = ++in_flight;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(delay);
            --in_flight;
            ++served;
            return testing::ScriptedResponse::text(204, "");
        });
    }
    std::string url() const { return server.url("/generate_204"); }

    testing::ScriptedHttpServer server;
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    std::atomic<int> served{0};
};

inline WorldOptions probe_world(const DelayTarget& target,
                                std::chrono::milliseconds idle_keep = std::chrono::seconds(60)) {
    WorldOptions o;
    o.connectivity_check_url = target.url();
    o.adjust = [idle_keep](WiredDeps& d) {
        d.probes.idle_keep = idle_keep;
        d.probes.network_check_url = "http://127.0.0.1:9/generate_204";
    };
    return o;
}

}  // namespace tolm::services::test
