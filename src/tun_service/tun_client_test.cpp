// The TUN client against the real chain, inside a private network of the test's own with tmpfs over /opt,
// /run, /var/lib and /var/root and a test user in /etc/passwd: a bundle in /opt/Tolm.app holds the signed
// helper, the signed core, the stand-in tools and a copy of this test (signed by the build) acting as the
// application; the service manager runs here; the application, as the test user, registers the helper, root
// approves it, and the first request starts it through its socket.
#include "src/tun_service/tun_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/shell/recording_shell.hpp"
#include "src/agent/app_handle.hpp"
#include "src/agent/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lifecycle/background.hpp"
#include "src/runtime/signature.hpp"
#include "src/services/services_test_support.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "testing/http_server.hpp"
#include "testing/private_network.hpp"
#include "testing/remote_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"
#include "tun/helper_update/updater.hpp"
#include "tun/privilege/privilege.hpp"
#include "tun/session/session.hpp"
#include "tun/xpc/client.hpp"
#include "tun/xpc/socket.hpp"

namespace tolm::tun_service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRoleVar = "TOLM_TUN_CLIENT_ROLE";
constexpr const char* kBundle = "/opt/Tolm.app";
constexpr uid_t kTestUid = 54321;
constexpr const char* kRelease = "/run/tolm-test-release";

// The "utunN" devices of this network namespace (/proc/net/dev follows the reader's namespace; /sys may not).
std::vector<std::string> tun_interfaces() {
    std::vector<std::string> out;
    std::istringstream lines(base::read_file("/proc/net/dev").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        const auto name =
            base::utf8::trim(std::string_view(line).substr(0, colon == std::string::npos ? 0 : colon));
        if (name.starts_with("utun"))
            out.emplace_back(name);
    }
    return out;
}

// The node: TOLM_TUN_CLIENT_NODE ("host:port:method:password"), else one at a documentation address.
json node_outbound() {
    json node = {{"type", "shadowsocks"}, {"tag", "node-1"},         {"server", "198.51.100.7"},
                 {"server_port", 8388},   {"method", "aes-256-gcm"}, {"password", "p"}};
    if (const char* given = std::getenv("TOLM_TUN_CLIENT_NODE")) {
        std::istringstream fields(given);
        std::string host, port, method, password;
        std::getline(fields, host, ':');
        std::getline(fields, port, ':');
        std::getline(fields, method, ':');
        std::getline(fields, password);
        node["server"] = host;
        node["server_port"] = std::stoi(port);
        node["method"] = method;
        node["password"] = password;
    }
    return node;
}

json tun_config() {
    return {{"log", {{"level", "info"}, {"timestamp", true}}},
            {"inbounds",
             {{{"type", "tun"},
               {"tag", "tun-in"},
               {"address", {"172.19.0.1/30"}},
               {"auto_route", true},
               {"stack", "system"},
               {"route_exclude_address", {"127.0.0.0/8"}}}}},
            {"outbounds",
             {node_outbound(),
              {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}, {"default", "node-1"}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"dns",
             {{"servers", {{{"type", "udp"}, {"tag", "dns-local-1"}, {"server", "192.0.2.53"}}}},
              {"final", "dns-local-1"}}},
            {"route",
             {{"rules", {{{"action", "hijack-dns"}, {"protocol", "dns"}}}},
              {"final", "proxy"},
              {"auto_detect_interface", true},
              {"default_domain_resolver", "dns-local-1"}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "x"}}}}}};
}

// The shell's session as the data-plane loop sees it, noting when each probe starts: the loop reads the run
// identity at the start of every pass and, on a pass that probes, fetches and then records the result. Each
// recorded probe prints one line {"probe": {"started": seconds on the steady clock, "ok": the result}}.
class ProbeTimes final : public lifecycle::TunSession {
  public:
    explicit ProbeTimes(std::shared_ptr<lifecycle::TunSession> inner) : inner_(std::move(inner)) {}
    bool running() override { return inner_->running(); }
    base::Result<void, std::string> stop_with_deadline(std::uint32_t seconds) override {
        return inner_->stop_with_deadline(seconds);
    }
    std::optional<std::string> running_identity() override {
        auto identity = inner_->running_identity();
        pass_started_ = std::chrono::steady_clock::now();
        return identity;
    }
    void begin_data_plane() override { inner_->begin_data_plane(); }
    bool record_data_plane(bool ok) override {
        const double started = std::chrono::duration<double>(pass_started_.time_since_epoch()).count();
        std::printf("%s\n", json{{"probe", {{"started", started}, {"ok", ok}}}}.dump().c_str());
        std::fflush(stdout);
        return inner_->record_data_plane(ok);
    }
    Health data_plane_health() override { return inner_->data_plane_health(); }

  private:
    std::shared_ptr<lifecycle::TunSession> inner_;
    // Written and read by the loop's task only.
    std::chrono::steady_clock::time_point pass_started_;
};

