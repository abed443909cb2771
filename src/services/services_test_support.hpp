// Test-only: a TUN client played by the test (FakeTun: the session, the helper updater, the registration and
// the network checks, all scripted and recorded), and a world to run WiredServices in: a temporary home with
// its data directory, a real tolm.db with the shipped routing rules installed, a secret store, the
// networksetup stand-in, the proxy-core supervisor running the stand-in core, and the proxy controller.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "src/proxy/backup.hpp"
#include "src/proxy/controller.hpp"
#include "src/proxy/platform.hpp"
#include "src/rules/install.hpp"
#include "src/rules/state.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/secrets/store.hpp"
#include "src/services/wired.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_probe.hpp"
#include "testing/http_server.hpp"
#include "testing/networksetup.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

namespace tolm::services::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the scripted TUN client ----

class FakeTun;

class FakeSlot final : public tun::LaunchSlot {
  public:
    FakeSlot(std::shared_ptr<FakeTun> tun, std::uint64_t generation)
        : tun_(std::move(tun)), generation_(generation) {}
    ~FakeSlot() override;
    bool cancelled() const override;
    bool superseded() const override;
    std::uint64_t generation() const { return generation_; }
    bool committed = false;

  private:
    std::shared_ptr<FakeTun> tun_;
    std::uint64_t generation_;
};

