// What a window hears while it connects in proxy mode: "runtime_start" through the command table and the
// dispatcher, over the connection services with the stand-in core, the networksetup stand-in and a real
// ss-server as the node. The state event that says "running" (what the window shows as connected) leaves the
// supervisor only once the system proxy points at the core: a page opened on it goes through the node.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "src/commands/commands_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using services::test::system_proxy_port;
using namespace std::chrono_literals;

struct Heard {
    json payload;
    // What the system proxy pointed at when the event arrived.
    json system_proxy;
};

TEST(ConnectOrder, RunningIsHeardOnlyOnceTheSystemProxyPointsAtTheCore) {
    testing::SsServer node{"aes-256-gcm", "connect-order-password"};
    services::test::World w;
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    ASSERT_EQ(system_proxy_port(w.network_state()), 0);

    // Listens as the program's event forwarder does, and looks at the system proxy as each event arrives.
    std::promise<Heard> running;
    auto heard = running.get_future();
    std::jthread listener([rx = w.manager->subscribe(), &running, &w](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
            auto event = rx.recv(200ms);
            if (!event)
                continue;
            const auto* state = event->as_state_changed();
            if (state != nullptr && state->to == runtime::RuntimeState::Running) {
                running.set_value(Heard{event->payload_json(), w.network_state()});
                return;
            }
        }
    });

    const json connected = test::invoke_ok(w.services, "runtime_start", json{{"configId", "p"}});
    ASSERT_TRUE(connected.is_object());
    ASSERT_EQ(connected["state"], "running");
    const auto mixed = connected["mixed_port"].get<std::uint16_t>();
    ASSERT_EQ(heard.wait_for(60s), std::future_status::ready) << "no running event";
    const Heard h = heard.get();
    EXPECT_EQ(h.payload["from"], "starting");
    EXPECT_EQ(h.payload["snapshot"]["system_proxy_enabled"], true) << h.payload.dump();
    EXPECT_EQ(system_proxy_port(h.system_proxy), mixed) << h.system_proxy.dump();

    const json stopped = test::invoke_ok(w.services, "runtime_stop", json::object());
    EXPECT_EQ(stopped["state"], "idle");
    EXPECT_EQ(system_proxy_port(w.network_state()), 0);
}

}  // namespace
}  // namespace tolm::commands
