// The main road end to end: the service object over a temporary home, a real tolm.db with the shipped rules,
// the stand-in core under the supervisor, the networksetup stand-in and a real ss-server as the node, with
// requests from curl through the mixed port to a loopback HTTP server. Then the ways a connect goes wrong:
// ports taken, the system proxy refused, a core that never comes up, a stop or a second connect racing the
// first, and the application killed while connected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "src/config/ports.hpp"
#include "src/config/validate.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/pidfile.hpp"
#include "testing/build_tree.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using test::curl_through;
using test::processes_with;
using test::service_error_of;
using test::World;
using test::WorldOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lease = proxy_shared::lease;

// The stand-in core looks "localhost" up as a public address, so that the proxy-all plan sends it to the node
// (a loopback address would go direct); ss-server then resolves it itself and reaches the loopback page.
constexpr const char* kPageHostSwitch = "localhost=192.0.2.10";

class MainRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the node"));
        // Something the user had set before: it must come back exactly.
        w->standin().run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
        before = w->network_state();
        w->add_profile("p", "system_proxy", "proxy_all", true);
        w->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    }

    std::string page_url() const { return "http://localhost:" + std::to_string(page.port()) + "/hello"; }

    std::uint16_t common_endpoint_port() { return test::system_proxy_port(w->network_state()); }

    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", kPageHostSwitch};
    testing::ScopedEnv log_level{"TOLM_SINGBOX_LOG", "info"};
    testing::SsServer node{"chacha20-ietf-poly1305", "main-road-password", true};
    testing::ScriptedHttpServer page;
    std::unique_ptr<World> w = std::make_unique<World>();
    nlohmann::json before;
};

TEST_F(MainRoad, ConnectCarriesHttpAndSocksThroughTheNodeAndStopGivesEverythingBack) {
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const auto mixed = (*connected)["mixed_port"].get<std::uint16_t>();
    EXPECT_EQ((*connected)["state"], "running");
    EXPECT_EQ((*connected)["mode"], "system_proxy");
    EXPECT_EQ((*connected)["system_proxy_enabled"], true);
    EXPECT_EQ((*connected)["already_running"], false);
    EXPECT_TRUE((*connected).contains("exit_ip"));

    const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
    EXPECT_EQ(curl_through("http://" + proxy, page_url()), "hello through the node");
    EXPECT_EQ(curl_through("socks5h://" + proxy, page_url()), "hello through the node");
    EXPECT_NE(node.log().find("connect to localhost:" + std::to_string(page.port())), std::string::npos)
        << node.log();
    EXPECT_EQ(page.request_count(), 2u);
    auto logs = w->services->runtime_logs(500, std::nullopt).value();
    EXPECT_NE(logs["lines"].dump().find("connection to localhost:" + std::to_string(page.port())),
              std::string::npos)
        << logs.dump();
    EXPECT_EQ(logs["lines"].dump().find(node.password()), std::string::npos);

    EXPECT_EQ(common_endpoint_port(), mixed);
    EXPECT_TRUE(w->proxy->store().load().value().has_value());
    EXPECT_TRUE(fs::exists(w->data_dir / lease::kLeaseFile));
    auto status = w->services->runtime_status().value();
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["config_id"], "p");
    EXPECT_EQ(status["runtime_source"], "bundled");
    EXPECT_TRUE(fs::exists(w->data_dir / "config" / "profile-p.json"));
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    ASSERT_EQ(processes_with(config_path).size(), 1u);
    EXPECT_EQ(w->profile("p").last_used_at.has_value(), true);

    auto stopped = w->services->runtime_stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ((*stopped)["state"], "idle");
    EXPECT_EQ(w->network_state(), before);
    EXPECT_FALSE(w->proxy->store().load().value().has_value());
    EXPECT_FALSE(fs::exists(w->data_dir / lease::kLeaseFile));
    EXPECT_FALSE(fs::exists(config_path));
    EXPECT_TRUE(processes_with(config_path).empty());
    EXPECT_FALSE(curl_through("http://" + proxy, page_url()));
}

