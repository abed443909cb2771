// The network reading, the targeted repairs, the forced reset and the diagnosis on a real service object in
// a private network namespace: a temporary home with its tolm.db, the proxy-core stand-in with ss-server as
// the node, the networksetup, scutil, route, netstat, dscacheutil and killall stand-ins, an "en0" device with
// a default route, dnsmasq resolving the probe host at 127.0.0.53 (the namespace's resolv.conf), and HTTPS
// servers with the test CA standing in for the IP echo, the probe sites, the free-node list and the code
// host. The helper is scripted behind the TUN session seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/free_nodes_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/services/troubleshooting/netdiag.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/network_standins.hpp"
#include "testing/pid_reuse.hpp"
#include "testing/ports.hpp"
#include "testing/private_network.hpp"
#include "testing/proc_status.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::services {
namespace {

using test::service_error_of;
using test::World;
using test::WorldOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kProbeHost = "probe.test";
const std::vector<std::string> kHosts = {"ip.test", "site-a.test", "site-b.test", "seed.test", "code.test"};

// Runs the test again in the namespace; true when this is that run.
bool in_network() {
    if (testing::inside_private_network())
        return true;
    testing::PrivateNetworkOptions o;
    o.hosts = kHosts;
    o.resolv_conf = "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n";
    o.tmpfs_var_lib = true;
    o.en0 = true;
    o.own_processes = true;
    testing::run_inside_private_network(o);
    return false;
}

std::vector<std::string> ca_names() {
    std::vector<std::string> names = kHosts;
    names.push_back("localhost");
    names.push_back("127.0.0.1");
    return names;
}

// A process that is not our child: `program` with `arg` under a shell that waits for it (and so reaps it
// when it is ended; the container's init may take seconds to reap an orphan).
class Foreign {
  public:
    Foreign(const fs::path& program, const std::string& arg) {
        const fs::path pid_file = dir_.path() / "pid";
        base::ProcessOptions o;
        o.search_path = {"/bin", "/usr/bin"};
        o.stdout_mode = base::Output::null;
        o.stderr_mode = base::Output::null;
        auto child =
            base::Child::spawn("sh",
                               {"-c", "\"$0\" \"$1\" & echo $! > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; wait",
                                program.string(), arg, pid_file.string()},
                               o);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        if (child)
            shell_ = std::move(child).value();
        for (int i = 0; i < 500 && !fs::exists(pid_file); ++i)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(pid_file);
        in >> pid;
    }
    ~Foreign() {
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
    int pid = -1;

  private:
    testing::TempDir dir_;
    base::Child shell_;
};

// A copy of sleep where a proxy core of the application or of the helper would be.
fs::path fake_core_at(const fs::path& root) {
    const fs::path binary = root / "runtime" / "1.12.0" / "sing-box";
    fs::create_directories(binary.parent_path());
    fs::copy_file("/bin/sleep", binary, fs::copy_options::overwrite_existing);
    return binary;
}

json test_state(const fs::path& dir, const std::string& tool) {
    std::ifstream in(dir / (tool + ".json"));
    return json::parse(in);
}

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

std::vector<std::string> ids_of(const json& steps) {
    std::vector<std::string> ids;
    for (const auto& s : steps)
        ids.push_back(s["id"]);
    return ids;
}

const std::vector<std::string> kStepIds = {"stop_tun",        "stop_runtime", "restore_proxy",
                                           "sweep_processes", "clear_routes", "flush_dns",
                                           "clear_plaintext", "verify"};

// Everything a network repair meets in the namespace (see the top of the file).
class NetWorld {
  public:
    explicit NetWorld(const std::function<void(WorldOptions&)>& more = {})
        : ca_(ca_names()),
          https_(ca_),
          seed_(std::make_unique<testing::ScriptedHttpServer>(ca_)),
          dns_(std::make_unique<testing::Dnsmasq>(
              "127.0.0.53", std::map<std::string, std::string>{{kProbeHost, "192.0.2.80"}})) {
        tun_identity::install();
        testing::trust_ca_inside(ca_.ca_file());
        https_.on("GET", "/ip", testing::ScriptedResponse::text(200, "203.0.113.7\n"));
        https_.on("GET", "/", testing::ScriptedResponse::text(200, "ok"));
        seed_->on("GET", "/v1/seed", testing::ScriptedResponse::json(200, "{}"));
        const std::string port = std::to_string(https_.port());
        WorldOptions o;
        o.network_services = {"Wi-Fi", "Ethernet"};
        o.adjust = [this, port](WiredDeps& d) {
            d.network_probes.ip_echo_url = "https://ip.test:" + port + "/ip";
            d.network_probes.probe_sites = {"https://site-a.test:" + port + "/",
                                            "https://site-b.test:" + port + "/"};
            d.network_probes.seed_origin = "https://seed.test:" + std::to_string(seed_->port());
            d.network_probes.code_hosting_url = "https://code.test:" + port + "/";
            d.network_probes.dns_probe_host = kProbeHost;
            d.free_nodes = free;
        };
        if (more)
            more(o);
        world = std::make_unique<World>(o);
        // The world's networksetup state directory serves every stand-in.
        const auto folders = testing::NetworkStandins::folders();
        std::string joined;
        for (const auto& f : folders)
            joined += (joined.empty() ? "" : ":") + f;
        path_env_.emplace(base::kSystemCommandPathVar, joined.c_str());
        base::set_system_command_path(folders);
        write_state("scutil", {{"system", true},
                               {"services",
                                json::array({{{"id", "ETH-0"}, {"name", "Wi-Fi"}, {"interface", "en0"}}})}});
    }

