// The reply recorder of the web front end's tests: the headless dispatcher (the command table and the
// connection services over a temporary home with a real tolm.db, the stand-in core, the networksetup stand-in
// and a real ss-server as the node) answers the page's commands as the page calls them, and each reply is
// kept as one fixture file {"source", "command", "reply"}. With TOLM_RECORD_FIXTURES naming a folder
// (frontend/fixtures/recorded), the files are written there; without it, the calls still run and must answer
// as the front end expects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>

#include "base/fs.hpp"
#include "src/agent/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/registry.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSource = "recorded from the dispatcher";

struct RecordedAnswer {
    bool ok = false;
    json value;
};

class Recorder {
  public:
    explicit Recorder(services::test::World& world)
        : context_{agent::AppState::make(), world.services, nullptr} {}

    // Calls the command as the page does and keeps its answer under `name` ("runtime_status.idle").
    RecordedAnswer call(const std::string& name, const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<RecordedAnswer>>();
        auto future = promise->get_future();
        Invocation invocation{command, std::move(args), Reply(command, [promise](bool ok, json value) {
                                  promise->set_value(RecordedAnswer{ok, std::move(value)});
                              })};
        EXPECT_TRUE(handle_invoke(*registry_, context_, std::move(invocation))) << command;
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        RecordedAnswer answer = future.get();
        // An error reply is kept the way the page's bridge receives it.
        kept_[name] = json{{"source", kSource},
                           {"command", command},
                           {"reply", answer.ok ? answer.value : json{{"error", answer.value}}}};
        return answer;
    }

    // Writes every kept reply as <folder>/<name>.json.
    void write(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        for (const auto& [name, file] : kept_)
            ASSERT_TRUE(base::write_file_atomic(folder / (name + ".json"), file.dump(2) + "\n")) << name;
    }

  private:
    std::shared_ptr<const Registry> registry_ = built_registry();
    Context context_;
    std::map<std::string, json> kept_;
};

TEST(ReplyRecorder, RecordsTheConnectionRepliesOfTheFrontEnd) {
    // The core looks "localhost" up as a public address, so the node carries the connectivity check.
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "localhost=192.0.2.10");
    testing::SsServer node{"aes-256-gcm", "recorder-password"};
    // The page a speed test asks for through a node.
    testing::ScriptedHttpServer page;
    page.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
    services::test::WorldOptions options;
    options.network_services = {"Wi-Fi"};
    options.connectivity_check_url = page.url("/generate_204");
    options.adjust = [&page](services::WiredDeps& d) {
        d.probes.network_check_url = page.url("/generate_204");
    };
    services::test::World w(options);
    w.add_profile("cfg_0000000000000001", "system_proxy", "proxy_all", true);
    w.add_node("cfg_0000000000000001", "node-manual-1", node.host(), node.port(), node.method(),
               node.password());
    // As at start-up: the commands that read settings find the program's store.
    // (ctest runs each test in a process of its own; run together, another test may have set it first).
    if (!store::GLOBAL.set(w.db))
        GTEST_SKIP() << "the process-wide store was set by another test";
    Recorder r(w);

    auto idle = r.call("runtime_status.idle", "runtime_status");
    ASSERT_TRUE(idle.ok) << idle.value;
    EXPECT_EQ(idle.value["state"], "idle");
    for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
             {"config_list", "config_list"},
             {"proxy_port_get", "proxy_port_get"},
             {"server_sync_interval_get", "server_sync_interval_get"},
             {"core_info", "core_info"},
             {"community_nodes_status", "community_nodes_status"},
             {"subscription_list", "subscription_list"},
             {"tun_helper_info.none", "tun_helper_info"}}) {
        auto answer = r.call(name, command);
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
    }
    auto detail = r.call("config_detail", "config_detail", json{{"configId", "cfg_0000000000000001"}});
    ASSERT_TRUE(detail.ok) << detail.value;

    auto started =
        r.call("runtime_start.running", "runtime_start", json{{"configId", "cfg_0000000000000001"}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["state"], "running");
    auto running = r.call("runtime_status.running", "runtime_status");
    ASSERT_TRUE(running.ok) << running.value;
    EXPECT_EQ(running.value["state"], "running");
    auto stopped = r.call("runtime_stop", "runtime_stop");
    EXPECT_TRUE(stopped.ok) << stopped.value;

    // A node added by hand, tested, and made the profile's current one; then a node whose port answers
    // nothing, and the batch test of the profile.
    auto created = r.call("node_create", "node_create",
                          json{{"configId", "cfg_0000000000000001"},
                               {"name", "Added by hand"},
                               {"server", node.host()},
                               {"port", node.port()},
                               {"method", node.method()},
                               {"password", node.password()}});
    ASSERT_TRUE(created.ok) << created.value;
    const json added_id = created.value.contains("node_id") ? created.value["node_id"] : created.value["id"];
    ASSERT_TRUE(added_id.is_string()) << created.value;
    auto probed = r.call("node_probe.ok", "node_probe", json{{"nodeId", added_id}});
    ASSERT_TRUE(probed.ok) << probed.value;
    EXPECT_EQ(probed.value["reachable"], true) << probed.value;
    auto switched = r.call("node_switch", "node_switch",
                           json{{"configId", "cfg_0000000000000001"}, {"nodeId", added_id}});
    EXPECT_TRUE(switched.ok) << switched.value;
    auto dead = r.call("node_create.closed_port", "node_create",
                       json{{"configId", "cfg_0000000000000001"},
                            {"name", "Nothing listens"},
                            {"server", "127.0.0.1"},
                            {"port", testing::free_port()},
                            {"method", "aes-256-gcm"},
                            {"password", "closed-port-password"}});
    ASSERT_TRUE(dead.ok) << dead.value;
    const json dead_id = dead.value.contains("node_id") ? dead.value["node_id"] : dead.value["id"];
    auto unreachable = r.call("node_probe.unreachable", "node_probe", json{{"nodeId", dead_id}});
    ASSERT_TRUE(unreachable.ok) << unreachable.value;
    EXPECT_EQ(unreachable.value["reachable"], false) << unreachable.value;
    auto batch =
        r.call("node_probe_all", "node_probe_all",
               json{{"configId", "cfg_0000000000000001"}, {"nodeIds", json::array({added_id, dead_id})}});
    EXPECT_TRUE(batch.ok) << batch.value;
    // The snapshot after the batch ended holds both results.
    EXPECT_TRUE(
        services::test::World::eventually([&] { return !w.ui->named("node-probe-finished").empty(); }, 120s));
    auto snapshot =
        r.call("node_probe_snapshot", "node_probe_snapshot", json{{"configId", "cfg_0000000000000001"}});
    EXPECT_TRUE(snapshot.ok) << snapshot.value;

    // A command whose owner is not built yet answers the page's "not available" error (here: a build with no
    // self-update manager).
    auto missing = r.call("error.not_built", "app_update_status");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["details"]["reason"], "not_built") << missing.value;

    if (const char* folder = std::getenv("TOLM_RECORD_FIXTURES"); folder != nullptr && *folder != '\0')
        r.write(folder);
}

}  // namespace
}  // namespace tolm::commands