TEST_F(MainRoad, ARunningConfigurationIsRebuiltWithAddedNodes) {
    ASSERT_TRUE(w->services->runtime_start("p"));
    w->add_node("p", "n2", node.host(), node.port(), node.method(), node.password());
    auto outcome = w->services->rebuild_running_config(RebuildReason::nodes_added({"n2"}), w->profile("p"));
    EXPECT_EQ(outcome, (nlohmann::json{{"status", "applied"}, {"new_nodes", {"n2"}}}));
    auto status = w->services->runtime_status().value();
    ASSERT_EQ(status["state"], "running");
    const auto mixed = status["mixed_port"].get<std::uint16_t>();
    EXPECT_EQ(common_endpoint_port(), mixed);
    EXPECT_EQ(curl_through("http://127.0.0.1:" + std::to_string(mixed), page_url()),
              "hello through the node");

    ASSERT_TRUE(w->services->runtime_stop());
    outcome = w->services->rebuild_running_config(RebuildReason::nodes_added({"n2"}), w->profile("p"));
    EXPECT_EQ(outcome, (nlohmann::json{{"status", "skipped"}, {"reason", "not_connected"}}));
    EXPECT_EQ(w->network_state(), before);
}

TEST_F(MainRoad, APreferredPortHeldElsewhereFallsBackAndSaysWhy) {
    // The default port, held by this test or by something else on the machine already: either way it is
    // taken.
    {
        auto conn = w->db->conn();
        ASSERT_TRUE(store::settings::set_proxy_port(*conn, 7890));
    }
    auto held = config::ports::probe_bind(7890);
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const auto mixed = (*connected)["mixed_port"].get<std::uint16_t>();
    EXPECT_NE(mixed, 7890);
    EXPECT_EQ((*connected)["port_fallback"],
              (nlohmann::json{{"actual", mixed}, {"reason", "occupied"}, {"requested", 7890}}));
    EXPECT_EQ(curl_through("http://127.0.0.1:" + std::to_string(mixed), page_url()),
              "hello through the node");
    EXPECT_EQ(common_endpoint_port(), mixed);
}

TEST_F(MainRoad, TheSameProfileTwiceAtOnceEndsWithOneConnection) {
    // The overlap that hurt: the older connect is held in its body (it records the node it uses, which the
    // newer one then finds done) while the newer connect runs whole and leaves its instance running.
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    JsonResult newer;
    std::optional<std::string> live_config;
    w->ui->set_hook([&](const std::string& name, const nlohmann::json& payload) {
        if (name == "config-changed" && payload["change"] == "updated") {
            w->ui->set_hook(nullptr);
            newer = w->services->runtime_start("p");
            if (auto text = base::read_file(config_path))
                live_config = *text;
        }
    });
    JsonResult older = w->services->runtime_start("p");
    ASSERT_TRUE(newer) << newer.error().display();
    // The older connect was overtaken; it says so and leaves the newer one's connection as it found it.
    ASSERT_FALSE(older);
    EXPECT_EQ(service_reason(older.error()), "cancelled") << older.error().display();
    auto status = w->services->runtime_status().value();
    ASSERT_EQ(status["state"], "running");
    ASSERT_TRUE(live_config);
    EXPECT_EQ(base::read_file(config_path).value_or(""), *live_config);
    ASSERT_EQ(processes_with(config_path).size(), 1u);
    const auto mixed = status["mixed_port"].get<std::uint16_t>();
    EXPECT_EQ(mixed, (*newer)["mixed_port"].get<std::uint16_t>());
    EXPECT_EQ(common_endpoint_port(), mixed) << w->network_state();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);
    EXPECT_EQ(curl_through(proxy, page_url()), "hello through the node");

    // The core dies: the supervisor relaunches it from that configuration.
    const auto pid = static_cast<pid_t>(status["pid"].get<std::int64_t>());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(World::eventually([&] {
        const auto now = runtime::status(w->manager);
        return now.state == runtime::RuntimeState::Running && now.pid && static_cast<pid_t>(*now.pid) != pid;
    })) << runtime::to_string(runtime::status(w->manager).state);
    EXPECT_EQ(curl_through(proxy, page_url()), "hello through the node");

    ASSERT_TRUE(w->services->runtime_stop());
    EXPECT_EQ(w->network_state(), before);
    EXPECT_TRUE(processes_with(config_path).empty());
}

