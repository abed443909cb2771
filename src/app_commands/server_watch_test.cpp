/*
 * Runs the server checks and the sign-out clean-up against a scripted control plane, a test store
 * and a fake runtime. The fixture fills the pool with two owned nodes and a manual one, and each
 * test chooses the current node with use() before acting. Results are read from the fake's stop
 * count, the number of HTTP requests, the captured log, the remaining pool and the emitted events.
 * Stops from the quiet check happen on another thread, so the test that expects them polls.
 */
#include "src/app_commands/server_watch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "src/app_commands/agent_test_support.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/services/not_built_services.hpp"
#include "src/store/configs.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::app_commands::server_watch {
namespace {

using nlohmann::json;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

// A service object whose runtime is in a given state and which counts its stops.
class FakeRuntime final : public services::NotBuiltServices {
  public:
    explicit FakeRuntime(std::string state) : state_(std::move(state)) {}
    services::JsonResult runtime_status() override {
        // Checks and detached stops call in from worker threads while the test reads the count, so
        // each method takes the lock.
        std::lock_guard lock(mu_);
        return json{{"state", state_}};
    }
    services::JsonResult runtime_stop() override {
        std::lock_guard lock(mu_);
        ++stops_;
        // After a stop the state is no longer live, so a later check would not stop again.
        state_ = "idle";
        return json{{"state", "idle"}};
    }
    int stops() {
        std::lock_guard lock(mu_);
        return stops_;
    }

  private:
    std::mutex mu_;
    std::string state_;
    int stops_ = 0;
};

// Own servers in the pool, one profile active with a current node, and a loopback HTTPS control plane.
class ServerWatch : public ::testing::Test {
  protected:
    ServerWatch() : control(ca) {
        control_plane::configure({control.base_url(), ca.ca_file().string()});
        control_plane::test::use_session("t");
        auto conn = store->conn();
        EXPECT_TRUE(control_plane::test::add_profile(*conn, "cfg_w", true));
        add_node(*conn, "own-1", "owned", "srv_1");
        add_node(*conn, "own-2", "owned", "srv_2");
        add_node(*conn, "manual-1", "manual", "m1");
    }
    // Clears the address, so nothing later is sent to this test's server.
    ~ServerWatch() override { control_plane::configure({}); }

    static void add_node(store::Conn& conn, const std::string& id, const std::string& source,
                         const std::string& key) {
        EXPECT_TRUE(store::configs::upsert_node(
            conn, {id, "节点 " + id, "1.2.3.4", 8388, "aes-256-gcm", "node:" + id, source, key}));
        EXPECT_TRUE(store::configs::attach_node(conn, "cfg_w", id));
        // The secret's name equals the "node:" reference stored with the node above, which ties
        // the password to it.
        EXPECT_TRUE(secrets::set_secret("node:" + id, "pw"));
    }
    void use(const std::string& node_id) {
        auto conn = store->conn();
        store::configs::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(node_id);
        EXPECT_TRUE(store::configs::update(*conn, "cfg_w", patch));
    }
    std::vector<std::string> pool() {
        auto conn = store->conn();
        std::vector<std::string> ids;
        const auto nodes = store::configs::list_pool_nodes(*conn).value();
        for (const auto& n : nodes)
            ids.push_back(n.id);
        // Sorted so that comparisons do not depend on the store's order.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static bool eventually(const std::function<bool()>& done) {
        // Polls up to 3000 times at 10 ms, about 30 seconds, and returns as soon as the condition
        // holds.
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(10ms);
        return done();
    }