// The application as the page drives it: the service object over a world of its own (a real tolm.db with the
// TUN profile of the node TOLM_TUN_CLIENT_NODE, its secret store, the shipped rules) with this build's TUN
// client, the command table behind a shell that records the page's events, and the TUN data-plane probe of
// TOLM_TUN_CLIENT_PROBE_URL.
struct CommandApp {
    explicit CommandApp(const TunParts& parts) {
        services::test::WorldOptions options;
        options.timings = services::ServiceTimings{};
        options.timings.reset_stretch = services::test::kResetStretch;
        options.adjust = [&parts](services::WiredDeps& deps) {
            deps.tun = parts.client;
            deps.network_probes.dns_probe_host = "probe.example";
            deps.network_probes.probe_sites = {"http://203.0.113.10:8080/bytes/0"};
            deps.network_probes.ip_echo_url = "http://203.0.113.10:8080/ip";
        };
        world = std::make_unique<services::test::World>(options);
        // The platform's tools of the bundle, as the program finds them (the world's stand-in pointed the
        // search at the build's networksetup alone).
        base::set_system_command_path({(fs::path(kBundle) / "Contents/Resources/resources/bin").string()});
        const json node = node_outbound();
        world->add_profile("p", "tun", "proxy_all", true);
        world->add_node("p", "n1", node["server"].get<std::string>(),
                        node["server_port"].get<std::uint16_t>(), node["method"].get<std::string>(),
                        node["password"].get<std::string>());
        shell->set_invoke_handler(commands::shell_handler(
            commands::built_registry(), commands::Context{agent::AppState::make(), world->services, shell}));
        (void)agent::app_handle::set(shell);
        if (const char* url = std::getenv("TOLM_TUN_CLIENT_PROBE_URL"))
            lifecycle::spawn_tun_data_plane_loop(std::make_shared<ProbeTimes>(parts.shell_session), url);
    }
    json invoke(const std::string& command) { return shell->invoke(command, json::object(), 120s); }
    // Prints the data-plane events not printed yet, one JSON line each.
    void print_health() {
        const auto events = shell->events();
        for (; printed < events.size(); ++printed)
            if (events[printed].name == "runtime-health-changed")
                std::printf("%s\n", json{{"health", events[printed].payload}}.dump().c_str());
        std::fflush(stdout);
    }
    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
    std::unique_ptr<services::test::World> world;
    std::size_t printed = 0;
};

// How the helper says the system's DNS reaches the tunnel: "dns_via" of its status reply, which the
// application's client never reads, so the request goes out on a socket of this test's own.
json dns_via_now() {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = tun::xpc::service_socket("com.tolm.helper").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return "no connection";
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", "status");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    if (!tun::xpc::write_message(fd.get(), request, deadline))
        return "not sent";
    const tun::xpc::ReadResult reply = tun::xpc::read_message(fd.get(), deadline);
    if (reply.status != tun::xpc::ReadStatus::Message)
        return "no reply";
    const auto via = tun::xpc::get_string(reply.message, "dns_via");
    return via ? json(*via) : json(nullptr);
}

// The bundled copy of this test acting as the application. TOLM_TUN_CLIENT_ROLE lists the steps, comma
// separated: prepare (register the helper), gate (the connect gate), lease (the presence lease), start,
// status, raw_status (the backend's status: its pid, or its error's wire code), call (one status request on
// the bare channel), restart (the user's helper restart), hold (report, then wait for the test's release
// file, printing the page's data-plane events meanwhile), stop, kill (report, then SIGKILL as a crash
// would), and the page's commands through the command table (CommandApp): connect ("runtime_start"),
// disconnect ("runtime_stop") and reset ("network_force_reset"). The report is one JSON line.
void play_application(const std::string& steps) {
    tun_identity::install();
    json report;
    auto session = tun::session::TunSession::create(tun::privilege::select());
    auto updater = std::make_shared<tun::helper_update::HelperUpdater>(session->backend());
    TunParts parts = tun_parts(session, updater, "probe.example");
    auto& client = *parts.client.session;
    std::unique_ptr<CommandApp> app;
    std::istringstream list(steps);
    for (std::string step; std::getline(list, step, ',');) {
        if (step == "prepare") {
            report["prepared"] = std::string(tun::privilege::as_str(tun::privilege::prepare()));
        } else if (step == "gate") {
            auto gate = parts.client.helper->ensure_current_for_connect();
            report["gate"] = gate ? "ok" : gate.error().reason;
        } else if (step == "lease") {
            updater->ensure_presence();
            report["lease"] = updater->has_presence();
        } else if (step == "start") {
            auto slot = client.begin_launch("cfg-1");
            services::tun::TunLaunchMeta meta;
            meta.config_id = "cfg-1";
            auto launched = client.launch_registered(*slot, tun_config().dump(), meta);
            if (launched) {
                report["pid"] = launched->pid;
            } else {
                report["start_error"] = launched.error().display();
                report["start_code"] = launched.error().detail("wire_code").value_or("");
            }
            report["up"] = tun_interfaces();
        } else if (step == "status") {
            const auto state = client.status();
            report["status_pid"] = state.pid ? json(*state.pid) : json(nullptr);
        } else if (step == "raw_status") {
            auto raw = session->backend()->status();
            if (raw)
                report["raw_status"] = raw->pid ? json(*raw->pid) : json(nullptr);
            else
                report["raw_status"] = raw.error().detail("wire_code").value_or(raw.error().display());
        } else if (step == "call") {
            auto answer = tun::xpc::call_with_timeout_peer("com.tolm.helper", "status", std::nullopt, 5s);
            report["call"] = answer ? std::string("answered") : answer.error().display();
        } else if (step == "restart") {
            const auto restarted = parts.client.helper->restart_from_user();
            report["restart"] = json{{"ok", restarted.ok}, {"needs_admin", restarted.needs_admin_restart}};
        } else if (step == "stop") {
            auto stopped = client.stop();
            report["stop_error"] = stopped ? json(nullptr) : json(stopped.error().display());
            report["down"] = tun_interfaces();
        } else if (step == "connect") {
            if (!app)
                app = std::make_unique<CommandApp>(parts);
            report["connect"] = app->invoke("runtime_start");
            report["up"] = tun_interfaces();
            report["dns_via"] = dns_via_now();
        } else if (step == "disconnect") {
            report["disconnect"] = app->invoke("runtime_stop");
            report["down"] = tun_interfaces();
            report["dns_via_after"] = dns_via_now();
        } else if (step == "reset") {
            report["reset"] = app->invoke("network_force_reset");
            report["down"] = tun_interfaces();
        } else if (step == "hold") {
            std::printf("%s\n", report.dump().c_str());
            std::fflush(stdout);
            while (!fs::exists(kRelease)) {
                if (app)
                    app->print_health();
                std::this_thread::sleep_for(100ms);
            }
        } else if (step == "kill") {
            std::printf("%s\n", report.dump().c_str());
            std::fflush(stdout);
            ::kill(::getpid(), SIGKILL);
        }
    }
    report["helper"] = parts.helper_status();
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
}

