// The TUN client against the real chain, inside a private network of the test's own with tmpfs over /opt,
// /run and /var/lib and a test user in /etc/passwd: a bundle in /opt/Tolm.app holds the signed helper, the
// signed core, the stand-in tools and a copy of this test (signed by the build) acting as the application;
// the service manager runs here; the application, as the test user, registers the helper, root approves it,
// and the first request starts it through its socket.
#include "src/tun_service/tun_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/launchd.hpp"
#include "src/runtime/signature.hpp"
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

// The bundled copy of this test acting as the application. TOLM_TUN_CLIENT_ROLE lists the steps, comma
// separated: prepare (register the helper), gate (the connect gate), lease (the presence lease), start,
// status, raw_status (the backend's status: its pid, or its error's wire code), call (one status request on
// the bare channel), restart (the user's helper restart), hold (report, then wait for the test's release
// file), stop, and kill (report, then SIGKILL as a crash
// would). The report is one JSON line.
void play_application(const std::string& steps) {
    tun_identity::install();
    json report;
    auto session = tun::session::TunSession::create(tun::privilege::select());
    auto updater = std::make_shared<tun::helper_update::HelperUpdater>(session->backend());
    TunParts parts = tun_parts(session, updater, "probe.example");
    auto& client = *parts.client.session;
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
            if (launched)
                report["pid"] = launched->pid;
            else
                report["start_error"] = launched.error().display();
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
        } else if (step == "hold") {
            std::printf("%s\n", report.dump().c_str());
            std::fflush(stdout);
            while (!fs::exists(kRelease))
                std::this_thread::sleep_for(100ms);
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

const bool role_done = [] {
    const char* role = std::getenv(kRoleVar);
    if (role == nullptr)
        return false;
    play_application(role);
    std::_Exit(0);
}();

void must(const std::string& command_line) {
    testing::run_inside(command_line);
}

// The bundle as the build assembles it, with this test as its application and a property list whose
// environment points the helper's forwarder at a documentation address.
void make_bundle() {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto made = base::run(TOLM_CMAKE_COMMAND, {"-DBUNDLE=" + std::string(kBundle), "-DAPP=" + self.string(),
                                               "-P", TOLM_TEST_BUNDLE_SCRIPT});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().message());
    const fs::path plist = fs::path(kBundle) / "Contents/Library/LaunchDaemons/com.tolm.helper.plist";
    json doc = json::parse(base::read_file(plist).value());
    doc["EnvironmentVariables"]["TOLM_HELPER_PUBLIC_DNS"] = "192.0.2.53";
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
        const auto line = ran->stdout_bytes.substr(0, ran->stdout_bytes.find('\n'));
        auto parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded())
            return {{"output", ran->stdout_bytes}, {"stderr", ran->stderr_bytes}};
        return parsed;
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

std::string helper_log(const fs::path& home) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
        if (entry.path().filename() == "helper.log")
            return base::read_file(entry.path()).value_or("");
    return "";
}

// Everything a chain test needs: root's folders of its own, the remote network, the bundle, the test user and
// the service manager; approve() registers the helper from the application and approves it as root.
struct Chain {
    Chain() {
        for (const char* dir : {"/opt", "/run", "/var/lib"})
            testing::mount_tmpfs_inside(dir);
        remote = std::make_unique<testing::RemoteNetwork>();
        make_bundle();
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

TEST(TunClientChain, TheApplicationStartsTheHelperOnDemandAndATunnelComesAndGoes) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network(chain_network());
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
        if (entry.path().filename() == "sing-box")
            EXPECT_EQ(
                base::read_file(entry.path()).value_or("missing"),
                base::read_file(fs::path(kBundle) / "Contents/Resources/runtime/sing-box").value_or(""));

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
        return testing::run_inside_private_network(chain_network());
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

TEST(TunClientChain, TheTunnelCarriesTrafficThroughTheNodeUntilTheNodeGoes) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network(chain_network());
    Chain chain;
    chain.approve();
    constexpr const char* kTarget = "203.0.113.10";
    chain.remote->add_address(std::string(kTarget) + "/32");
    std::unique_ptr<testing::BulkHttpServer> web;
    chain.remote->run_there([&] { web = std::make_unique<testing::BulkHttpServer>(kTarget, 8080); });
    chain.remote->add_address("192.0.2.53/32");
    std::unique_ptr<testing::Dnsmasq> resolver;
    chain.remote->run_there([&] {
        resolver = std::make_unique<testing::Dnsmasq>(
            "192.0.2.53", std::map<std::string, std::string>{{"probe.example", kTarget}});
    });
    // The node's own traffic leaves through the pair, past the tunnel.
    auto node = std::make_unique<testing::SsServer>("chacha20-ietf-poly1305", "tun-pass", true,
                                                    testing::RemoteNetwork::kHereInterface);

    testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path out = dir.path() / "report";
    base::Child app = chain.user->spawn_app(
        "gate,start,hold,stop",
        {{"TOLM_TUN_CLIENT_NODE",
          fmt::format("{}:{}:{}:{}", node->host(), node->port(), node->method(), node->password())}},
        out);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (report_lines(out).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const auto held = report_lines(out);
    ASSERT_FALSE(held.empty()) << helper_log(chain.user->home());
    ASSERT_TRUE(held[0].contains("pid")) << held[0].dump() << "\n" << helper_log(chain.user->home());

    constexpr std::size_t kSize = 64 * 1024 * 1024;
    const fs::path body = dir.path() / "body";
    ASSERT_TRUE(fetch(fmt::format("http://{}:8080/bytes/{}", kTarget, kSize), body))
        << helper_log(chain.user->home());
    const std::string got = base::read_file(body).value_or("");
    ASSERT_EQ(got.size(), kSize);
    bool same = true;
    for (std::size_t i = 0; i < got.size() && same; ++i)
        same = got[i] == testing::generated_byte(i);
    EXPECT_TRUE(same);
    EXPECT_NE(node->log().find(fmt::format("connect to {}:8080", kTarget)), std::string::npos) << node->log();

    // Names resolve through the helper's forwarder, the tunnel and the core's DNS.
    const std::string taken = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_NE(taken.find("127.0.0.1"), std::string::npos) << taken;
    base::ProcessOptions tools;
    tools.search_path = {"/usr/bin", "/bin"};
    tools.timeout = 20s;
    auto resolved = base::run("getent", {"hosts", "probe.example"}, tools);
    ASSERT_TRUE(resolved);
    EXPECT_NE(resolved->stdout_bytes.find(kTarget), std::string::npos) << resolved->stdout_bytes;

    // Without the node nothing gets through, and the tunnel stays up.
    node.reset();
    EXPECT_FALSE(fetch(fmt::format("http://{}:8080/bytes/10", kTarget), body));
    EXPECT_EQ(tun_interfaces().size(), 1u);

    std::ofstream(kRelease) << "";
    ASSERT_TRUE(app.wait(60s));
    const auto done = report_lines(out);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[1]["stop_error"].is_null()) << done[1].dump();
    EXPECT_TRUE(done[1]["down"].empty()) << done[1].dump();
    const std::string restored = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_EQ(restored.find("127.0.0.1"), std::string::npos) << restored;
    EXPECT_NE(restored.find("192.0.2.53"), std::string::npos) << restored;
}

}  // namespace
}  // namespace tolm::tun_service