    std::shared_ptr<store::Store> store = test::stores().store;
    // `control` is built from `ca`, so `ca` has to be declared first.
    testing::TestCa ca;
    testing::ScriptedHttpServer control;
};

ScriptedResponse server_reply(const std::string& state) {
    return ScriptedResponse::json(200, control_plane::test::server_record("srv_1", state).dump());
}

TEST_F(ServerWatch, StopsOnlyForTheCurrentDestroyedServerWhileLive) {
    use("own-1");
    EXPECT_EQ(current_owned_server(), "srv_1");
    EXPECT_TRUE(is_current_server("srv_1"));
    EXPECT_FALSE(is_current_server("srv_2"));
    EXPECT_EQ(owned_server_of_node("manual-1"), std::nullopt);

    // `asked` shows where a check ended: 0 means the local tests turned it away before any
    // request, 1 that the control plane was consulted.
    const struct {
        std::string runtime;
        ScriptedResponse reply;
        std::string server;
        bool stops;
        std::size_t asked;
    } cases[] = {
        {"degraded", server_reply("destroyed"), "srv_1", true, 1},
        {"running", ScriptedResponse::json(404, ""), "srv_1", true, 1},
        {"running", server_reply("healthy"), "srv_1", false, 1},
        {"running", ScriptedResponse::json(500, ""), "srv_1", false, 1},
        {"stopping", ScriptedResponse::json(404, ""), "srv_1", false, 0},
        {"idle", ScriptedResponse::json(404, ""), "srv_1", false, 0},
        {"running", ScriptedResponse::json(404, ""), "srv_2", false, 0},  // not the current server
    };
    for (const auto& c : cases) {
        // The server counts over all rows, so each row compares against its own starting value.
        const std::size_t before = control.request_count();
        control.on("GET", "*", c.reply);
        auto services = std::make_shared<FakeRuntime>(c.runtime);
        check_server_alive_quietly(services, c.server);
        // A stop is started in the background and needs polling. When none is due, the decision
        // has already been made by the time the call returns, so the count can be read at once.
        if (c.stops)
            EXPECT_TRUE(eventually([&] { return services->stops() == 1; })) << c.runtime;
        else
            EXPECT_EQ(services->stops(), 0) << c.runtime;
        EXPECT_EQ(control.request_count() - before, c.asked) << c.runtime;
    }
}

TEST_F(ServerWatch, ALateControlPlaneOnlyLeavesTheDebugLine) {
    use("own-1");
    control.on("GET", "*", ScriptedResponse::stall());
    base::log::ScopedCapture capture;
    auto services = std::make_shared<FakeRuntime>("running");
    // The short limit replaces the default of 5 seconds, so the stalled reply turns into a timeout
    // quickly.
    ensure_current_server_alive(services, "srv_1", 300ms);
    EXPECT_EQ(services->stops(), 0);
    std::vector<std::string> lines;
    // Other components may log during the capture; only this target counts.
    for (const auto& r : capture.records())
        if (r.target == kTarget)
            lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{"顺手检查服务器状态超时 server=srv_1"});
    control.stop();  // the check still waiting gives up
}

TEST_F(ServerWatch, SignOutRemovesEveryOwnNodeAndStopsOnlyForAnOwnedCurrentNode) {
    std::vector<json> events;
    const control_plane::Emit emit = [&](const std::string& name, json payload) {
        EXPECT_EQ(name, "node-list-changed");
        events.push_back(payload);
    };
    // The current node is not owned, so clearing the two owned nodes must leave the running
    // connection alone.
    use("manual-1");
    auto services = std::make_shared<FakeRuntime>("running");
    forget_all_owned_nodes(*services, emit);
    EXPECT_EQ(services->stops(), 0);
    EXPECT_EQ(pool(), std::vector<std::string>{"manual-1"});
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(*secrets::get_secret("node:own-1"), std::nullopt);
    EXPECT_EQ(*secrets::get_secret("node:manual-1"), "pw");

    // Nothing owned left: no stop, nothing sent.
    forget_all_owned_nodes(*services, emit);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ServerWatch, SignOutWhileConnectedThroughAnOwnNodeStopsFirst) {
    use("own-2");
    auto services = std::make_shared<FakeRuntime>("running");
    forget_all_owned_nodes(*services, nullptr);
    // Two owned nodes are removed but the runtime is stopped once, before the loop over them.
    EXPECT_EQ(services->stops(), 1);
    EXPECT_EQ(pool(), std::vector<std::string>{"manual-1"});
}

}  // namespace
}  // namespace tolm::app_commands::server_watch