// The role is played once the program's globals are all made (a global test environment's set-up runs from
// main), never from a static initializer of its own.
class ApplicationRole final : public ::testing::Environment {
  public:
    explicit ApplicationRole(std::string steps) : steps_(std::move(steps)) {}
    void SetUp() override {
        play_application(steps_);
        std::_Exit(0);
    }

  private:
    std::string steps_;
};

const bool role_registered = [] {
    const char* role = std::getenv(kRoleVar);
    if (role == nullptr)
        return false;
    ::testing::AddGlobalTestEnvironment(new ApplicationRole(role));
    return true;
}();

void must(const std::string& command_line) {
    testing::run_inside(command_line);
}

// The system's resolver the private network starts with, in the local network.
constexpr const char* kLocalResolver = "192.0.2.53";

// The bundle as the build assembles it, with this test as its application and a property list whose
// environment gives the helper `public_dns` as its public resolver (a documentation address).
void make_bundle(const std::string& public_dns = kLocalResolver) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto made = base::run(TOLM_CMAKE_COMMAND, {"-DBUNDLE=" + std::string(kBundle), "-DAPP=" + self.string(),
                                               "-P", TOLM_TEST_BUNDLE_SCRIPT});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().message());
    const fs::path plist = fs::path(kBundle) / "Contents/Library/LaunchDaemons/com.tolm.helper.plist";
    json doc = json::parse(base::read_file(plist).value());
    doc["EnvironmentVariables"]["TOLM_HELPER_PUBLIC_DNS"] = public_dns;
    doc["EnvironmentVariables"]["TOLM_HELPER_PROBE_HOST"] = "probe.example";
    std::ofstream(plist) << doc.dump();
    must(std::string("chmod -R go-w ") + kBundle);
}

std::string bundled_app() {
    return (fs::path(kBundle) / "Contents/MacOS" / fs::read_symlink("/proc/self/exe").filename()).string();
}

// A user with a home of its own, known to this namespace's /etc/passwd.
class TestUser {
  public:
    TestUser() {
        home_ = fs::path("/var/lib/tolm-test-home");
        fs::create_directories(home_);
        must(fmt_chown());
        std::string passwd = base::read_file("/etc/passwd").value_or("");
        passwd += "tolmtest:x:" + std::to_string(kTestUid) + ":" + std::to_string(kTestUid) +
                  "::" + home_.string() + ":/bin/sh\n";
        std::ofstream(passwd_copy_.path() / "passwd") << passwd;
        ::chmod((passwd_copy_.path() / "passwd").c_str(), 0644);
        must("mount --bind " + (passwd_copy_.path() / "passwd").string() + " /etc/passwd");
    }
    const fs::path& home() const { return home_; }
    // Runs the application (the bundled one unless `app` names another) as this user through `steps`; its
    // one line of report.
    json run_app(const std::string& steps, const std::string& app = bundled_app()) const {
        base::ProcessOptions o;
        o.set_env = {{kRoleVar, steps}, {"HOME", home_.string()}};
        o.timeout = 120s;
        auto ran = base::run("/usr/bin/setpriv",
                             {"--reuid=" + std::to_string(kTestUid), "--regid=" + std::to_string(kTestUid),
                              "--clear-groups", "--", app},
                             o);
        if (!ran)
            return {{"run_error", ran.error().message()}};
        // The test runner's own lines come first.
        std::istringstream lines(ran->stdout_bytes);
        for (std::string line; std::getline(lines, line);)
            if (auto parsed = json::parse(line, nullptr, false); parsed.is_object())
                return parsed;
        return {{"output", ran->stdout_bytes}, {"stderr", ran->stderr_bytes}};
    }

