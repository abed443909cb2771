// Nodes by encryption method, as the page connects and tests them: "runtime_start" and "node_probe" through
// the command table, over the connection services with the stand-in core and real ss-servers. A method the
// core dials carries pages; one it cannot dial is refused before anything starts, and the answer says which.
#include <gtest/gtest.h>

#include "src/commands/commands_test_support.hpp"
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

    // The speed test's own instance is refused the same way: the node is not tested, rather than found dead.
    const json probed = test::invoke_ok(w.services, "node_probe", json{{"nodeId", "n-2022"}});
    EXPECT_EQ(probed["status"], "untested") << probed;
    EXPECT_EQ(probed["error"]["reason"], "runtime_failed") << probed;
}

}  // namespace
}  // namespace tolm::commands