class FakeTun final : public tun::TunSession,
                      public tun::HelperUpdater,
                      public tun::Privilege,
                      public tun::TunNetwork,
                      public std::enable_shared_from_this<FakeTun> {
  public:
    static std::shared_ptr<FakeTun> make() { return std::make_shared<FakeTun>(); }
    tun::TunClient client() {
        auto self = shared_from_this();
        return tun::TunClient{self, self, self, self};
    }

    // ---- what the test scripts ----
    tun::HelperInfo helper_info{std::string("1"),          "1",   false,
                                tun::HelperState::Running, false, tun::HelperStatus::Enabled};
    bool in_bundle = true;
    std::optional<tun::HelperBlock> gate_block;
    std::optional<tun::TunError> launch_error;
    std::uint32_t next_pid = 4242;
    std::optional<std::string> device = std::string("utun7");
    // Successive answers of missing_takeover; the last one repeats. Empty: complete at once.
    std::vector<base::Result<std::vector<std::string>, std::string>> takeover_answers;
    base::Result<bool, std::string> routes_answer = false;
    std::optional<tun::TunError> stop_error;
    std::optional<tun::TunError> failed_launch_stop_error;
    std::optional<std::string> flush_error;
    // The code of a failed flush (flush_error is its message).
    tun::TunErrorCode flush_error_code = tun::TunErrorCode::Internal;
    std::optional<tun::TunError> restore_error;
    // The helper's registration as the session reads it; nothing: helper_info's.
    std::optional<tun::HelperStatus> registration;
    // How long the helper takes to answer a status read, a stop with a deadline, a flush or a DNS restore (a
    // silent helper).
    std::chrono::milliseconds helper_silence{0};
    std::optional<tun::DnsHijack> dns = tun::DnsHijack{true, "ok"};
    // The Clash API address the tunnel's core answers on, with its secret.
    std::string clash_address = "127.0.0.1:9090";
    // Runs inside launch_registered before the helper "starts" (to race a stop or a second connect).
    std::function<void()> during_launch;

    // ---- what the test reads ----
    // Guards everything above and below once the program's threads run: a test changes the script then
    // through script(), and the fake reads it under this lock.
    mutable std::mutex mu;
    std::vector<std::string> launched_configs;
    std::vector<tun::TunLaunchMeta> launched_metas;
    int stops = 0;
    std::vector<std::uint32_t> failed_launch_stops;
    int flushes = 0;
    int restores = 0;
    std::vector<std::chrono::milliseconds> stop_deadlines;
    int prepares = 0;
    int gates = 0;
    std::optional<tun::RunningTun> running;
    tun::TunStateObserver observer;

    void script(const std::function<void(FakeTun&)>& change) {
        std::lock_guard lock(mu);
        change(*this);
    }

    // The helper reports that the tunnel ended by itself.
    void end_tunnel(const std::string& reason) {
        tun::TunStateObserver notify;
        tun::TunState before;
        {
            std::lock_guard lock(mu);
            if (running)
                before.pid = running->pid;
            running.reset();
            notify = observer;
        }
        if (notify)
            notify(before, tun::TunState{}, reason);
    }

    // ---- TunSession ----
    tun::TunState status() override { return status_cached(); }
    tun::TunState status_cached() override {
        std::lock_guard lock(mu);
        return running ? tun::TunState{running->pid} : tun::TunState{};
    }
    std::optional<tun::RunningTun> running_cached() override {
        std::lock_guard lock(mu);
        return running;
    }
    std::optional<tun::TunLaunchMeta> launch_meta() override {
        std::lock_guard lock(mu);
        return running ? running->meta : std::nullopt;
    }
    bool is_launching() override {
        std::lock_guard lock(mu);
        return launching_id_.has_value();
    }
    std::optional<std::string> launching_config_id() override {
        std::lock_guard lock(mu);
        return launching_id_;
    }
    std::optional<std::string> connected_config_id() override {
        std::lock_guard lock(mu);
        return running && running->meta ? std::optional<std::string>(running->meta->config_id) : std::nullopt;
    }
    tun::DataPlaneHealth data_plane_health() override { return {true, "2024-05-01T08:30:00.000Z"}; }
    std::optional<std::string> connected_since() override {
        std::lock_guard lock(mu);
        return running ? std::optional<std::string>("2024-05-01T08:30:00Z") : std::nullopt;
    }
    std::optional<std::uint64_t> uptime_seconds() override {
        std::lock_guard lock(mu);
        return running ? std::optional<std::uint64_t>(5) : std::nullopt;
    }
    std::optional<tun::DnsHijack> dns_hijack() override {
        std::lock_guard lock(mu);
        return dns;
    }
    std::optional<std::pair<std::string, std::string>> clash_api() override {
        std::lock_guard lock(mu);
        return running ? std::optional(std::pair<std::string, std::string>(clash_address, "s"))
                       : std::nullopt;
    }
    void set_current_node(const std::string& node_id, const std::string& node_name) override {
        std::lock_guard lock(mu);
        if (running && running->meta) {
            running->meta->node_id = node_id;
            running->meta->node_name = node_name;
        }
    }
    std::unique_ptr<tun::LaunchSlot> begin_launch(const std::string& config_id) override {
        std::lock_guard lock(mu);
        ++generation_;
        launching_id_ = config_id;
        return std::make_unique<FakeSlot>(shared_from_this(), generation_);
    }
    base::Result<tun::TunLaunchAnswer, tun::TunError> launch_registered(tun::LaunchSlot& slot,
                                                                        std::string config,
                                                                        tun::TunLaunchMeta meta) override {
        auto& fake = static_cast<FakeSlot&>(slot);
        if (fake.cancelled())
            return base::err(
                tun::TunError{tun::TunErrorCode::Cancelled, "这次连接已被新的操作取消", std::nullopt});
        if (during_launch)
            during_launch();
        std::lock_guard lock(mu);
        launched_configs.push_back(config);
        launched_metas.push_back(meta);
        if (launch_error)
            return base::err(*launch_error);
        if (generation_ != fake.generation() || !launching_id_)
            return base::err(
                tun::TunError{tun::TunErrorCode::Cancelled, "这次连接已被新的操作取消", std::nullopt});
        running = tun::RunningTun{next_pid, meta};
        launching_id_.reset();
        fake.committed = true;
        return tun::TunLaunchAnswer{next_pid, clash_address, "s", "2024-05-01T08:30:00Z", dns};
    }
    base::Result<void, tun::TunError> stop() override {
        std::lock_guard lock(mu);
        ++stops;
        ++generation_;
        launching_id_.reset();
        if (stop_error)
            return base::err(*stop_error);
        running.reset();
        return {};
    }
    base::Result<void, tun::TunError> stop_with_deadline(std::chrono::milliseconds deadline) override {
        std::this_thread::sleep_for(silence());
        {
            std::lock_guard lock(mu);
            stop_deadlines.push_back(deadline);
        }
        return stop();
    }
    base::Result<void, tun::TunError> stop_for_failed_launch(std::uint32_t pid) override {
        std::lock_guard lock(mu);
        failed_launch_stops.push_back(pid);
        if (failed_launch_stop_error)
            return base::err(*failed_launch_stop_error);
        if (running && running->pid == pid)
            running.reset();
        return {};
    }
    base::Result<void, tun::TunError> flush_dns() override {
        std::this_thread::sleep_for(silence());
        std::lock_guard lock(mu);
        ++flushes;
        if (flush_error)
            return base::err(tun::TunError{flush_error_code, *flush_error, std::nullopt});
        return {};
    }
    base::Result<void, tun::TunError> restore_dns() override {
        std::this_thread::sleep_for(silence());
        std::lock_guard lock(mu);
        ++restores;
        if (restore_error)
            return base::err(*restore_error);
        return {};
    }
    tun::HelperStatus helper_status() override {
        std::this_thread::sleep_for(silence());
        std::lock_guard lock(mu);
        return registration.value_or(helper_info.registration);
    }
    void set_state_observer(tun::TunStateObserver o) override {
        std::lock_guard lock(mu);
        observer = std::move(o);
    }

    // ---- HelperUpdater ----
    tun::HelperInfo info() override {
        std::lock_guard lock(mu);
        return helper_info;
    }
    tun::HelperRestartReport restart_from_user() override { return {true, true, false, false}; }
    base::Result<void, tun::HelperBlock> ensure_current_for_connect() override {
        std::lock_guard lock(mu);
        ++gates;
        if (gate_block)
            return base::err(*gate_block);
        return {};
    }

    // ---- Privilege ----
    tun::HelperStatus prepare() override {
        std::lock_guard lock(mu);
        ++prepares;
        return helper_info.registration;
    }
    tun::HelperStatus agent_status(std::string_view) override { return tun::HelperStatus::Enabled; }
    bool runs_in_app_bundle() override {
        std::lock_guard lock(mu);
        return in_bundle;
    }

    // ---- TunNetwork ----
    std::vector<tun::InterfaceAddress> collect() override { return {{"en0", "192.168.50.2"}}; }
    std::vector<std::string> subnets(const std::vector<tun::InterfaceAddress>&) override {
        return {"192.168.50.0/24"};
    }
    std::vector<std::string> excludes(const std::vector<std::string>& networks,
                                      const std::vector<std::string>& extras) override {
        std::vector<std::string> out = {"10.0.0.0/8", "127.0.0.0/8"};
        out.insert(out.end(), networks.begin(), networks.end());
        out.insert(out.end(), extras.begin(), extras.end());
        return out;
    }
    std::optional<std::string> device_name(const std::vector<tun::InterfaceAddress>&) override {
        std::lock_guard lock(mu);
        return device;
    }
    base::Result<std::vector<std::string>, std::string> missing_takeover(
        const std::string&, const std::vector<std::string>&) override {
        std::lock_guard lock(mu);
        if (takeover_answers.empty())
            return std::vector<std::string>{};
        auto answer = takeover_answers.front();
        if (takeover_answers.size() > 1)
            takeover_answers.erase(takeover_answers.begin());
        return answer;
    }
    base::Result<bool, std::string> routes_left(const std::string&) override {
        std::lock_guard lock(mu);
        return routes_answer;
    }
    bool dns_resolvable_within(std::chrono::milliseconds) override { return true; }

  private:
    friend class FakeSlot;
    std::chrono::milliseconds silence() const {
        std::lock_guard lock(mu);
        return helper_silence;
    }
    std::uint64_t generation_ = 0;
    std::optional<std::string> launching_id_;
};