    // Starts the bundled application as this user through `steps` with `env` added; its output goes to `out`.
    base::Child spawn_app(const std::string& steps, std::vector<std::pair<std::string, std::string>> env,
                          const fs::path& out) const {
        base::ProcessOptions o;
        o.set_env = {{kRoleVar, steps}, {"HOME", home_.string()}};
        o.set_env.insert(o.set_env.end(), env.begin(), env.end());
        o.stdout_mode = base::Output::file;
        o.stdout_path = out.string();
        return base::Child::spawn(
                   "/usr/bin/setpriv",
                   {"--reuid=" + std::to_string(kTestUid), "--regid=" + std::to_string(kTestUid),
                    "--clear-groups", "--", bundled_app()},
                   o)
            .value();
    }

  private:
    std::string fmt_chown() const {
        return "chown " + std::to_string(kTestUid) + ":" + std::to_string(kTestUid) + " " + home_.string();
    }
    testing::TempDir passwd_copy_;
    fs::path home_;
};

// The helper's log ("helper.log") or the core's ("sing-box.log") in the user's home.
std::string helper_log(const fs::path& home, const std::string& name = "helper.log") {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
        if (entry.path().filename() == name)
            return base::read_file(entry.path()).value_or("");
    return "";
}

// The system's resolver is `resolver` again, no longer the helper's forwarder.
void expect_dns_given_back(const std::string& resolver = kLocalResolver) {
    const std::string restored = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_EQ(restored.find("127.0.0.1"), std::string::npos) << restored;
    EXPECT_NE(restored.find(resolver), std::string::npos) << restored;
}

// Everything a chain test needs: root's folders of its own, the remote network, the bundle, the test user and
// the service manager; approve() registers the helper from the application and approves it as root.
struct Chain {
    explicit Chain(const std::string& public_dns = kLocalResolver) {
        // /var/root is root's home for the jobs of the service manager, where the helper's platform tools
        // keep their state: each chain has its own.
        for (const char* dir : {"/opt", "/run", "/var/lib", "/var/root"})
            testing::mount_tmpfs_inside(dir);
        remote = std::make_unique<testing::RemoteNetwork>();
        make_bundle(public_dns);
        user = std::make_unique<TestUser>();
        launchd::LaunchdConfig config;
        config.trust.trusted_keys = runtime::signature::SignaturePolicy::built_in().trusted_keys;
        manager = std::make_unique<launchd::LaunchdThread>(config);
        EXPECT_TRUE(manager->started()) << (manager->started() ? "" : manager->started().error());
    }
    void approve() const {
        const json prepared = user->run_app("prepare");
        EXPECT_EQ(prepared.value("prepared", ""), "requires_approval") << prepared.dump();
        EXPECT_EQ(launchd::launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
    }
    static std::string helper_state() { return launchd::launchctl({"print", "system/com.tolm.helper"}).out; }
    std::unique_ptr<testing::RemoteNetwork> remote;
    std::unique_ptr<TestUser> user;
    std::unique_ptr<launchd::LaunchdThread> manager;
};

testing::PrivateNetworkOptions chain_network() {
    testing::PrivateNetworkOptions options;
    options.resolv_conf = "nameserver 192.0.2.53\n";
    options.own_processes = true;
    return options;
}

// Runs the current chain test again inside its private network, or skips it where the machine cannot make
// one (namespaces and TUN devices need root).
void run_chain_inside() {
    if (::geteuid() != 0 || !fs::exists("/dev/net/tun"))
        GTEST_SKIP() << "the chain needs root and /dev/net/tun";
    testing::run_inside_private_network(chain_network());
}

TEST(TunClientChain, TheApplicationStartsTheHelperOnDemandAndATunnelComesAndGoes) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;

    // Before root approves, the request registers the helper and is refused.
    const json refused = chain.user->run_app("start");
    EXPECT_TRUE(refused.contains("start_error")) << refused.dump();
    EXPECT_EQ(refused.value("helper", ""), "requires_approval") << refused.dump();
    EXPECT_EQ(launchd::launchctl({"approve", "system/com.tolm.helper"}).exit, 0);

