// Nodes by encryption method, as the page connects, switches and tests them: "runtime_start", "node_switch"
// and the probes through the command table, over the connection services with the stand-in core and real
// ss-servers. A method the core dials carries pages; one it cannot dial is refused before anything starts,
// the answer says which, and the profile's other nodes keep working.
#include <gtest/gtest.h>

#include "src/commands/commands_test_support.hpp"
#include "src/services/nodes/probe_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using services::test::curl_through;
using services::test::system_proxy_port;
using services::test::World;

TEST(NodeMethods, ClassicMethodsCarryPagesAnd2022NodesAreRefusedAtOnce) {
    // The core looks "localhost" up as a public address, so the page goes through the node.
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "localhost=192.0.2.10");
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
    const std::string url = "http://localhost:" + std::to_string(page.port()) + "/hello";
    World w;

    for (const char* method : {"aes-192-ctr", "xchacha20-ietf-poly1305"}) {
        SCOPED_TRACE(method);
        testing::SsServer node(method, "methods-password");
        const std::string profile = w.add_profile(std::string("p-") + method);
        w.add_node(profile, std::string("n-") + method, node.host(), node.port(), method, node.password());
        const json connected = test::invoke_ok(w.services, "runtime_start", json{{"configId", profile}});
        ASSERT_EQ(connected["state"], "running") << connected;
        const std::string proxy = "http://127.0.0.1:" + std::to_string(connected["mixed_port"].get<int>());
        EXPECT_EQ(curl_through(proxy, url), "hello");
        EXPECT_EQ(test::invoke_ok(w.services, "runtime_stop", json::object())["state"], "idle");
    }

    // A key of the right length, so that only the core has a reason to refuse it.
    const std::string key(43, 'A');
    w.add_profile("p-2022");
    w.add_node("p-2022", "n-2022", "127.0.0.1", testing::free_port(), "2022-blake3-aes-256-gcm", key + "=");
    const test::Answer refused = test::invoke(w.services, "runtime_start", json{{"configId", "p-2022"}});
    ASSERT_FALSE(refused.ok) << refused.value;
    EXPECT_EQ(refused.value["code"], "RUNTIME_CONFIG_INVALID") << refused.value;
    EXPECT_EQ(refused.value["details"]["reason"], "unsupported_method") << refused.value;
    EXPECT_EQ(refused.value["details"]["method"], "2022-blake3-aes-256-gcm") << refused.value;
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["state"], "idle");
    EXPECT_EQ(system_proxy_port(w.network_state()), 0);

    // The speed test says the same: the node is not tested, rather than found dead.
    const json probed = test::invoke_ok(w.services, "node_probe", json{{"nodeId", "n-2022"}});
    EXPECT_EQ(probed["status"], "untested") << probed;
    EXPECT_EQ(probed["error"]["reason"], "unsupported_method") << probed;
}

void expect_refused_method(const test::Answer& answer, const std::string& method) {
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["code"], "RUNTIME_CONFIG_INVALID") << answer.value;
    EXPECT_EQ(answer.value["details"]["reason"], "unsupported_method") << answer.value;
    EXPECT_EQ(answer.value["details"]["method"], method) << answer.value;
}