inline FakeSlot::~FakeSlot() {
    std::lock_guard lock(tun_->mu);
    if (!committed && tun_->generation_ == generation_)
        tun_->launching_id_.reset();
}
inline bool FakeSlot::cancelled() const {
    std::lock_guard lock(tun_->mu);
    return !tun_->launching_id_ || tun_->generation_ != generation_;
}
inline bool FakeSlot::superseded() const {
    std::lock_guard lock(tun_->mu);
    return tun_->generation_ != generation_;
}

// ---- the world the service object runs in ----

// Records UI events like RecordingUiEmitter and lets a test act on one as it is sent (on the sending thread).
class HookedUiEmitter final : public runtime::UiEmitter {
  public:
    void emit(base::UiEvent name, nlohmann::json payload) override {
        std::function<void(const std::string&, const nlohmann::json&)> hook;
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(name, payload);
            hook = hook_;
        }
        if (hook)
            hook(name, payload);
    }
    void set_hook(std::function<void(const std::string&, const nlohmann::json&)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    std::vector<nlohmann::json> named(const std::string& name) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : events_) {
            if (n == name)
                out.push_back(p);
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::function<void(const std::string&, const nlohmann::json&)> hook_;
};

// The forced reset runs the stand-ins dozens of times within bounds of one or two seconds each, and a busy
// machine stretches every call: test worlds stretch the reset's bounds by this much.
inline constexpr std::uint32_t kResetStretch = 10;