    const json cycle = chain.user->run_app("gate,start,status,stop");
    EXPECT_EQ(cycle.value("gate", ""), "ok") << cycle.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_FALSE(cycle.contains("start_error")) << cycle.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_EQ(cycle["status_pid"], cycle["pid"]) << cycle.dump();
    EXPECT_EQ(cycle["up"].size(), 1u) << cycle.dump();
    EXPECT_TRUE(cycle["stop_error"].is_null()) << cycle.dump();
    EXPECT_TRUE(cycle["down"].empty()) << cycle.dump();
    EXPECT_EQ(cycle.value("helper", ""), "enabled");
    EXPECT_NE(Chain::helper_state().find("state = running"), std::string::npos) << Chain::helper_state();
    EXPECT_FALSE(helper_log(chain.user->home()).empty())
        << "the helper writes its notes into the user's home";

    // A program without the build's signature gets no answer from the helper.
    testing::TempDir elsewhere;
    const fs::path stranger = elsewhere.path() / "stranger";
    fs::copy_file(bundled_app(), stranger);
    fs::permissions(elsewhere.path(), fs::perms::all);
    EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered");
    const json cut_off = chain.user->run_app("call", stranger.string());
    EXPECT_NE(cut_off.value("call", "answered"), "answered") << cut_off.dump();

    // A staged core that was changed is staged anew from the bundle.
    std::error_code ec;
    int tampered = 0;
    for (const auto& entry : fs::recursive_directory_iterator("/var/lib/tolm/runtime", ec))
        if (entry.path().filename() == "sing-box" && ++tampered)
            std::ofstream(entry.path(), std::ios::app) << "tampered";
    EXPECT_EQ(tampered, 1);
    const json again = chain.user->run_app("start,stop");
    EXPECT_FALSE(again.contains("start_error")) << again.dump() << "\n" << helper_log(chain.user->home());
    for (const auto& entry : fs::recursive_directory_iterator("/var/lib/tolm/runtime", ec))
        if (entry.path().filename() == "sing-box") {
            EXPECT_EQ(
                base::read_file(entry.path()).value_or("missing"),
                base::read_file(fs::path(kBundle) / "Contents/Resources/runtime/sing-box").value_or(""));
        }

    // The user's restart: the helper exits 75 and the service manager has a new one running within 10 s.
    const std::string before = Chain::helper_state();
    const json restarted = chain.user->run_app("restart");
    EXPECT_EQ(restarted["restart"]["ok"], true) << restarted.dump();
    const std::string after = Chain::helper_state();
    EXPECT_NE(after.find("state = running"), std::string::npos) << after;
    EXPECT_NE(before.substr(before.find("pid = ")), after.substr(after.find("pid = "))) << before << after;
}

TEST(TunClientChain, TheHelperKeepsATunnelForACrashedApplicationOnlyThroughItsGrace) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();

    const json crashed = chain.user->run_app("gate,start,kill");
    ASSERT_TRUE(crashed.contains("pid")) << crashed.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_EQ(tun_interfaces().size(), 1u) << "the tunnel outlives the application";

    const json leaseless = chain.user->run_app("raw_status");
    EXPECT_EQ(leaseless["raw_status"], "precondition_failed") << leaseless.dump();
    const json adopted = chain.user->run_app("lease,status");
    EXPECT_EQ(adopted["status_pid"], crashed["pid"]) << adopted.dump();

    // That application is gone too: after the grace the tunnel stops and the helper exits.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline &&
           (!tun_interfaces().empty() || Chain::helper_state().find("state = running") != std::string::npos))
        std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(tun_interfaces().empty());
    expect_dns_given_back();
    EXPECT_EQ(Chain::helper_state().find("state = running"), std::string::npos) << Chain::helper_state();
    EXPECT_NE(helper_log(chain.user->home()).find("停止隧道后退出"), std::string::npos)
        << helper_log(chain.user->home());

    // The next request starts it anew, with nothing running.
    const json fresh = chain.user->run_app("lease,status");
    EXPECT_TRUE(fresh["status_pid"].is_null()) << fresh.dump();
    EXPECT_NE(Chain::helper_state().find("state = running"), std::string::npos) << Chain::helper_state();
}

// curl with no proxy, straight at the address: only the routing table sends it into the tunnel.
bool fetch(const std::string& url, const fs::path& out) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = 60s;
    auto ran =
        base::run("curl", {"-sS", "--noproxy", "*", "--max-time", "30", "-f", "-o", out.string(), url}, o);
    return ran && ran->status.success();
}