// A subscription often mixes 2022 nodes with classic ones. The profile's other nodes connect, switch and
// test as before; only starting on, or switching to, the 2022 node fails, at once, naming its method.
TEST(NodeMethods, AProfileMixing2022NodesUsesItsOtherNodesAndRefusesOnlyThat) {
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "localhost=192.0.2.10");
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
    const std::string url = "http://localhost:" + std::to_string(page.port()) + "/hello";
    services::test::DelayTarget target(std::chrono::milliseconds(0));
    World w(services::test::probe_world(target));
    testing::SsServer real("aes-256-gcm", "mixed-password", true);
    const std::string method = "2022-blake3-aes-256-gcm";
    const std::string key = std::string(43, 'A') + "=";
    // The 2022 node comes first, so that it is the one a profile without a current node starts on.
    w.add_profile("mixed");
    w.add_node("mixed", "n-2022", "127.0.0.1", testing::free_port(), method, key);
    w.add_node("mixed", "n-real", real.host(), real.port(), real.method(), real.password());
    w.add_profile("only-2022");
    w.add_node("only-2022", "n-2022b", "127.0.0.1", testing::free_port(), method, key);
    const auto current_node = [&] {
        return test::invoke_ok(w.services, "config_detail", json{{"configId", "mixed"}})["current_node_id"];
    };

    // Disconnected: the speed test's own instance measures the real node through its server.
    const json measured = test::invoke_ok(w.services, "node_probe", json{{"nodeId", "n-real"}});
    EXPECT_EQ(measured["status"], "ok") << measured;
    EXPECT_GE(target.served.load(), 1);
    EXPECT_NE(real.log().find("connect to 127.0.0.1:" + std::to_string(target.server.port())),
              std::string::npos)
        << real.log();
    const json untested = test::invoke_ok(w.services, "node_probe", json{{"nodeId", "n-2022"}});
    EXPECT_EQ(untested["status"], "untested") << untested;
    EXPECT_EQ(untested["error"]["reason"], "unsupported_method") << untested;
    EXPECT_NE(untested["error"]["message"].get<std::string>().find(method), std::string::npos) << untested;

    // Starting on the 2022 node fails before anything starts.
    expect_refused_method(test::invoke(w.services, "runtime_start", json{{"configId", "mixed"}}), method);
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["state"], "idle");
    EXPECT_EQ(system_proxy_port(w.network_state()), 0);

    test::invoke_ok(w.services, "node_switch", json{{"configId", "mixed"}, {"nodeId", "n-real"}});
    const json connected = test::invoke_ok(w.services, "runtime_start", json{{"configId", "mixed"}});
    ASSERT_EQ(connected["state"], "running") << connected;
    const int mixed_port = connected["mixed_port"].get<int>();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
    EXPECT_EQ(curl_through(proxy, url), "hello");
    EXPECT_NE(real.log().find("connect to localhost:" + std::to_string(page.port())), std::string::npos)
        << real.log();

    // Switching to the 2022 node is refused; the connection stays on its node and carries pages.
    expect_refused_method(
        test::invoke(w.services, "node_switch", json{{"configId", "mixed"}, {"nodeId", "n-2022"}}), method);
    const json still = test::invoke_ok(w.services, "runtime_status", json::object());
    EXPECT_EQ(still["state"], "running") << still;
    EXPECT_EQ(still["node_id"], "n-real") << still;
    EXPECT_EQ(current_node(), "n-real");
    EXPECT_EQ(curl_through(proxy, url), "hello");

    // A Connect of a profile that can only start on a 2022 node leaves the running connection alone.
    expect_refused_method(test::invoke(w.services, "runtime_start", json{{"configId", "only-2022"}}), method);
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["config_id"], "mixed");
    EXPECT_EQ(system_proxy_port(w.network_state()), mixed_port);

    // A batch through the running core measures the real node and does not test the 2022 one.
    const json batch = test::invoke_ok(w.services, "node_probe_all", json{{"configId", "mixed"}});
    ASSERT_EQ(batch["total"], 2) << batch;
    json snapshot;
    ASSERT_TRUE(World::eventually([&] {
        snapshot = test::invoke_ok(w.services, "node_probe_snapshot", json{{"configId", "mixed"}});
        return snapshot["run"].is_null() && snapshot["results"].size() == 2;
    })) << snapshot;
    for (const auto& r : snapshot["results"]) {
        if (r["node_id"] == "n-real")
            EXPECT_EQ(r["status"], "ok") << r;
        else
            EXPECT_EQ(r["error"]["reason"], "unsupported_method") << r;
    }

    EXPECT_EQ(test::invoke_ok(w.services, "runtime_stop", json::object())["state"], "idle");
    // Chosen while disconnected, the 2022 node is recorded; Connect then fails at once and starts nothing.
    test::invoke_ok(w.services, "node_switch", json{{"configId", "mixed"}, {"nodeId", "n-2022"}});
    EXPECT_EQ(current_node(), "n-2022");
    expect_refused_method(test::invoke(w.services, "runtime_start", json{{"configId", "mixed"}}), method);
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["state"], "idle");
    EXPECT_EQ(system_proxy_port(w.network_state()), 0);

    // TUN mode, with the helper scripted: the configuration the helper gets holds the real node alone, and
    // the same refusals hold.
    w.add_profile("tun-mixed", "tun");
    w.add_node("tun-mixed", "n-2022", "127.0.0.1", testing::free_port(), method, key);
    w.add_node("tun-mixed", "n-real", real.host(), real.port(), real.method(), real.password());
    test::invoke_ok(w.services, "node_switch", json{{"configId", "tun-mixed"}, {"nodeId", "n-real"}});
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_start", json{{"configId", "tun-mixed"}})["mode"], "tun");
    ASSERT_EQ(w.tun->launched_configs.size(), 1u);
    const json launched = json::parse(w.tun->launched_configs[0]);
    std::vector<std::string> tags;
    for (const auto& ob : launched["outbounds"])
        tags.push_back(ob.value("tag", ""));
    EXPECT_EQ(tags, (std::vector<std::string>{"node-n-real", "proxy", "direct", "route-local"}));
    expect_refused_method(
        test::invoke(w.services, "node_switch", json{{"configId", "tun-mixed"}, {"nodeId", "n-2022"}}),
        method);
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["node_id"], "n-real");
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_stop", json::object())["state"], "idle");
    test::invoke_ok(w.services, "node_switch", json{{"configId", "tun-mixed"}, {"nodeId", "n-2022"}});
    const int prepares = w.tun->prepares;
    expect_refused_method(test::invoke(w.services, "runtime_start", json{{"configId", "tun-mixed"}}), method);
    EXPECT_EQ(w.tun->launched_configs.size(), 1u);
    EXPECT_EQ(w.tun->prepares, prepares);  // not even the helper was asked
    EXPECT_EQ(test::invoke_ok(w.services, "runtime_status", json::object())["state"], "idle");
}

}  // namespace
}  // namespace tolm::commands