// The application's quit closes the supervisor while a connect (the assistant's, a click) is on its way: the
// connect starts no core that the ending process would leave behind, and says why.
TEST_F(MainRoad, AConnectOnItsWayWhenTheQuitClosesTheSupervisorStartsNoCore) {
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    w->ui->set_hook([&](const std::string& name, const nlohmann::json& payload) {
        if (name == "config-changed" && payload["change"] == "updated") {
            w->ui->set_hook(nullptr);
            EXPECT_TRUE(runtime::close(w->manager));
        }
    });
    auto connected = w->services->runtime_start("p");
    ASSERT_FALSE(connected);
    EXPECT_EQ(service_reason(connected.error()), "quitting") << connected.error().display();
    EXPECT_EQ(user_message(connected.error()), "应用正在退出，不能再发起连接");
    EXPECT_TRUE(processes_with(config_path).empty());
    EXPECT_FALSE(fs::exists(config_path));
    EXPECT_EQ(w->network_state(), before);
    EXPECT_EQ(service_reason(w->services->runtime_start("p").error()), "quitting");
}

TEST_F(MainRoad, AStopAfterTheStartButBeforeTheFinalCheckSupersedesTheConnect) {
    // The success tail activates nothing (the profile is active) but records the node it used; the stop
    // comes in right then, outside the lock, as a click on "disconnect" would.
    w->add_profile("q", "system_proxy", "proxy_all");
    w->add_node("q", "n2", node.host(), node.port(), node.method(), node.password());
    w->ui->set_hook([&](const std::string& name, const nlohmann::json& payload) {
        if (name == "config-changed" && payload["change"] == "activated") {
            w->ui->set_hook(nullptr);
            EXPECT_TRUE(w->services->runtime_stop());
        }
    });
    auto e = service_error_of(w->services->runtime_start("q"));
    EXPECT_EQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.message, "本次连接已被更新的操作取代，已取消。");
    EXPECT_EQ(e.details->at("superseded_start"), true);
    EXPECT_EQ(e.details->at("connect_changed"), "restored");
    EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle);
    EXPECT_EQ(w->network_state(), before);
    EXPECT_TRUE(processes_with((w->data_dir / "config").string()).empty());
}

TEST_F(MainRoad, AStopWhileTheCoreStartsCancelsTheConnect) {
    testing::ScopedEnv slow("TOLM_STANDIN_START_DELAY_MS", "3000");
    JsonResult connected;
    std::jthread connecting([&] { connected = w->services->runtime_start("p"); });
    ASSERT_TRUE(World::eventually(
        [&] { return runtime::status(w->manager).state == runtime::RuntimeState::Starting; }));
    auto stopped = w->services->runtime_stop();
    connecting.join();
    ASSERT_TRUE(stopped) << stopped.error().display();
    auto e = service_error_of(connected);
    EXPECT_EQ(e.details->at("reason"), "cancelled") << e.debug();
    EXPECT_NE(e.details->at("connect_changed"), "unknown") << e.debug();
    EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle);
    EXPECT_EQ(w->network_state(), before);
    EXPECT_TRUE(processes_with((w->data_dir / "config").string()).empty());
}

// A world whose system proxy the test can hold inside an enable, with the fixture's user, profile and node.
std::shared_ptr<test::HookedPlatform> rebuild_hooked(std::unique_ptr<World>& w, nlohmann::json& before,
                                                     const testing::SsServer& node) {
    auto platform = std::make_shared<test::HookedPlatform>();
    WorldOptions o;
    o.platform = platform;
    w.reset();
    w = std::make_unique<World>(o);
    w->standin().run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
    before = w->network_state();
    w->add_profile("p", "system_proxy", "proxy_all", true);
    w->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    return platform;
}