// The JSON lines `path` holds so far.
std::vector<json> report_lines(const fs::path& path) {
    std::vector<json> out;
    std::istringstream lines(base::read_file(path).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (auto parsed = json::parse(line, nullptr, false); !parsed.is_discarded())
            out.push_back(parsed);
    return out;
}

constexpr const char* kTarget = "203.0.113.10";

// What lies beyond the tunnel: the target at 203.0.113.10:8080 and the resolver at 192.0.2.53 in the remote
// network, and the node, an ss-server here whose own traffic leaves through the pair, past the tunnel.
struct Internet {
    explicit Internet(testing::RemoteNetwork& remote) {
        remote.add_address(std::string(kTarget) + "/32");
        remote.run_there([&] { web = std::make_unique<testing::BulkHttpServer>(kTarget, 8080); });
        remote.add_address("192.0.2.53/32");
        remote.run_there([&] {
            resolver = std::make_unique<testing::Dnsmasq>(
                "192.0.2.53", std::map<std::string, std::string>{{"probe.example", kTarget}});
        });
        node = std::make_unique<testing::SsServer>("chacha20-ietf-poly1305", "tun-pass", true,
                                                   testing::RemoteNetwork::kHereInterface);
    }
    // The application's node, as TOLM_TUN_CLIENT_NODE gives it.
    std::pair<std::string, std::string> node_variable() const {
        return {"TOLM_TUN_CLIENT_NODE",
                fmt::format("{}:{}:{}:{}", node->host(), node->port(), node->method(), node->password())};
    }
    // The application's settings: the node, and the resolver its profile's core asks.
    std::vector<std::pair<std::string, std::string>> app_variables(
        const std::string& profile_resolver = kLocalResolver) const {
        return {node_variable(), {"TOLM_LOCAL_RESOLVERS", profile_resolver}};
    }
    std::unique_ptr<testing::BulkHttpServer> web;
    std::unique_ptr<testing::Dnsmasq> resolver;
    std::unique_ptr<testing::SsServer> node;
};

// A file the application, as the test user, writes its report lines into, in a folder open to it.
struct ReportFile {
    ReportFile() { fs::permissions(folder.path(), fs::perms::all); }
    testing::TempDir folder;
    fs::path dir = folder.path();
    fs::path path = dir / "report";
};

// Waits until `path` holds at least `count` JSON lines that `matches`; those lines.
std::vector<json> wait_for_lines(
    const fs::path& path, std::size_t count, std::chrono::seconds limit,
    const std::function<bool(const json&)>& matches = [](const json&) { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::vector<json> found;
        for (auto& line : report_lines(path))
            if (matches(line))
                found.push_back(std::move(line));
        if (found.size() >= count || std::chrono::steady_clock::now() > deadline)
            return found;
        std::this_thread::sleep_for(100ms);
    }
}

// The whole body of GET /bytes/<size> at the target arrives unchanged, without any proxy.
void expect_bulk_through_tunnel(std::size_t size, const fs::path& dir, const std::string& diagnosis) {
    const fs::path body = dir / "body";
    ASSERT_TRUE(fetch(fmt::format("http://{}:8080/bytes/{}", kTarget, size), body)) << diagnosis;
    const std::string got = base::read_file(body).value_or("");
    ASSERT_EQ(got.size(), size);
    bool same = true;
    for (std::size_t i = 0; i < got.size() && same; ++i)
        same = got[i] == testing::generated_byte(i);
    EXPECT_TRUE(same);
}

// The routes of every table that still lead into a tunnel device.
std::string tunnel_routes() {
    base::ProcessOptions tools;
    tools.search_path = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    auto ran = base::run("ip", {"route", "show", "table", "all"}, tools);
    std::string out;
    std::istringstream lines(ran ? ran->stdout_bytes : "");
    for (std::string line; std::getline(lines, line);)
        if (line.find("utun") != std::string::npos)
            out += line + "\n";
    return out;
}

// What the system's resolver answers for `name` (getent's line), or nothing.
std::string resolved_address(const std::string& name) {
    base::ProcessOptions tools;
    tools.search_path = {"/usr/bin", "/bin"};
    tools.timeout = 20s;
    auto resolved = base::run("getent", {"hosts", name}, tools);
    return resolved ? resolved->stdout_bytes : "";
}

TEST(TunClientChain, TheTunnelCarriesTrafficThroughTheNodeUntilTheNodeGoes) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    Internet internet(*chain.remote);
    auto& node = internet.node;

    ReportFile report;
    const fs::path& out = report.path;
    const fs::path& dir = report.dir;
    base::Child app = chain.user->spawn_app("gate,start,hold,stop", {internet.node_variable()}, out);
    const auto held = wait_for_lines(out, 1, 60s);
    ASSERT_FALSE(held.empty()) << helper_log(chain.user->home());
    ASSERT_TRUE(held[0].contains("pid")) << held[0].dump() << "\n" << helper_log(chain.user->home());

    expect_bulk_through_tunnel(64 * 1024 * 1024, dir, helper_log(chain.user->home()));
    EXPECT_NE(node->log().find(fmt::format("connect to {}:8080", kTarget)), std::string::npos) << node->log();

    // Names resolve through the helper's forwarder, the tunnel and the core's DNS.
    const std::string taken = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_NE(taken.find("127.0.0.1"), std::string::npos) << taken;
    EXPECT_NE(resolved_address("probe.example").find(kTarget), std::string::npos);

    // Without the node nothing gets through, and the tunnel stays up.
    node.reset();
    EXPECT_FALSE(fetch(fmt::format("http://{}:8080/bytes/10", kTarget), dir / "body"));
    EXPECT_EQ(tun_interfaces().size(), 1u);

    std::ofstream(kRelease) << "";
    ASSERT_TRUE(app.wait(60s));
    const auto done = report_lines(out);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[1]["stop_error"].is_null()) << done[1].dump();
    EXPECT_TRUE(done[1]["down"].empty()) << done[1].dump();
    expect_dns_given_back();
}

