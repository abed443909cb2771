// The service manager against real processes, inside a private network of the test's own with tmpfs over
// /opt, /run and /var/lib: a bundle whose programs are copies of this test (signed with a key made here)
// registers a daemon, root approves it, connections start it through its socket, and untrusted programs never
// run.
#include "platform/launchd/launchd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/service_management.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/eventually.hpp"
#include "testing/private_network.hpp"
#include "testing/proc_status.hpp"
#include "testing/remote_network.hpp"
#include "testing/socket_flood.hpp"

namespace tolm::launchd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// This test program doubles as the bundle's programs: TOLM_LAUNCHD_ROLE says which.
//   app:<verb>:<kind>:<plist>  asks the service manager as AppService does, prints the answer, exits 0
//   daemon:<exit status>      serves one connection on its socket (answering "pid=<pid> env=<TOLM_JOB>"),
//   exits; with ":leave" after the status it first starts a child that runs on (" child=<pid>")
const bool role_done = [] {
    const char* role = std::getenv("TOLM_LAUNCHD_ROLE");
    if (role == nullptr)
        return false;
    const std::string r = role;
    if (r.rfind("app:", 0) == 0) {
        const auto a = r.find(':', 4), b = r.find(':', a + 1);
        const std::string verb = r.substr(4, a - 4), kind = r.substr(a + 1, b - a - 1),
                          plist = r.substr(b + 1);
        AppService service = kind == "agent" ? AppService::agent(plist) : AppService::daemon(plist);
        if (verb == "status")
            std::printf("%d\n", static_cast<int>(service.status()));
        else if (auto e = verb == "register" ? service.register_service() : service.unregister_service())
            std::printf("error %ld %s\n", e->code, e->description.c_str());
        else
            std::printf("ok\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (r.rfind("daemon:", 0) == 0) {
        const int code = std::atoi(r.c_str() + 7);
        if (std::getenv("LISTEN_FDS") == nullptr || std::string(std::getenv("LISTEN_FDS")) != "1")
            std::_Exit(99);
        const int c = ::accept(3, nullptr, nullptr);
        const char* env = std::getenv("TOLM_JOB");
        std::string line = "pid=" + std::to_string(::getpid()) + " env=" + (env ? env : "");
        if (r.ends_with(":leave")) {
            const pid_t child = ::fork();
            if (child == 0)
                while (true)
                    ::pause();
            line += " child=" + std::to_string(child);
        }
        line += "\n";
        (void)::write(c, line.data(), line.size());
        ::close(c);
        std::_Exit(code);
    }
    return false;
}();

class TestBundle {
  public:
    TestBundle(const testing::Ed25519Key& key, int daemon_exit, bool sign_daemon = true,
               const std::string& daemon_role = "") {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        fs::create_directories(kBundle / "Contents/MacOS");
        fs::create_directories(kBundle / "Contents/Library/LaunchDaemons");
        for (const char* name : {"app", "daemon"}) {
            const fs::path to = kBundle / "Contents/MacOS" / name;
            fs::copy_file(self, to, fs::copy_options::overwrite_existing);
            fs::remove(to.string() + ".sig");
            if (std::string(name) == "app" || sign_daemon)
                std::ofstream(to.string() + ".sig")
                    << base::base64::encode(key.sign(base::read_file(to).value()));
        }
        std::ofstream(kBundle / "Contents/Library/LaunchDaemons/com.tolm.helper.plist") << json{
            {"Label", "com.tolm.helper"},
            {"BundleProgram", "Contents/MacOS/daemon"},
            {"MachServices", {{"com.tolm.helper", true}}},
            {"EnvironmentVariables",
             {{"TOLM_LAUNCHD_ROLE", "daemon:" + std::to_string(daemon_exit) + daemon_role},
              {"TOLM_JOB", "from-plist"}}}}.dump();
    }
    // The bundled app asks the service manager.
    std::string ask(const std::string& verb, const std::string& plist = "com.tolm.helper.plist") const {
        base::ProcessOptions o;
        o.set_env = {{"TOLM_LAUNCHD_ROLE", "app:" + verb + ":daemon:" + plist}};
        o.timeout = 20s;
        auto ran = base::run((kBundle / "Contents/MacOS/app").string(), {}, o);
        return ran ? ran->stdout_bytes : ran.error().message();
    }
    static inline const fs::path kBundle = "/opt/Tolm.app";
};

// Connects to the service's socket and reads the one line the daemon sends; empty when nothing answered.
std::string connect_service(std::chrono::milliseconds wait = 5s) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/tolm/com.tolm.helper");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    auto line = read_line(fd, std::chrono::steady_clock::now() + wait);
    ::close(fd);
    return line ? *line : "";
}