    const fs::path& state_dir() { return world->standin().state_dir(); }
    void write_state(const std::string& tool, const json& state) {
        std::ofstream(state_dir() / (tool + ".json")) << state.dump(2);
    }
    void stop_dns() { dns_.reset(); }
    void stop_seed() { seed_.reset(); }
    WiredServices& services() { return *world->services; }
    test::FakeTun& tun() { return *world->tun; }

    std::shared_ptr<test::FakeFreeNodes> free = std::make_shared<test::FakeFreeNodes>();

  private:
    testing::TestCa ca_;
    testing::ScriptedHttpServer https_;
    std::unique_ptr<testing::ScriptedHttpServer> seed_;
    std::unique_ptr<testing::Dnsmasq> dns_;

  public:
    std::unique_ptr<World> world;

  private:
    std::optional<testing::ScopedEnv> path_env_;
};

// ---- net_config_get ----

TEST(NetConfigGet, TheMachinesNetworkAndAHangingNetworksetup) {
    if (!in_network())
        return;
    NetWorld net;
    net.world->standin().run({"-setsocksfirewallproxy", "Ethernet", "10.0.0.1", "1080"});
    const testing::LoopbackListener root_owned;

    auto got = net.services().net_config_get();
    ASSERT_TRUE(got) << got.error().display();
    const json& c = *got;
    EXPECT_TRUE(c.dump().starts_with(
        R"({"dns":{"probe_domain":"probe.test","resolvable":true,"servers":["127.0.0.53"]},)"))
        << c.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"dns", "interfaces", "listeners", "platform", "proxies", "route"}));
    EXPECT_EQ(c["platform"], "linux");
    EXPECT_EQ(c["route"], (json{{"default_gateway", "192.0.2.1"}, {"default_interface", "en0"}}));
    ASSERT_EQ(c["proxies"].size(), 2u);
    EXPECT_EQ(c["proxies"][1]["socks"], (json{{"enabled", true}, {"port", 1080}, {"server", "10.0.0.1"}}));
    bool en0 = false;
    for (const auto& i : c["interfaces"])
        en0 = en0 || (i["name"] == "en0" && i["addresses"][0] == "192.0.2.23" && i["up"] == true);
    EXPECT_TRUE(en0) << c["interfaces"].dump();
    bool listener = false;
    for (const auto& l : c["listeners"])
        listener = listener || l["port"] == root_owned.port();
    EXPECT_TRUE(listener) << c["listeners"].dump();

    net.world->standin().add_fault({{"verb", "-listallnetworkservices"}, {"action", "hang"}});
    auto hung = net.services().net_config_get();
    const ServiceError e = service_error_of(hung);
    EXPECT_EQ(e.code, "INTERNAL");
    EXPECT_EQ(e.message, "/usr/sbin/networksetup 超时（2s）已终止");
    EXPECT_FALSE(e.details.has_value());
}

