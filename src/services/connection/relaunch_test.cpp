// A change made on the running core, then the core killed as a crash kills it: the supervisor's restart
// starts from what was changed, not from the configuration written at connect time. Two real ss-server nodes,
// the stand-in core under the supervisor and requests from curl through the mixed port to a loopback page:
// the node's own log says which node carried a request, and the page's count that one went direct.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::curl_through;
using test::processes_with;
using test::World;
using namespace std::chrono_literals;

// Mainland China's rules send the page's name, looked up as one of its addresses, through "route-local":
// direct in the smart scope, through the node in the global one (ss-server then resolves it itself and
// reaches the loopback page).
constexpr const char* kPageHostIsLocal = "localhost=1.0.1.10";

class LiveChangeRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w->standin().run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
        before = w->network_state();
        w->add_profile("p", "system_proxy", "proxy_all", true);
        w->add_node("p", "a", a.host(), a.port(), a.method(), a.password());
        w->add_node("p", "b", b.host(), b.port(), b.method(), b.password());
    }

    // Stores what the profile starts the next connect on.
    void stored(const std::string& node, const std::string& mode) {
        store::configs::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(node);
        patch.routing_mode = mode;
        auto conn = w->db->conn();
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }

    // The running core killed with SIGKILL, and the one the supervisor started in its place, once it runs.
    void kill_core_and_await_restart() {
        const auto pid = runtime::status(w->manager).pid;
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        ASSERT_TRUE(World::eventually([&] {
            const auto now = runtime::status(w->manager);
            return now.state == runtime::RuntimeState::Running && now.pid && *now.pid != *pid;
        })) << runtime::to_string(runtime::status(w->manager).state);
    }

    // Which way one request through the mixed port went: "a", "b" or "direct".
    std::string carried_by(std::uint16_t mixed) {
        const std::size_t at_a = connects(a);
        const std::size_t at_b = connects(b);
        const std::size_t served = page.request_count();
        EXPECT_EQ(curl_through("http://127.0.0.1:" + std::to_string(mixed), page_url()), "hello");
        EXPECT_EQ(page.request_count(), served + 1);
        if (connects(a) > at_a)
            return "a";
        if (connects(b) > at_b)
            return "b";
        return "direct";
    }

    std::size_t connects(const testing::SsServer& node) const {
        return node.connects_to("localhost", page.port());
    }

    std::string page_url() const { return "http://localhost:" + std::to_string(page.port()) + "/hello"; }

    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", kPageHostIsLocal};
    testing::ScopedEnv region{"TOLM_REGION", "cn"};
    testing::ScopedEnv log_level{"TOLM_SINGBOX_LOG", "info"};
    testing::SsServer a{"aes-256-gcm", "pw-a", true};
    testing::SsServer b{"chacha20-ietf-poly1305", "pw-b", true};
    testing::ScriptedHttpServer page;
    std::unique_ptr<World> w = std::make_unique<World>();
    json before;
};

// Each kind of change the running core takes without a restart, from a fresh connect each: the way the
// requests go before the change, right after it and after the core's restart, and what the status, tolm.db
// and the new core's own selectors say then.
TEST_F(LiveChangeRestart, TheRestartedCoreStartsFromWhatWasChangedOnTheRunningOne) {
    struct Row {
        const char* name;
        std::string start_node;
        std::string start_mode;
        std::function<JsonResult()> change;
        std::string way_before;
        std::string way_after;
        std::string node;
        std::string mode;
    };
    const std::vector<Row> rows = {
        {"node switched", "a", "proxy_all", [&] { return w->services->node_switch("p", "b"); }, "a", "b", "b",
         "proxy_all"},
        {"scope to smart", "a", "proxy_all",
         [&] { return w->services->route_set_mode("p", "direct", false); }, "a", "direct", "a", "direct"},
        {"scope to global", "b", "direct",
         [&] { return w->services->route_set_mode("p", "proxy_all", false); }, "direct", "b", "b",
         "proxy_all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stored(row.start_node, row.start_mode);
        auto connected = w->services->runtime_start("p");
        ASSERT_TRUE(connected) << connected.error().display();
        const auto mixed = (*connected)["mixed_port"].get<std::uint16_t>();
        EXPECT_EQ(carried_by(mixed), row.way_before);

        auto changed = row.change();
        ASSERT_TRUE(changed) << changed.error().display();
        EXPECT_EQ(carried_by(mixed), row.way_after);

        kill_core_and_await_restart();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(carried_by(mixed), row.way_after) << "the restarted core went back to the connect's choice";
        const json status = w->services->runtime_status().value();
        EXPECT_EQ(status["node_id"], row.node);
        EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>(row.node));
        EXPECT_EQ(w->profile("p").routing_mode, row.mode);
        const auto plan = runtime::current_plan(w->manager).value();
        const ClashEndpoint api{plan.controller, plan.secret};
        EXPECT_EQ(clash_get_selector(api, "proxy").value(), std::optional<std::string>("node-" + row.node));
        EXPECT_EQ(clash_get_selector(api, "route-local").value(),
                  std::optional<std::string>(row.mode == "direct" ? "direct" : "proxy"));
        // The restart still counts as the connection it was.
        EXPECT_EQ(status["config_hash"], "sha256:" + base::sha256_hex(base::read_file(plan.config).value()));
        EXPECT_EQ(test::system_proxy_port(w->network_state()), mixed);
        ASSERT_TRUE(w->services->runtime_stop());
    }
    EXPECT_EQ(w->network_state(), before);
}

// A store that names a node the running connection does not hold: the restart stops rather than run on the
// connect's node, the failure says so, and no core is left.
TEST_F(LiveChangeRestart, ARestartThatCannotStartFromTheStoredChoiceFailsAndSaysSo) {
    stored("a", "proxy_all");
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    w->add_node("p", "late", b.host(), b.port(), b.method(), b.password());
    stored("late", "proxy_all");

    const auto pid = runtime::status(w->manager).pid.value();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(World::eventually([&] {
        return runtime::status(w->manager).state == runtime::RuntimeState::Failed;
    })) << runtime::to_string(runtime::status(w->manager).state);
    const json status = w->services->runtime_status().value();
    EXPECT_EQ(status["last_error"]["code"], "RUNTIME_EXITED");
    EXPECT_EQ(
        status["last_error"]["message"],
        "核心重启时没能沿用当前选的节点和流量范围（节点 late 不在这次连接的配置里），已停止连接，请重新连接");
    EXPECT_TRUE(processes_with(config_path).empty());
}

}  // namespace
}  // namespace tolm::services
