// The TUN chain that the client's tests and the TUN connect benchmark both run: root's folders of their own
// (tmpfs over /opt, /run, /var/lib and /var/root), a remote network standing for the internet, a bundle in
// /opt/Tolm.app holding the signed helper, the signed core, the stand-in tools and a copy of the running
// program (signed by the build) acting as the application, a test user, the service manager, and the
// application's command table over a world of its own. For tests and benchmarks only: it asserts with
// GoogleTest. The program that includes it names the bundle script and the CMake command it runs
// (TOLM_TEST_BUNDLE_SCRIPT, TOLM_CMAKE_COMMAND) and plays the application when kRoleVar is set.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/shell/recording_shell.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lifecycle/background.hpp"
#include "src/runtime/signature.hpp"
#include "src/services/services_test_support.hpp"
#include "src/tun_service/tun_client.hpp"
#include "testing/http_server.hpp"
#include "testing/private_network.hpp"
#include "testing/remote_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::tun_service::chain {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRoleVar = "TOLM_TUN_CLIENT_ROLE";
constexpr const char* kBundle = "/opt/Tolm.app";
constexpr uid_t kTestUid = 54321;
constexpr const char* kRelease = "/run/tolm-test-release";

// The "utunN" devices of this network namespace (/proc/net/dev follows the reader's namespace; /sys may not).
inline std::vector<std::string> tun_interfaces() {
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
inline json node_outbound() {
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
        add_profile_of_the_node("p", "n1", "tun", true);
        shell->set_invoke_handler(commands::shell_handler(
            commands::built_registry(),
            commands::Context{app_commands::AppState::make(), world->services, shell}));
        (void)app_commands::app_handle::set(shell);
        if (const char* url = std::getenv("TOLM_TUN_CLIENT_PROBE_URL"))
            lifecycle::spawn_tun_data_plane_loop(std::make_shared<ProbeTimes>(parts.shell_session), url);
    }
    // A profile `id` in `mode` holding the node of TOLM_TUN_CLIENT_NODE as `node_id`.
    void add_profile_of_the_node(const std::string& id, const std::string& node_id, const std::string& mode,
                                 bool active) {
        const json node = node_outbound();
        world->add_profile(id, mode, "proxy_all", active);
        world->add_node(id, node_id, node.at("server").get<std::string>(),
                        node.at("server_port").get<std::uint16_t>(), node.at("method").get<std::string>(),
                        node.at("password").get<std::string>());
    }
    json invoke(const std::string& command, const json& args = json::object()) {
        return shell->invoke(command, args, 120s);
    }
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

inline void must(const std::string& command_line) {
    testing::run_inside(command_line);
}

// The system's resolver the private network starts with, in the local network.
constexpr const char* kLocalResolver = "192.0.2.53";

// The bundle as the build assembles it, with `application` as its main program (this test when none is
// named; another goes in with this test beside it, whose roles then run from the bundle as well) and a
// property list whose environment gives the helper `public_dns` as its public resolver (a documentation
// address).
inline void make_bundle(const std::string& public_dns = kLocalResolver, const fs::path& application = {}) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path app = application.empty() ? self : application;
    auto made = base::run(TOLM_CMAKE_COMMAND, {"-DBUNDLE=" + std::string(kBundle), "-DAPP=" + app.string(),
                                               "-P", TOLM_TEST_BUNDLE_SCRIPT});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().message());
    const fs::path programs = fs::path(kBundle) / "Contents/MacOS";
    for (const fs::path& file : {self, base::detached_signature_path(self)})
        if (app != self)
            fs::copy_file(file, programs / file.filename(), fs::copy_options::overwrite_existing);
    const fs::path plist = fs::path(kBundle) / "Contents/Library/LaunchDaemons/com.tolm.helper.plist";
    json doc = json::parse(base::read_file(plist).value());
    doc["EnvironmentVariables"]["TOLM_HELPER_PUBLIC_DNS"] = public_dns;
    doc["EnvironmentVariables"]["TOLM_HELPER_PROBE_HOST"] = "probe.example";
    std::ofstream(plist) << doc.dump();
    must(std::string("chmod -R go-w ") + kBundle);
}

inline std::string bundled_app() {
    return (fs::path(kBundle) / "Contents/MacOS" / fs::read_symlink("/proc/self/exe").filename()).string();
}