// ---- net_repair ----

TEST(NetRepair, EachRepairDoesItsOneThingAndChecksIt) {
    if (!in_network())
        return;
    testing::SsServer node;
    NetWorld net;
    WiredServices& s = net.services();
    net.world->add_profile("p", "system_proxy", "proxy_all", true);
    net.world->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());

    struct Refused {
        std::string action;
        std::optional<std::uint16_t> port;
        std::string message;
    };
    for (const Refused& r :
         std::vector<Refused>{{"FLUSH_DNS", std::nullopt, "不支持的修复动作：FLUSH_DNS"},
                              {"flush_dns ", std::nullopt, "不支持的修复动作：flush_dns "},
                              {"", std::nullopt, "不支持的修复动作："},
                              {"flush_dns", 0, "flush_dns 不接受 port"},
                              {"clear_proxy", 1, "clear_proxy 不接受 port"},
                              {"restore_direct", 7890, "restore_direct 不接受 port"},
                              {"set_proxy", std::nullopt, "set_proxy 需要 port（reason=port_required）"},
                              {"set_proxy", 7890, "当前没有运行中的配置（reason=port_not_owned）"}}) {
        const ServiceError e = service_error_of(s.net_repair(r.action, r.port));
        EXPECT_EQ(e.code, "INVALID_ARGUMENT");
        EXPECT_EQ(e.message, r.message);
    }

    // flush_dns without an approved helper flushes locally (dscacheutil, killall) and waits for the probe
    // host.
    net.tun().registration = tun::HelperStatus::RequiresApproval;
    auto flushed = s.net_repair("flush_dns", std::nullopt);
    ASSERT_TRUE(flushed) << flushed.error().display();
    EXPECT_EQ(*flushed, (json{{"action", "flush_dns"},
                              {"detail", "DNS 缓存已刷新，探针域名可解析"},
                              {"exit_ip", nullptr},
                              {"ok", true},
                              {"verified", true}}));
    EXPECT_EQ(net.tun().flushes, 0);

    const json before = net.world->network_state();
    auto started = s.runtime_start("p");
    ASSERT_TRUE(started) << started.error().display();
    const std::uint16_t mixed = (*started)["mixed_port"].get<std::uint16_t>();
    EXPECT_NE(net.world->network_state(), before);

    auto cleared = s.net_repair("clear_proxy", std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["detail"], "系统代理已撤销");
    EXPECT_EQ((*cleared)["ok"], true);
    EXPECT_EQ(net.world->network_state(), before);

    const ServiceError other =
        service_error_of(s.net_repair("set_proxy", static_cast<std::uint16_t>(mixed + 1)));
    EXPECT_EQ(other.message, "端口不属于当前运行时（reason=port_not_owned）");
    auto pointed = s.net_repair("set_proxy", mixed);
    ASSERT_TRUE(pointed) << pointed.error().display();
    EXPECT_EQ((*pointed)["detail"], "系统代理已指向 Tolm");
    EXPECT_EQ((*pointed)["verified"], true);
    EXPECT_EQ(net.world->standin().setting("Wi-Fi", "https")["port"], mixed);
    EXPECT_TRUE(runtime::status(net.world->manager).system_proxy_enabled);

    const std::uint64_t epoch = s.runtime_epoch();
    auto direct = s.net_repair("restore_direct", std::nullopt);
    ASSERT_TRUE(direct) << direct.error().display();
    EXPECT_EQ(*direct, (json{{"action", "restore_direct"},
                             {"detail", "已恢复直连，当前出口 IP 203.0.113.7"},
                             {"exit_ip", "203.0.113.7"},
                             {"ok", true},
                             {"verified", true}}));
    EXPECT_EQ(s.runtime_epoch(), epoch + 1);
    EXPECT_EQ(runtime::status(net.world->manager).state, runtime::RuntimeState::Idle);
    EXPECT_EQ(net.world->network_state(), before);

    // An approved helper that does not answer.
    // A flush given up on still runs in the fake while the test goes on: the script changes under its lock.
    net.tun().script([](auto& tun) {
        tun.registration = tun::HelperStatus::Enabled;
        tun.helper_silence = 4s;
    });
    const ServiceError silent = service_error_of(s.net_repair("flush_dns", std::nullopt));
    EXPECT_EQ(silent.code, "INTERNAL");
    EXPECT_EQ(silent.message, "刷新 DNS 超过 3 秒未返回");
    net.tun().script([](auto& tun) {
        tun.helper_silence = 0ms;
        tun.flush_error = "unknown method";
        tun.flush_error_code = tun::TunErrorCode::BadRequest;
    });
    EXPECT_EQ(service_error_of(s.net_repair("flush_dns", std::nullopt)).message,
              "后台助手版本过旧，无法彻底刷新 DNS；请重启 Tolm 或重装后台助手");

    // With the resolver gone the flush still works, and the check says names do not resolve.
    net.tun().script([](auto& tun) { tun.registration = tun::HelperStatus::RequiresApproval; });
    net.stop_dns();
    const auto begun = Clock::now();
    auto unresolved = s.net_repair("flush_dns", std::nullopt);
    const auto took = Clock::now() - begun;
    ASSERT_TRUE(unresolved) << unresolved.error().display();
    EXPECT_EQ((*unresolved)["detail"], "DNS 缓存已刷新，但探针域名仍无法解析");
    EXPECT_EQ((*unresolved)["ok"], false);
    // It waited its 3 seconds for the name; the upper bound only tells that wait from a hang.
    EXPECT_GE(took, 2900ms);
    EXPECT_LE(took, 30s);
}