TEST_F(MainRoad, ADisconnectOrAFixThatLandsInsideTheProxyChangeGivesEverythingBack) {
    // The other operation starts while the connect's enable is at the step named, on a thread of its own,
    // and is given a moment to end first: a withdrawal that ran between the enable's snapshot and its change
    // once left every service on the dead port with nothing saved to give back.
    for (const char* where : {"before the snapshot", "before the change", "after the change"}) {
        for (const char* how : {"disconnect", "fix network"}) {
            SCOPED_TRACE(std::string(how) + " " + where);
            auto platform = rebuild_hooked(w, before, node);
            std::jthread other;
            std::atomic<bool> done{false};
            JsonResult answer;
            auto land = [&, fix = std::string(how) == "fix network"] {
                other = std::jthread([&, fix] {
                    answer = fix ? w->services->net_repair("restore_direct", std::nullopt)
                                 : w->services->runtime_stop();
                    done = true;
                });
                for (auto deadline = std::chrono::steady_clock::now() + 1s;
                     !done && std::chrono::steady_clock::now() < deadline;)
                    std::this_thread::sleep_for(10ms);
            };
            const std::string at = where;
            (at == "before the snapshot" ? platform->before_capture
             : at == "before the change" ? platform->before_apply
                                         : platform->after_apply) = land;
            auto connected = w->services->runtime_start("p");
            ASSERT_TRUE(other.joinable());
            other.join();
            ASSERT_TRUE(answer) << answer.error().display();
            if (std::string(how) == "fix network")
                EXPECT_EQ((*answer)["ok"], true) << answer->dump();
            ASSERT_FALSE(connected);
            EXPECT_NE(service_error_of(connected).details->at("connect_changed"), "unknown")
                << service_error_of(connected).debug();
            EXPECT_TRUE(World::eventually(
                [&] { return runtime::status(w->manager).state == runtime::RuntimeState::Idle; }));
            EXPECT_EQ(w->network_state(), before);
            EXPECT_FALSE(w->proxy->store().load().value().has_value());
            EXPECT_FALSE(fs::exists(w->data_dir / lease::kLeaseFile));
            EXPECT_FALSE(runtime::status(w->manager).system_proxy_enabled);
            EXPECT_TRUE(
                World::eventually([&] { return processes_with((w->data_dir / "config").string()).empty(); }));
        }
    }
}

TEST_F(MainRoad, AfterFixNetworkTheNextConnectIsAnnouncedOnlyOnceTheProxyIsSet) {
    auto platform = rebuild_hooked(w, before, node);
    ASSERT_TRUE(w->services->runtime_start("p"));
    auto fixed = w->services->net_repair("restore_direct", std::nullopt);
    ASSERT_TRUE(fixed) << fixed.error().display();
    EXPECT_EQ((*fixed)["ok"], true);
    EXPECT_EQ(w->network_state(), before);
    EXPECT_FALSE(runtime::status(w->manager).system_proxy_enabled);

    // What the window hears before the system proxy is changed: no "running" yet.
    auto events = w->manager->subscribe();
    std::vector<std::string> heard_before_the_proxy;
    const auto drain = [&events](std::vector<std::string>& into) {
        for (auto e = events.try_recv(); e; e = events.try_recv()) {
            if (const auto* changed = e->as_state_changed())
                into.emplace_back(runtime::to_string(changed->to));
        }
    };
    platform->before_apply = [&] { drain(heard_before_the_proxy); };
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(std::count(heard_before_the_proxy.begin(), heard_before_the_proxy.end(), "running"), 0)
        << nlohmann::json(heard_before_the_proxy).dump();
    std::vector<std::string> heard_after;
    drain(heard_after);
    EXPECT_EQ(std::count(heard_after.begin(), heard_after.end(), "running"), 1)
        << nlohmann::json(heard_after).dump();
    EXPECT_EQ((*connected)["system_proxy_enabled"], true);

    ASSERT_TRUE(w->services->runtime_stop());
    EXPECT_EQ(w->network_state(), before);
}