class RunningLaunchd {
  public:
    explicit RunningLaunchd(const std::string& keys) : launchd_(config(keys)) {
        EXPECT_TRUE(launchd_.started()) << (launchd_.started() ? "" : launchd_.started().error());
    }

  private:
    static LaunchdConfig config(const std::string& keys) {
        LaunchdConfig c;
        c.trust.trusted_keys = keys;
        c.throttle = 2s;
        return c;
    }
    LaunchdThread launchd_;
};

void private_root_folders() {
    for (const char* dir : {"/opt", "/run", "/var/lib"})
        testing::mount_tmpfs_inside(dir);
}

TEST(Launchd, ADaemonRunsOnlyOnceRootApprovedItAndOnlyWhenAConnectionWaits) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    private_root_folders();
    testing::Ed25519Key key;
    TestBundle bundle(key, 0);
    EXPECT_FALSE(AppService::available());
    RunningLaunchd launchd(key.public_hex());
    EXPECT_TRUE(AppService::available());

    EXPECT_EQ(bundle.ask("status"), std::to_string(static_cast<int>(ServiceStatus::NotRegistered)) + "\n");
    EXPECT_EQ(bundle.ask("status", "missing.plist"),
              std::to_string(static_cast<int>(ServiceStatus::NotFound)) + "\n");
    EXPECT_EQ(bundle.ask("register"), "ok\n");
    EXPECT_EQ(bundle.ask("status"), std::to_string(static_cast<int>(ServiceStatus::RequiresApproval)) + "\n");
    EXPECT_EQ(launchctl({"print", "system/com.tolm.helper"}).exit, 113) << "not loaded before approval";
    EXPECT_FALSE(fs::exists("/run/tolm/com.tolm.helper"));
    // This process is no bundled program: it may not register, and reads its status as not found.
    EXPECT_EQ(AppService::daemon("com.tolm.helper.plist").status(), ServiceStatus::NotFound);
    EXPECT_TRUE(AppService::daemon("com.tolm.helper.plist").register_service().has_value());

    EXPECT_EQ(launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
    EXPECT_EQ(bundle.ask("status"), std::to_string(static_cast<int>(ServiceStatus::Enabled)) + "\n");
    auto waiting = launchctl({"print", "system/com.tolm.helper"});
    EXPECT_EQ(waiting.exit, 0);
    EXPECT_NE(waiting.out.find("state = waiting"), std::string::npos) << waiting.out;

    // A connection starts it, with the plist's environment and the socket as LISTEN_FDS.
    const std::string first = connect_service();
    EXPECT_NE(first.find("env=from-plist"), std::string::npos) << first;
    const std::string second = connect_service();
    EXPECT_NE(second.find("pid="), std::string::npos);
    EXPECT_NE(first, second) << "each exit 0 lets the next connection start it anew";

    // Approval is root's and outlives the daemon's restarts; unregistering removes the socket.
    EXPECT_EQ(bundle.ask("unregister"), "ok\n");
    EXPECT_FALSE(fs::exists("/run/tolm/com.tolm.helper"));
    EXPECT_EQ(bundle.ask("unregister").rfind("error 3 JobNotFound", 0), 0u);
}

TEST(Launchd, ThrottlesACrashingDaemonAndNeverRunsAnUnsignedOne) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    private_root_folders();
    testing::Ed25519Key key;
    {
        TestBundle crashing(key, 3);
        RunningLaunchd launchd(key.public_hex());
        ASSERT_EQ(crashing.ask("register"), "ok\n");
        ASSERT_EQ(launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
        EXPECT_NE(connect_service().find("pid="), std::string::npos);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(connect_service(1s), "") << "within the throttle nothing starts it";
        EXPECT_NE(connect_service(5s).find("pid="), std::string::npos)
            << "after it, a waiting connection does";
        // kickstart starts it at once, throttle or not.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(launchctl({"kickstart", "-k", "system/com.tolm.helper"}).exit, 0);
        EXPECT_NE(connect_service(2s).find("pid="), std::string::npos);
        EXPECT_EQ(crashing.ask("unregister"), "ok\n");
    }
    TestBundle unsigned_daemon(key, 0, false);
    RunningLaunchd launchd(key.public_hex());
    ASSERT_EQ(unsigned_daemon.ask("register"), "ok\n");
    ASSERT_EQ(launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
    EXPECT_EQ(connect_service(2s), "");
    auto printed = launchctl({"print", "system/com.tolm.helper"});
    EXPECT_NE(printed.out.find("state = waiting"), std::string::npos);
}

TEST(Launchd, WhatADaemonLeftRunningEndsWithIt) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    private_root_folders();
    testing::Ed25519Key key;
    TestBundle bundle(key, 1, true, ":leave");
    RunningLaunchd launchd(key.public_hex());
    ASSERT_EQ(bundle.ask("register"), "ok\n");
    ASSERT_EQ(launchctl({"approve", "system/com.tolm.helper"}).exit, 0);
    const std::string line = connect_service();
    const auto at = line.find("child=");
    ASSERT_NE(at, std::string::npos) << line;
    const pid_t child = static_cast<pid_t>(std::atol(line.c_str() + at + 6));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testing::eventually([child] { return testing::process_ended(child); }, 20s, 50ms))
        << "the daemon's child outlived it";
    ::kill(child, SIGKILL);
}