TEST(NetRepair, ALeftoverOnTheApplicationsOwnEndpointIsClearedByEveryRepair) {
    if (!in_network())
        return;
    NetWorld net;
    WiredServices& s = net.services();
    // A port the application has used, and the user's own proxy on Ethernet.
    ASSERT_TRUE(net.world->proxy->enable(7890));
    ASSERT_TRUE(net.world->proxy->disable());
    net.world->standin().run({"-setwebproxy", "Ethernet", "10.0.0.2", "3128"});
    const json before = net.world->network_state();
    // What a run that ended without giving the proxy back leaves: Wi-Fi on the dead port, nothing saved.
    const auto leave_a_leftover = [&] {
        for (const char* verb : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
            net.world->standin().run({verb, "Wi-Fi", "127.0.0.1", "7890"});
        ASSERT_FALSE(net.world->proxy->store().load().value());
    };

    leave_a_leftover();
    auto cleared = s.net_repair("clear_proxy", std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_EQ((*cleared)["ok"], true) << cleared->dump();
    EXPECT_EQ(net.world->network_state(), before);

    leave_a_leftover();
    auto direct = s.net_repair("restore_direct", std::nullopt);
    ASSERT_TRUE(direct) << direct.error().display();
    EXPECT_EQ((*direct)["ok"], true) << direct->dump();
    EXPECT_EQ(net.world->network_state(), before);

    leave_a_leftover();
    auto reset = s.network_force_reset();
    ASSERT_TRUE(reset) << reset.error().display();
    const json& restore = (*reset)["steps"][2];
    EXPECT_EQ(restore["id"], "restore_proxy");
    EXPECT_EQ(restore["ok"], true) << reset->dump(2);
    EXPECT_EQ(restore["detail"], "已清掉残留的指向 Tolm 的系统代理：127.0.0.1:7890");
    EXPECT_EQ(net.world->network_state(), before);
}

// ---- network_force_reset ----

TEST(ForceReset, LeftoversOfACrashAreClearedAndTheDirectRouteVerified) {
    if (!in_network())
        return;
    NetWorld net;
    const fs::path data = net.world->data_dir;
    const fs::path core = fake_core_at(data);
    Foreign leftover(core, "1000");
    const int pid = leftover.pid;
    ASSERT_GT(pid, 0);
    fs::create_directories(data / "config");
    for (const char* name : {"profile-a.json", "profile-b.json", "active.json"})
        std::ofstream(data / "config" / name) << "{}";
    // A run record that does not prove the process is the recorded launch: the sweep ends it by its path.
    std::ofstream(data / "runtime.pid") << json{
        {"pid", pid},
        {"binary", core.string()},
        {"config", (data / "config" / "profile-a.json").string()},
        {"started_at", 1}}.dump();
    ASSERT_TRUE(net.world->proxy->enable(7890));
    ASSERT_EQ(net.world->standin().setting("Wi-Fi", "http")["port"], 7890);
    net.write_state("routes", {{"rows", json::array({{{"destination", "0/1"},
                                                      {"gateway", "172.19.0.1"},
                                                      {"flags", "UGSc"},
                                                      {"netif", "utun9"}}})}});

    auto reset = net.services().network_force_reset();
    ASSERT_TRUE(reset) << reset.error().display();
    const json& r = *reset;
    ASSERT_EQ(ids_of(r["steps"]), kStepIds) << r.dump(2);
    const json& steps = r["steps"];
    EXPECT_EQ(steps[0]["detail"], "TUN 未在运行");
    EXPECT_EQ(steps[1]["detail"], "代理模式已停止");
    EXPECT_EQ(steps[2]["detail"], "已恢复连接前的系统代理（127.0.0.1:7890）");
    EXPECT_EQ(steps[3]["detail"], "结束了遗留的 sing-box（pid " + std::to_string(pid) + "）");
    EXPECT_EQ(steps[4]["detail"], "已删除分流路由 0/1");
    EXPECT_EQ(steps[5]["detail"],
              "已通过特权助手刷新（dscacheutil + mDNSResponder），探针域名可解析；"
              "检测到指向本机的解析器：127.0.0.53（若为自建 DNS 可忽略）");
    EXPECT_EQ(steps[6]["detail"], "已清理 2 个明文配置、active.json，运行记录已删除");
    EXPECT_EQ(steps[7]["detail"], "DNS、HTTPS 与直连出口均正常，出口 IP 203.0.113.7");
    EXPECT_EQ(r["ok"], true) << r.dump(2);
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["exit_ip"], "203.0.113.7");

    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(data / "runtime.pid"));
    EXPECT_FALSE(fs::exists(data / "config" / "active.json"));
    EXPECT_FALSE(net.world->standin().setting("Wi-Fi", "http")["enabled"].get<bool>());
    EXPECT_EQ(test_state(net.state_dir(), "routes")["rows"], json::array());
    EXPECT_EQ(net.tun().stop_deadlines, std::vector<std::chrono::milliseconds>{60s});
    EXPECT_EQ(net.tun().restores, 1);
}