TEST_F(MainRoad, AProxyThatCannotBeSetIsRolledBack) {
    w->standin().add_fault(
        {{"verb", "-setsocksfirewallproxy"}, {"action", "fail"}, {"message", "denied"}, {"times", 1}});
    auto e = service_error_of(w->services->runtime_start("p"));
    EXPECT_EQ(e.code, "INTERNAL");
    EXPECT_EQ(e.message.rfind("设置系统代理失败：", 0), 0u) << e.message;
    EXPECT_EQ(e.details->at("connect_changed"), "restored");
    EXPECT_EQ(w->network_state(), before);
    EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle);
    EXPECT_TRUE(processes_with((w->data_dir / "config").string()).empty());
}

TEST_F(MainRoad, AProxyThatCannotBeWithdrawnEitherIsReportedAsUnknown) {
    w->standin().add_fault({{"verb", "-setsocksfirewallproxy"}, {"action", "fail"}, {"message", "denied"}});
    auto e = service_error_of(w->services->runtime_start("p"));
    EXPECT_EQ(e.details->at("proxy_restore_failed"), true);
    EXPECT_EQ(e.details->at("connect_changed"), "unknown");
    EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle) << "the core is stopped anyway";
    w->standin().write_state({{"services", before}});
}

TEST_F(MainRoad, ACoreThatNeverComesUpIsStoppedAfterTheTimeOut) {
    // Two orders of the same failure: a core that sleeps through SIGTERM keeps the supervisor's engine
    // waiting out the stop grace, so the service's settle wait runs out first; a core that quits at SIGTERM
    // lets the engine report the time-out first. A loaded machine can turn the first into the second (a core
    // still loading when the time-out hits dies at once). Both end the same way.
    const std::vector<std::vector<std::pair<const char*, const char*>>> cores = {
        {{"TOLM_STANDIN_START_DELAY_MS", "60000"}, {"TOLM_STANDIN_IGNORE_SIGTERM", "1"}},
        {{"TOLM_STANDIN_NO_API", "1"}},
    };
    for (const auto& env : cores) {
        SCOPED_TRACE(env.front().first);
        WorldOptions o;
        o.start_timeout = 1s;
        w = std::make_unique<World>(o);
        w->add_profile("p", "system_proxy", "proxy_all", true);
        w->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
        before = w->network_state();
        std::vector<std::unique_ptr<testing::ScopedEnv>> faults;
        for (const auto& [name, value] : env)
            faults.push_back(std::make_unique<testing::ScopedEnv>(name, value));
        auto e = service_error_of(w->services->runtime_start("p"));
        EXPECT_EQ(e.code, "RUNTIME_START_TIMEOUT") << e.debug();
        EXPECT_EQ(e.details->at("connect_changed"), "restored");
        EXPECT_TRUE(
            World::eventually([&] { return processes_with((w->data_dir / "config").string()).empty(); }));
        EXPECT_EQ(runtime::status(w->manager).state, runtime::RuntimeState::Idle);
        EXPECT_EQ(w->network_state(), before);
    }
}