// Root's folders of the test's own, and a bundle whose daemon (it serves one connection and exits 0) the
// running service manager has registered and root has approved.
struct ApprovedDaemon {
    ApprovedDaemon() : bundle((private_root_folders(), key), 0), launchd(key.public_hex()) {
        ready =
            bundle.ask("register") == "ok\n" && launchctl({"approve", "system/com.tolm.helper"}).exit == 0;
    }
    testing::Ed25519Key key;
    TestBundle bundle;
    RunningLaunchd launchd;
    bool ready = false;
};

// One raw line on the control socket once the daemon's greeting came, and the answer line (empty when none
// came); with `sign`, the line is the object `line` with the greeting's nonce added.
std::string raw_request(const std::string& line, bool sign = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kControlSocket);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const json greeting = json::parse(read_line(fd, deadline).value_or(""), nullptr, false);
        std::string sent = line;
        if (sign) {
            json signed_line = json::parse(line);
            signed_line["nonce"] = greeting.value("nonce", "");
            sent = signed_line.dump();
        }
        if (write_line(fd, sent, deadline))
            answer = read_line(fd, deadline).value_or("");
    }
    ::close(fd);
    return answer;
}

TEST(Launchd, NoLocalUserHoldsUpTheControlSocketOrTakesTheManagerDown) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    ApprovedDaemon approved;
    ASSERT_TRUE(approved.ready);
    const TestBundle& bundle = approved.bundle;

    // Twenty idle connections: a waiting service connection still gets its daemon, and requests their
    // answers, long before the idle ones would time out one after another.
    testing::SocketFlood idle(kControlSocket, 54321, {});
    ASSERT_TRUE(idle.started());
    EXPECT_NE(connect_service().find("pid="), std::string::npos);
    EXPECT_EQ(bundle.ask("status"), std::to_string(static_cast<int>(ServiceStatus::Enabled)) + "\n");
    EXPECT_EQ(launchctl({"print", "system/com.tolm.helper"}).exit, 0);

    // Values of the wrong type and nesting without end are answered, not fatal.
    EXPECT_NE(
        raw_request(R"({"verb": ["print"], "target": {"x": 1}, "kill": "yes"})", true).find("\"exit\":64"),
        std::string::npos);
    EXPECT_NE(raw_request(R"({"verb": "kickstart", "target": "system/com.tolm.helper", "kill": 1})", true)
                  .find("\"exit\":0"),
              std::string::npos);
    // A request without its connection's nonce was not sent after the connection was judged: no answer.
    EXPECT_EQ(raw_request(R"({"verb": "print", "target": "system/com.tolm.helper"})"), "");
    EXPECT_NE(raw_request(std::string(20000, '[') + std::string(20000, ']')).find("bad request"),
              std::string::npos);
    EXPECT_EQ(launchctl({"print", "system/com.tolm.helper"}).exit, 0);
}

// A user who connects to the control socket without end, never sending a word, while others ask: every
// request of theirs that arrived is answered, and the service socket still gets its daemon.
TEST(Launchd, AFloodOfSilentConnectionsCostsOnlyTheUserWhoMakesIt) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    ApprovedDaemon approved;
    ASSERT_TRUE(approved.ready);
    const TestBundle& bundle = approved.bundle;

    testing::SocketFlood flood(kControlSocket, 54321, {.processes = 2, .held = 64, .churn = true});
    ASSERT_TRUE(flood.started());
    int printed = 0;
    for (int i = 0; i < 20; ++i)
        printed += launchctl({"print", "system/com.tolm.helper"}).exit == 0 ? 1 : 0;
    EXPECT_EQ(printed, 20);
    EXPECT_EQ(bundle.ask("status"), std::to_string(static_cast<int>(ServiceStatus::Enabled)) + "\n");
    EXPECT_NE(connect_service().find("pid="), std::string::npos);
}

}  // namespace
}  // namespace tolm::launchd