// A core of the application's is listed by the reset's sweep, then ends, and another process of the same user
// takes its number (forced in the namespace) before the sweep ends what it listed: the sweep leaves that
// process alone.
TEST(ForceReset, AProcessThatTookTheNumberOfAListedCoreIsLeftAlone) {
    if (!in_network())
        return;
    NetWorld net;
    Foreign leftover(fake_core_at(net.world->data_dir), "1000");
    const int core = leftover.pid;
    ASSERT_GT(core, 0);
    // The system's process list, through a copy of the list command that, while "ps.hold" is there, hands
    // what it listed to the test ("ps.listed") and answers once the test says so through the pipe "ps.go"
    // (waiting in a read, so that it starts no process meanwhile).
    testing::TempDir tools;
    const fs::path ps = tools.path() / "ps";
    std::ofstream(ps) << "#!/bin/sh\n"
                         "listing=$(/bin/ps \"$@\") || exit\n"
                         "if [ -e \"$0.hold\" ]; then\n"
                         "  printf '%s\\n' \"$listing\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.listed\"\n"
                         "  read -r go < \"$0.go\"\n"
                         "fi\n"
                         "printf '%s\\n' \"$listing\"\n";
    fs::permissions(ps, fs::perms::owner_all);
    std::ofstream(ps.string() + ".hold") << "";
    ASSERT_EQ(::mkfifo((ps.string() + ".go").c_str(), 0600), 0);
    std::vector<std::string> dirs = {tools.path().string()};
    for (const auto& dir : testing::NetworkStandins::folders())
        dirs.push_back(dir);
    base::set_system_command_path(dirs);
    struct Restore {
        ~Restore() { base::set_system_command_path(testing::NetworkStandins::folders()); }
    } restore;

    std::atomic<bool> done{false};
    std::atomic<pid_t> taker{-1};
    std::string listed;
    std::jthread reuse([&] {
        const fs::path handed = ps.string() + ".listed";
        if (!testing::eventually([&] { return done || fs::exists(handed); }, 60s, 10ms) || done)
            return;
        fs::remove(ps.string() + ".hold");
        listed = base::read_file(handed).value_or("");
        // The core ends (its shell reaps it), and the next process of this user gets its number.
        ::kill(core, SIGKILL);
        if (testing::eventually([&] { return ::kill(core, 0) != 0; }, 30s, 5ms))
            taker = testing::idle_process_numbered(core, ::getuid());
        // Once the list command reads the pipe; not for ever, should it be gone (ended at its time limit).
        int go = -1;
        testing::eventually(
            [&] {
                return (go = ::open((ps.string() + ".go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
            },
            10s, 5ms);
        if (go >= 0) {
            (void)!::write(go, "go\n", 3);
            ::close(go);
        }
    });
    auto reset = net.services().network_force_reset();
    done = true;
    reuse.join();
    leftover.pid = -1;
    struct Ended {
        std::atomic<pid_t>& pid;
        ~Ended() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        }
    } ended{taker};
    ASSERT_TRUE(reset) << reset.error().display();
    ASSERT_NE(listed.find(std::to_string(core) + " " + (net.world->data_dir / "runtime").string()),
              std::string::npos)
        << "the sweep's list did not hold the core: " << listed;
    ASSERT_EQ(taker, core) << "the number was not taken";
    EXPECT_FALSE(testing::process_ended(taker)) << "the process that took the number was signalled";
    const json& sweep = (*reset)["steps"][3];
    EXPECT_EQ(sweep, netdiag::reset_step("sweep_processes", true,
                                         "结束了遗留的 sing-box（pid " + std::to_string(core) + "）"))
        << sweep;
}

// The product's bounds: the reset's own and those its steps meet are what the tests below put to the test.
void product_bounds(WorldOptions& o) {
    o.timings.reset_stretch = 1;
}

TEST(ForceReset, AHelperCoreIsNeverSignalled) {
    if (!in_network())
        return;
    NetWorld net(product_bounds);
    const fs::path core = fake_core_at(std::string(::tolm::tun::identity::trust_root()));
    Foreign helper_core(core, "1000");
    const int pid = helper_core.pid;
    ASSERT_GT(pid, 0);
    auto reset = net.services().network_force_reset();
    ASSERT_TRUE(reset);
    const json& steps = (*reset)["steps"];
    ASSERT_EQ(ids_of(steps), kStepIds);
    // The retry window outlasts the step's 2 seconds.
    EXPECT_EQ(steps[3], netdiag::reset_step("sweep_processes", false, "超时：2 秒内未完成，已跳过"));
    EXPECT_EQ(steps[7]["ok"], false);
    EXPECT_NE(
        steps[7]["detail"].get<std::string>().find("仍有 Tolm 的 sing-box 进程：" + std::to_string(pid)),
        std::string::npos)
        << steps[7];
    EXPECT_TRUE(alive(pid));
}

TEST(ForceReset, ASilentHelperIsCutShortWithinTheBudget) {
    if (!in_network())
        return;
    NetWorld net(product_bounds);
    net.tun().helper_silence = 6s;
    const auto begun = Clock::now();
    auto reset = net.services().network_force_reset();
    const auto took = Clock::now() - begun;
    ASSERT_TRUE(reset);
    const json& steps = (*reset)["steps"];
    ASSERT_EQ(ids_of(steps), kStepIds);
    EXPECT_EQ(steps[0]["detail"], "超时：5 秒内未完成，已跳过");
    EXPECT_EQ(steps[1]["detail"], "超时：5 秒内未完成，已跳过");
    EXPECT_EQ(steps[2]["detail"], "系统代理已关闭");
    EXPECT_EQ((*reset)["ok"], false);
    // The 15-second budget, and the little it takes to wind up after a step cut at its end.
    EXPECT_LT(took, 18s);
}

TEST(ForceReset, AHeldLockLeavesBothStopsUndone) {
    if (!in_network())
        return;
    NetWorld net(product_bounds);
    auto held = net.services().lock_runtime_ops();
    ASSERT_TRUE(held);
    auto reset = net.services().network_force_reset();
    ASSERT_TRUE(reset);
    const json& steps = (*reset)["steps"];
    EXPECT_EQ(steps[0]["detail"], "超时：5 秒内未完成，已跳过");
    EXPECT_EQ(steps[1]["detail"], "超时：5 秒内未完成，已跳过");
    EXPECT_EQ(net.tun().stop_deadlines.size(), 0u);
    // The abandoned stop left the lock's queue: the next taker gets it at once.
    held->unlock();
    auto again = net.services().lock_runtime_ops(base::CancellationToken());
    EXPECT_TRUE(again);
}

// ---- diag_run ----

TEST(DiagRun, ChecksOfAnIdleMachine) {
    if (!in_network())
        return;
    NetWorld net;
    net.world->add_profile("p", "system_proxy", "proxy_all", true);
    net.free->set_cached({{"free one", "198.51.100.1", 443, "aes-256-gcm", "p1"}}, "7",
                         store::now_ms() - 3'600'000);

    auto run = net.services().diag_run(false);
    ASSERT_TRUE(run);
    const json& r = *run;
    EXPECT_EQ(r["checks"].size(), 16u) << r.dump(2);
    EXPECT_EQ(r["summary"], (json{{"failed", 0},
                                  {"ok", 11},
                                  {"skipped", 5},
                                  {"total", 16},
                                  {"verdict", "没有发现异常，5 项这次没检查"}}))
        << r.dump(2);
    EXPECT_EQ(r["log_excerpt"], json::array());
    EXPECT_EQ(r["platform"], "linux");
    EXPECT_EQ(r["contract_version"], "3.63.0");
    ASSERT_EQ(r["groups"].size(), 4u);
    EXPECT_EQ(r["groups"][1]["label"], "系统");
    std::map<std::string, json> by_name;
    for (const auto& c : r["checks"])
        by_name[c["name"]] = c;
    EXPECT_EQ(by_name["network.coverage"]["detail"], "未连接，先连接再检查覆盖");
    EXPECT_EQ(by_name["system.dns"]["detail"], "1 个解析器，probe.test 可解析");
    EXPECT_EQ(by_name["system.default_route"]["detail"], "默认接口 en0，网关 192.0.2.1");
    EXPECT_EQ(by_name["config.current_config"]["detail"], "当前配置：配置 p");
    EXPECT_EQ(by_name["config.seed_available"]["detail"], "Tolm 免费节点 1 个");
    EXPECT_EQ(by_name["config.seed_stale"]["detail"], "Tolm 免费节点较新");

    net.stop_seed();
    run = net.services().diag_run(true);
    ASSERT_TRUE(run);
    for (const auto& c : (*run)["checks"]) {
        if (c["name"] == "network.reachable_seed_source") {
            EXPECT_EQ(c["status"], "failed");
            EXPECT_EQ(c["action"], (json{{"kind", "refresh_default_profile"}}));
        }
    }

    net.world->standin().add_fault({{"verb", "-listallnetworkservices"}, {"action", "fail"}});
    run = net.services().diag_run(false);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["checks"].size(), 14u);
    const json& system = (*run)["groups"][1]["checks"];
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0]["detail"], "当前平台无法读取系统网络");
    EXPECT_EQ(system[0]["status"], "failed");
}

}  // namespace
}  // namespace tolm::services