// A user with a home of its own, known to this namespace's /etc/passwd.
class TestUser {
  public:
    explicit TestUser(uid_t uid = kTestUid) : uid_(uid) {
        const std::string suffix = uid == kTestUid ? "" : "-" + std::to_string(uid);
        home_ = fs::path("/var/lib/tolm-test-home" + suffix);
        fs::create_directories(home_);
        must(fmt_chown());
        std::string passwd = base::read_file("/etc/passwd").value_or("");
        passwd += "tolmtest" + suffix + ":x:" + std::to_string(uid_) + ":" + std::to_string(uid_) +
                  "::" + home_.string() + ":/bin/sh\n";
        std::ofstream(passwd_copy_.path() / "passwd") << passwd;
        ::chmod((passwd_copy_.path() / "passwd").c_str(), 0644);
        must("mount --bind " + (passwd_copy_.path() / "passwd").string() + " /etc/passwd");
    }
    const fs::path& home() const { return home_; }
    // Runs the application (the bundled one unless `app` names another) as this user through `steps`; its
    // one line of report.
    json run_app(const std::string& steps, const std::string& app = bundled_app(),
                 const std::vector<std::pair<std::string, std::string>>& env = {}) const {
        base::ProcessOptions o;
        o.set_env = {{kRoleVar, steps}, {"HOME", home_.string()}};
        o.timeout = 120s;
        auto ran = base::run("/usr/bin/setpriv", as_user(app, env), o);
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
        o.stdout_mode = base::Output::file;
        o.stdout_path = out.string();
        return base::Child::spawn("/usr/bin/setpriv", as_user(bundled_app(), env), o).value();
    }

  private:
    // setpriv's arguments that run `app` as this user with `env` added. The variables go to the application
    // alone, through env(1): a library that LD_PRELOAD names would otherwise be loaded into setpriv first.
    std::vector<std::string> as_user(const std::string& app,
                                     const std::vector<std::pair<std::string, std::string>>& env) const {
        std::vector<std::string> args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                         "--clear-groups", "--", "/usr/bin/env"};
        for (const auto& [name, value] : env)
            args.push_back(name + "=" + value);
        args.push_back(app);
        return args;
    }
    std::string fmt_chown() const {
        return "chown " + std::to_string(uid_) + ":" + std::to_string(uid_) + " " + home_.string();
    }
    uid_t uid_;
    testing::TempDir passwd_copy_;
    fs::path home_;
};

// The helper's log ("helper.log") or the core's ("sing-box.log") in the user's home.
inline std::string helper_log(const fs::path& home, const std::string& name = "helper.log") {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
        if (entry.path().filename() == name)
            return base::read_file(entry.path()).value_or("");
    return "";
}

// Everything a chain test needs: root's folders of its own, the remote network, the bundle, the test user and
// the service manager; approve() registers the helper from the application and approves it as root.
// With `application`, that program is the bundle's main program (see make_bundle).
struct Chain {
    explicit Chain(const std::string& public_dns = kLocalResolver, const fs::path& application = {}) {
        // /var/root is root's home for the jobs of the service manager, where the helper's platform tools
        // keep their state: each chain has its own.
        for (const char* dir : {"/opt", "/run", "/var/lib", "/var/root"})
            testing::mount_tmpfs_inside(dir);
        remote = std::make_unique<testing::RemoteNetwork>();
        make_bundle(public_dns, application);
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
    // The running helper's process id, 0 when none runs.
    static pid_t helper_pid() {
        const std::string state = helper_state();
        const auto at = state.find("pid = ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(state.c_str() + at + 6));
    }
    std::unique_ptr<testing::RemoteNetwork> remote;
    std::unique_ptr<TestUser> user;
    std::unique_ptr<launchd::LaunchdThread> manager;
};

inline testing::PrivateNetworkOptions chain_network() {
    testing::PrivateNetworkOptions options;
    options.resolv_conf = "nameserver 192.0.2.53\n";
    options.own_processes = true;
    return options;
}

// Runs the current chain test again inside its private network, or skips it where the machine cannot make
// one (namespaces and TUN devices need root).
inline void run_chain_inside() {
    if (::geteuid() != 0 || !fs::exists("/dev/net/tun"))
        GTEST_SKIP() << "the chain needs root and /dev/net/tun";
    testing::run_inside_private_network(chain_network());
}

// The JSON lines `path` holds so far.
inline std::vector<json> report_lines(const fs::path& path) {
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
inline std::vector<json> wait_for_lines(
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

}  // namespace tolm::tun_service::chain