bool is_health(const json& line) {
    return line.contains("health");
}
bool is_probe(const json& line) {
    return line.contains("probe");
}
// The application's own report lines, neither events nor probes.
bool is_report(const json& line) {
    return !is_health(line) && !is_probe(line);
}

// The page's "runtime_start" of a TUN profile and its "runtime_stop", through the command table: the helper
// takes over the system's DNS with its forwarder, traffic to the target goes through the node, the
// data-plane probe starts every 10 to 12 seconds and reports unhealthy at the second failure in a row once
// the node is gone; the stop leaves no device, no route and no DNS of the tunnel behind.
TEST(TunClientChain, TheCommandTableConnectsInTunModeWatchesTheDataPlaneAndDisconnects) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    // The system's resolver lies beyond the local network, so that the forwarder's questions take the
    // tunnel, where the core answers them from the profile's resolver: the two give different addresses.
    constexpr const char* kSystemResolver = "198.51.100.53";
    constexpr const char* kProfileResolver = "203.0.113.53";
    testing::write_resolv_conf_inside(fmt::format("nameserver {}\n", kSystemResolver));
    Chain chain(kSystemResolver);
    chain.approve();
    Internet internet(*chain.remote);
    std::unique_ptr<testing::Dnsmasq> system_resolver, profile_resolver;
    chain.remote->add_address(std::string(kSystemResolver) + "/32");
    chain.remote->add_address(std::string(kProfileResolver) + "/32");
    chain.remote->run_there([&] {
        system_resolver = std::make_unique<testing::Dnsmasq>(
            kSystemResolver, std::map<std::string, std::string>{{"probe.example", "203.0.113.99"}});
        profile_resolver = std::make_unique<testing::Dnsmasq>(
            kProfileResolver, std::map<std::string, std::string>{{"probe.example", kTarget}});
    });

    ReportFile report;
    const fs::path& out = report.path;
    const fs::path& dir = report.dir;
    auto variables = internet.app_variables(kProfileResolver);
    variables.emplace_back("TOLM_TUN_CLIENT_PROBE_URL", fmt::format("http://{}:8080/bytes/0", kTarget));
    base::Child app = chain.user->spawn_app("connect,hold,disconnect", variables, out);
    const auto held = wait_for_lines(out, 1, 120s, is_report);
    ASSERT_FALSE(held.empty()) << base::read_file(out).value_or("") << helper_log(chain.user->home());
    const json& connected = held[0];
    ASSERT_EQ(connected["connect"]["ok"], true) << connected.dump() << "\n"
                                                << helper_log(chain.user->home(), "sing-box.log");
    EXPECT_EQ(connected["connect"]["value"]["mode"], "tun") << connected.dump();
    EXPECT_EQ(connected["connect"]["value"]["system_dns"], "tunnel") << connected.dump();
    EXPECT_EQ(connected["up"].size(), 1u) << connected.dump();
    EXPECT_EQ(connected["dns_via"], "forwarder") << connected.dump();
    const std::string taken = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_NE(taken.find("127.0.0.1"), std::string::npos) << taken;
    EXPECT_FALSE(tunnel_routes().empty());
    // A test name resolves through the helper's forwarder, the tunnel and the core's DNS hijack.
    EXPECT_NE(resolved_address("probe.example").find(kTarget), std::string::npos);

    expect_bulk_through_tunnel(8 * 1024 * 1024, dir, helper_log(chain.user->home()));
    EXPECT_NE(internet.node->log().find(fmt::format("connect to {}:8080", kTarget)), std::string::npos)
        << internet.node->log();

    // Two healthy probes, then the node goes: the next fetch fails with the tunnel up, and so do the probes,
    // until the second failure in a row turns the data plane unhealthy.
    const auto healthy = wait_for_lines(out, 2, 120s, is_health);
    ASSERT_EQ(healthy.size(), 2u) << base::read_file(out).value_or("");
    internet.node.reset();
    EXPECT_FALSE(fetch(fmt::format("http://{}:8080/bytes/10", kTarget), dir / "body"));
    EXPECT_EQ(tun_interfaces().size(), 1u);
    const auto unhealthy = wait_for_lines(out, 1, 120s, [](const json& l) {
        return is_health(l) && l["health"]["health"]["data_plane"] == false;
    });
    EXPECT_EQ(unhealthy.size(), 1u) << base::read_file(out).value_or("");

    std::ofstream(kRelease) << "";
    ASSERT_TRUE(app.wait(120s));
    std::vector<json> reports, probes, events;
    for (const json& line : report_lines(out))
        (is_probe(line) ? probes : is_health(line) ? events : reports).push_back(line);
    ASSERT_EQ(reports.size(), 2u) << base::read_file(out).value_or("");
    EXPECT_EQ(reports[1]["disconnect"]["ok"], true) << reports[1].dump();
    EXPECT_TRUE(reports[1]["down"].empty()) << reports[1].dump();
    EXPECT_TRUE(reports[1]["dns_via_after"].is_null()) << reports[1].dump();

    // Every probe is followed by its event: unhealthy when it and the one before it failed.
    ASSERT_GE(probes.size(), events.size()) << base::read_file(out).value_or("");
    ASSERT_GE(probes.size(), 4u) << base::read_file(out).value_or("");
    EXPECT_TRUE(probes[0]["probe"]["ok"] == true && probes[1]["probe"]["ok"] == true) << probes[1].dump();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool failed_twice =
            i > 0 && probes[i]["probe"]["ok"] == false && probes[i - 1]["probe"]["ok"] == false;
        EXPECT_EQ(events[i]["health"]["health"]["data_plane"], !failed_twice) << probes[i].dump() << "\n"
                                                                              << events[i].dump();
    }
    // A probe starts at least 10 seconds after the one before (the pass's start is noted just before the
    // loop reads its clock), on the first 2-second tick after them. Each pass asks the helper for the
    // tunnel's identity, which a busy machine stretches: the upper bound only tells a probe every 10 to 12
    // seconds from a much rarer one.
    std::string gaps;
    for (std::size_t i = 1; i < probes.size(); ++i) {
        const double gap =
            probes[i]["probe"]["started"].get<double>() - probes[i - 1]["probe"]["started"].get<double>();
        gaps += fmt::format(" {:.2f}", gap);
        EXPECT_GE(gap, 9.0) << probes[i - 1].dump() << "\n" << probes[i].dump();
        EXPECT_LE(gap, 24.0) << probes[i - 1].dump() << "\n" << probes[i].dump();
    }
    std::printf("seconds between probe starts:%s\n", gaps.c_str());
    expect_dns_given_back(kSystemResolver);
    EXPECT_EQ(tunnel_routes(), "");
    EXPECT_FALSE(helper_log(chain.user->home()).empty())
        << "the helper writes its notes into the user's home";
}