struct WorldOptions {
    std::vector<std::string> network_services = {"Wi-Fi", "Ethernet"};
    ServiceTimings timings = fast_timings();
    runtime::install::InstallerSettings installer;
    runtime::UpdateManagerOptions updates;
    std::chrono::milliseconds start_timeout{10'000};
    std::string catalog_base_url = "http://127.0.0.1:9/v1";  // nothing listens there
    // The page delay tests fetch through a node (a loopback server; none by default).
    std::optional<std::string> connectivity_check_url;
    // Last changes to the service object's inputs (fetch and probe seams).
    std::function<void(WiredDeps&)> adjust;
    // The system proxy as the controller sees it; none: the networksetup stand-in's (MacProxy).
    std::shared_ptr<proxy::PlatformProxy> platform;

    static ServiceTimings fast_timings() {
        ServiceTimings t;
        t.device_wait = 600ms;
        t.takeover_wait = 600ms;
        t.routes_gone_wait = 300ms;
        t.poll = 50ms;
        t.reset_stretch = kResetStretch;
        return t;
    }
};

// The mixed port every proxy kind of every network service points at (as the networksetup stand-in's state
// lists them), or 0 when one of them points elsewhere or is off.
inline std::uint16_t system_proxy_port(const nlohmann::json& services) {
    std::optional<std::uint16_t> port;
    for (const auto& service : services) {
        for (const char* kind : {"http", "https", "socks"}) {
            const auto& s = service.at(kind);
            if (!s.at("enabled").get<bool>() || s.at("server") != "127.0.0.1")
                return 0;
            if (port && *port != s.at("port").get<std::uint16_t>())
                return 0;
            port = s.at("port").get<std::uint16_t>();
        }
    }
    return port.value_or(0);
}

// The networksetup stand-in, with a hook run once at the start of the next capture, and at the start and
// the end of the next apply (to land another operation inside an enable).
class HookedPlatform final : public proxy::MacProxy {
  public:
    std::function<void()> before_capture;
    std::function<void()> before_apply;
    std::function<void()> after_apply;

    proxy::ProxyResult<nlohmann::json> capture() override {
        fire(before_capture);
        return MacProxy::capture();
    }
    proxy::ProxyResult<void> apply(std::uint16_t port) override {
        fire(before_apply);
        auto applied = MacProxy::apply(port);
        fire(after_apply);
        return applied;
    }

  private:
    static void fire(std::function<void()>& hook) {
        if (auto once = std::exchange(hook, nullptr))
            once();
    }
};

// A loopback server playing the Clash API of a core the helper runs (a TUN connection's): one selector group
// listing `all`, whose member a PUT sets while it takes them.
class FakeSelector {
  public:
    FakeSelector(std::string group, std::string member, std::vector<std::string> all)
        : member_(std::move(member)) {
        const std::string path = "/proxies/" + group;
        api.on("GET", path, [this, all = std::move(all)](const testing::RecordedRequest&) {
            std::lock_guard lock(mu_);
            return testing::ScriptedResponse::json(200,
                                                   nlohmann::json{{"now", member_}, {"all", all}}.dump());
        });
        api.on("PUT", path, [this](const testing::RecordedRequest& r) {
            std::lock_guard lock(mu_);
            if (takes_)
                member_ = nlohmann::json::parse(r.body).value("name", "");
            return testing::ScriptedResponse::text(204, "");
        });
    }
    std::string member() const {
        std::lock_guard lock(mu_);
        return member_;
    }
    // A selector that does not take a member still answers 204.
    void take_puts(bool takes) {
        std::lock_guard lock(mu_);
        takes_ = takes;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(api.port()); }