TEST_F(MainRoad, KilledWhileConnectedTheNextStartRecovers) {
    base::ProcessOptions o;
    o.stdout_mode = base::Output::pipe;
    const fs::path connector = testing::build_dir() / "src/services/tolm-services-connector";
    auto child =
        base::Child::spawn(connector.string(), {w->data_dir.string(), "p", "services-test-machine"}, o);
    ASSERT_TRUE(child) << child.error().message();
    base::UniqueFd out = child->take_stdout();
    std::string said;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n')
        said += c;
    ASSERT_EQ(said.rfind("connected ", 0), 0u) << said;
    const std::string proxy = "http://127.0.0.1:" + said.substr(10);
    EXPECT_EQ(curl_through(proxy, page_url()), "hello through the node");
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();

    ASSERT_TRUE(child->kill());
    (void)child->wait();
    // The crash leaves the system proxy set and the core running without its supervisor.
    EXPECT_NE(w->network_state(), before);
    EXPECT_EQ(processes_with(config_path).size(), 1u);

    // The next start's clean-up: the system proxy, the stale core, the plaintext configurations.
    auto report = w->proxy->recover_on_startup();
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(*report);
    EXPECT_EQ((*report)->status, proxy::RecoveryStatus::Restored);
    auto reclaimed = runtime::reclaim_stale(*w->manager);
    ASSERT_TRUE(reclaimed) << reclaimed.error().display();
    EXPECT_TRUE(reclaimed->has_value());
    config::validate::remove_all_profile_configs(w->data_dir / "config");
    EXPECT_EQ(w->network_state(), before);
    EXPECT_TRUE(processes_with(config_path).empty());

    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(
        curl_through("http://127.0.0.1:" + std::to_string((*connected)["mixed_port"].get<int>()), page_url()),
        "hello through the node");
    ASSERT_TRUE(w->services->runtime_stop());
    EXPECT_EQ(w->network_state(), before);
}

// ---- a core whose every mixed port is taken ----

// Ships a proxy core that checks and reports its version as the stand-in does but fails every run with the
// bind error, after a log line carrying a node's credentials; signed with a key made for the test.
runtime::install::InstallerSettings busy_port_core(const fs::path& dir, const testing::Ed25519Key& key) {
    const fs::path core = dir / "runtime" / "sing-box";
    fs::create_directories(core.parent_path());
    {
        std::ofstream script(core);
        script << "#!/bin/sh\n"
               << "if [ \"$1\" = run ]; then\n"
               << "  echo 'WARN dial ss://chacha20-ietf-poly1305:hunter2secret@127.0.0.1:8388 "
                  "{\"password\":\"hunter2secret\"}' >&2\n"
               << "  echo 'FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp: bind: "
                  "Address already in use' >&2\n"
               << "  exit 1\n"
               << "fi\n"
               << "exec '" << testing::standin_core().string() << "' \"$@\"\n";
    }
    fs::permissions(core, fs::perms::owner_all);
    std::ifstream in(core, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(core.string() + ".sig") << base::base64::encode(key.sign(bytes));
    runtime::install::InstallerSettings settings;
    settings.resources_dir = dir;
    settings.signature.trusted_keys = key.public_hex();
    return settings;
}

TEST(PortTrialsEndToEnd, ThreeTakenPortsThenPortUnavailableWithTheMaskedLogTail) {
    testing::TempDir shipped;
    testing::Ed25519Key key;
    WorldOptions o;
    o.installer = busy_port_core(shipped.path(), key);
    World w(o);
    const auto before = w.network_state();
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", "127.0.0.1", 8388, "chacha20-ietf-poly1305", "hunter2secret");

    auto e = service_error_of(w.services->runtime_start("p"));
    EXPECT_EQ(e.code, "RUNTIME_PORT_UNAVAILABLE");
    ASSERT_TRUE(e.details);
    EXPECT_EQ(e.details->at("tried_ports").size(), 3u);
    EXPECT_EQ(e.details->at("connect_changed"), "restored");
    const std::string tail = e.details->at("runtime_log_tail").get<std::string>();
    EXPECT_NE(tail.find("bind: Address already in use"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("hunter2secret"), std::string::npos) << tail;
    EXPECT_EQ(e.message.find("hunter2secret"), std::string::npos);
    EXPECT_NE(e.message.find("\n运行时日志最后 20 行：\n"), std::string::npos) << e.message;
    EXPECT_EQ(w.network_state(), before);
    EXPECT_FALSE(fs::exists(w.data_dir / "config" / "profile-p.json"));
}

}  // namespace
}  // namespace tolm::services