// The forced reset while a tunnel runs: its eight records, the tunnel stopped by the helper and the system's
// DNS given back.
TEST(TunClientChain, AForcedResetOverALiveTunnelStopsItAndGivesTheDnsBack) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    Internet internet(*chain.remote);

    ReportFile report;
    const fs::path& out = report.path;
    base::Child app = chain.user->spawn_app("connect,reset", internet.app_variables(), out);
    ASSERT_TRUE(app.wait(180s));
    const auto lines = report_lines(out);
    ASSERT_EQ(lines.size(), 1u) << base::read_file(out).value_or("") << helper_log(chain.user->home());
    const json& r = lines[0];
    ASSERT_EQ(r["connect"]["ok"], true) << r.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_EQ(r["up"].size(), 1u) << r.dump();
    ASSERT_EQ(r["reset"]["ok"], true) << r.dump();
    const json& steps = r["reset"]["value"]["steps"];
    ASSERT_EQ(steps.size(), 8u) << r.dump(2);
    EXPECT_EQ(steps[0]["id"], "stop_tun");
    EXPECT_EQ(steps[0]["ok"], true) << steps[0].dump();
    EXPECT_EQ(steps[0]["detail"], "TUN 已停止") << steps[0].dump();
    EXPECT_TRUE(r["down"].empty()) << r.dump();
    expect_dns_given_back();
    EXPECT_EQ(tunnel_routes(), "");
}

// The start a refused core leaves: the helper answers runtime_missing and nothing comes up.
void expect_missing_runtime(const Chain& chain) {
    const json refused = chain.user->run_app("gate,start");
    EXPECT_EQ(refused.value("start_code", ""), "runtime_missing") << refused.dump() << "\n"
                                                                  << helper_log(chain.user->home());
    EXPECT_TRUE(refused["up"].empty()) << refused.dump();
}

TEST(TunClientChain, ABundledCoreWithoutTheBuildsSignatureIsAMissingRuntime) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    ASSERT_TRUE(
        fs::remove(base::detached_signature_path(fs::path(kBundle) / "Contents/Resources/runtime/sing-box")));
    chain.approve();
    expect_missing_runtime(chain);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists("/var/lib/tolm/runtime", ec) || fs::is_empty("/var/lib/tolm/runtime", ec))
        << "nothing unsigned is staged";
}

TEST(TunClientChain, AHelperWhoseBuildPinsNoCoreHasAMissingRuntime) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const fs::path helper = fs::path(kBundle) / "Contents/MacOS/tolm-helper";
    for (const fs::path& file : {helper, base::detached_signature_path(helper)})
        fs::copy_file(fs::path(TOLM_UNPINNED_HELPER).parent_path() / file.filename(), file,
                      fs::copy_options::overwrite_existing);
    must(std::string("chmod -R go-w ") + kBundle);
    chain.approve();
    expect_missing_runtime(chain);
}

}  // namespace
}  // namespace tolm::tun_service