    testing::ScriptedHttpServer api;

  private:
    mutable std::mutex mu_;
    std::string member_;
    bool takes_ = true;
};

class World {
  public:
    explicit World(WorldOptions options = {}) : standin_(options.network_services) {
        fs::create_directories(data_dir);
        db = std::make_shared<store::Store>(store::Store::open_file(data_dir).value());
        {
            // Each world asks for a local proxy port of its own: tests running side by side that all asked
            // for 7890 would race each other for 7890-7892 between the port check and the core's bind.
            auto conn = db->conn();
            EXPECT_TRUE(store::settings::set_proxy_port(*conn, testing::free_port()));
        }
        secrets =
            secrets::SecretsStore::with_machine_id(data_dir / "secrets.enc", "services-test-machine").value();
        rules::StoreStateStore rules_state(*db);
        auto installed = rules::install_bundled(rules_state, data_dir, std::nullopt);
        EXPECT_TRUE(installed) << (installed ? "" : installed.error());

        runtime::RuntimeConfig config = runtime::RuntimeConfig::make(data_dir);
        // No probe may leave the machine.
        config.connectivity_check_url.reset();
        config.exit_ip_url.reset();
        config.direct_ip_url.reset();
        config.start_timeout = options.start_timeout;
        config.connectivity_check_url = options.connectivity_check_url;
        manager = runtime::RuntimeManager::make(config);

        proxy::ControllerOptions o;
        o.data_dir = data_dir;
        proxy = std::make_shared<proxy::ProxyController>(
            std::move(o), std::make_unique<proxy::SqliteBackupStore>(db),
            options.platform ? options.platform : std::make_shared<proxy::MacProxy>());
        WiredDeps deps;
        deps.store = db;
        deps.runtime = manager;
        deps.proxy = proxy;
        deps.data_dir = data_dir;
        deps.tun = tun->client();
        deps.installer = options.installer;
        deps.updates = options.updates;
        deps.ui = ui;
        deps.secrets = secrets.get();
        deps.timings = options.timings;
        deps.catalog_base_url = options.catalog_base_url;
        deps.free_node_refetch = [this](const std::shared_ptr<store::Store>&) { ++refetches; };
        if (options.adjust)
            options.adjust(deps);
        services = WiredServices::create(std::move(deps));
        services->install_tun_observer();
    }

    // Ends what the world's service object started: the proxy core, and the speed-test instance, which
    // stays idle for a while after its last probe; its expiry task holds the supervisor beyond the test, so
    // that the instance would outlive the test's process.
    ~World() {
        if (services)
            (void)services->runtime_stop();
        runtime::stop_probe(manager);
    }

    // A profile with this connect mode and routing mode; made active when asked.
    std::string add_profile(const std::string& id, const std::string& connection_mode = "system_proxy",
                            const std::string& routing_mode = "proxy_all", bool active = false) {
        auto conn = db->conn();
        store::configs::NewConfig c;
        c.id = id;
        c.name = "配置 " + id;
        c.connection_mode = connection_mode;
        c.routing_mode = routing_mode;
        c.dns = nlohmann::json::parse(store::configs::DEFAULT_DNS_JSON);
        EXPECT_TRUE(store::configs::create(*conn, c));
        if (active) {
            EXPECT_TRUE(store::configs::activate(*conn, id));
        }
        return id;
    }

    // A Shadowsocks node of the profile, its password in the secret store (none when `password` is empty).
    std::string add_node(const std::string& profile, const std::string& id, const std::string& server,
                         std::uint16_t port, const std::string& method, const std::string& password,
                         const std::string& source = "manual") {
        store::configs::NodeInput n;
        n.id = id;
        n.name = "节点 " + id;
        n.server = server;
        n.port = port;
        n.method = method;
        n.password_ref = "node:" + id;
        n.source = source;
        n.source_key = id;
        auto conn = db->conn();
        EXPECT_TRUE(store::configs::upsert_node(*conn, n));
        EXPECT_TRUE(store::configs::attach_node(*conn, profile, id));
        if (!password.empty()) {
            EXPECT_TRUE(secrets->set(n.password_ref, password));
        }
        return id;
    }

    store::configs::Config profile(const std::string& id) {
        auto conn = db->conn();
        return store::configs::get(*conn, id).value().value();
    }

    testing::NetworksetupStandin& standin() { return standin_; }
    nlohmann::json network_state() { return standin_.state().at("services"); }

    // Waits (generously) for `done`.
    static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

  private:
    testing::TempHome home_;

  public:
    fs::path data_dir = home_.path() / ".tolm";

  private:
    testing::NetworksetupStandin standin_;

  public:
    std::shared_ptr<store::Store> db;
    std::unique_ptr<secrets::SecretsStore> secrets;
    std::shared_ptr<runtime::RuntimeManager> manager;
    std::shared_ptr<proxy::ProxyController> proxy;
    std::shared_ptr<FakeTun> tun = FakeTun::make();
    std::shared_ptr<HookedUiEmitter> ui = std::make_shared<HookedUiEmitter>();
    std::atomic<int> refetches{0};
    std::shared_ptr<WiredServices> services;
};

// The body curl fetched from `url` through a proxy (curl's `-x` value: "http://127.0.0.1:7890",
// "socks5h://127.0.0.1:7890"); nothing when the request failed.
inline std::optional<std::string> curl_through(const std::string& proxy, const std::string& url) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = 30s;
    auto ran = base::run("curl", {"-sS", "--max-time", "20", "-x", proxy, url}, o);
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ran->stdout_bytes;
}

// The processes whose command line holds `needle` (the stand-in core runs with its configuration path).
inline std::vector<int> processes_with(const std::string& needle) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and the read: its file then reads as an error.
        auto line = base::read_file(entry.path() / "cmdline");
        if (line && line->find(needle) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// A switch's call made on a thread of its own while TOLM_TEST_HOLD_MODE_SWITCH_START (and, when asked,
// TOLM_TEST_HOLD_MODE_SWITCH_STOP) names a file of the test's: the test waits until the call stands at a
// hold, acts (presses Disconnect), and lets it go on. Every hold is let go before the call is waited for,
// also when the test fails.
class HeldSwitchCall {
  public:
    explicit HeldSwitchCall(std::function<JsonResult()> call, bool hold_before_the_stop = false)
        : hold_("TOLM_TEST_HOLD_MODE_SWITCH_START", held_.c_str()),
          stop_hold_("TOLM_TEST_HOLD_MODE_SWITCH_STOP", hold_before_the_stop ? held_.c_str() : ""),
          call_(std::async(std::launch::async, std::move(call))) {}
    ~HeldSwitchCall() { (void)result(); }
    HeldSwitchCall(const HeldSwitchCall&) = delete;
    HeldSwitchCall& operator=(const HeldSwitchCall&) = delete;

    // Whether the call came to the hold `note` ("stop", "start", "rollback").
    bool reaches(std::string_view note) const {
        return World::eventually([&] {
            auto written = base::read_file(held_);
            return written && *written == note;
        });
    }
    // Past the hold it stands at.
    void let_go() const {
        std::error_code ignored;
        fs::remove(held_, ignored);
    }
    // What the call answered, once every hold is let go.
    JsonResult result() {
        if (!call_.valid())
            return answer_;
        while (call_.wait_for(50ms) != std::future_status::ready)
            let_go();
        answer_ = call_.get();
        return answer_;
    }

  private:
    testing::TempDir holds_;
    fs::path held_ = holds_.path() / "held";
    testing::ScopedEnv hold_;
    testing::ScopedEnv stop_hold_;
    std::future<JsonResult> call_;
    JsonResult answer_ = nlohmann::json();
};

// The ServiceError of a failed result (the test fails when there is none).
inline ServiceError service_error_of(const JsonResult& r) {
    EXPECT_FALSE(r);
    if (r)
        return {};
    const ServiceError* s = r.error().service();
    EXPECT_NE(s, nullptr) << r.error().display();
    return s != nullptr ? *s : ServiceError{};
}

}  // namespace tolm::services::test
