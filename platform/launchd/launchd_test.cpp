// The service manager against real processes, inside a private network of the test's own with tmpfs over
// /opt, /run and /var/lib: a bundle whose programs are copies of this test (signed with a key made here)
// registers a daemon, root approves it, connections start it through its socket, and untrusted programs never
// run.
#include "platform/launchd/launchd.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/process_hold.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/service_management.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/eventually.hpp"
#include "testing/own_user_access.hpp"
#include "testing/pid_reuse.hpp"
#include "testing/private_network.hpp"
#include "testing/proc_status.hpp"
#include "testing/remote_network.hpp"
#include "testing/socket_flood.hpp"
#include "testing/temp_home.hpp"

namespace tolm::launchd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRoleVar = "TOLM_LAUNCHD_ROLE";
constexpr const char* kBundleApp = "/opt/Tolm.app/Contents/MacOS/app";
// Where the test lets the bundle's app that sits (the "sit" role) end.
constexpr const char* kSitRelease = "/run/tolm-test-sit-release";
// A user of no privilege.
constexpr uid_t kStranger = 54321;
// What a stranger asks for: the bundle's daemon unregistered, which would end it and close its socket.
const json kUnregister = {{"verb", "unregister"}, {"kind", "daemon"}, {"plist", "com.tolm.helper.plist"}};

// One line on `fd`; with `named_sender` its credentials name that process of the sender's pid namespace as
// the sender. False when it did not go out whole.
bool send_line(int fd, const std::string& text, std::optional<pid_t> named_sender = std::nullopt) {
    const std::string bytes = text + "\n";
    return testing::send_naming_sender(fd, bytes.data(), bytes.size(), named_sender);
}

void say_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The keeper of a stranger's connection: it reads what the service manager sends. With `ask`, once the
// greeting came it sends the stranger's request with the greeting's nonce, naming `named_sender` as its
// sender when given. Says "kept answered" when an answer came, "kept not sent" when the request could not go
// out, else "kept no reply", and ends.
[[noreturn]] void keep(int fd, bool ask, std::optional<pid_t> named_sender) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string outcome = "no reply";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto line = read_line(fd, deadline); line; line = read_line(fd, deadline)) {
        const json got = json::parse(*line, nullptr, false);
        if (got.is_object() && got.contains("nonce")) {
            json request = kUnregister;
            request["nonce"] = got["nonce"];
            if (!ask)
                continue;
            if (!send_line(fd, request.dump(), named_sender)) {
                outcome = "not sent";
                break;
            }
        } else {
            outcome = "answered";
            break;
        }
    }
    say_line("kept " + outcome);
    std::_Exit(0);
}

// The maker's part of a trick: says which process is to become the bundle's app, and becomes it.
[[noreturn]] void become_the_app(pid_t as_numbered) {
    say_line(fmt::format("becomes {}", as_numbered));
    ::setenv(kRoleVar, "sit", 1);
    ::execl(kBundleApp, kBundleApp, static_cast<char*>(nullptr));
    std::_Exit(127);
}

int connect_control() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kControlSocket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::_Exit(2);
    return fd;
}

// A stranger's tricks on a connection to the control socket of its own, each leaving the connection with a
// child (the keeper) and turning into the bundle's app, so that the process the manager judges runs the
// bundle's program while what comes on the connection is the stranger's:
//   prewrite  the request written at once, before the program became the app
//   handoff   the request sent by the keeper once the greeting came
//   forge     the same from a user and a pid namespace of the stranger's own, which any user may make: there
//             the keeper, as that pid namespace's administrator, names the connection's maker as the sender,
//             and the kernel hands the manager that process's real number (says "no namespaces" where the
//             system lets no user make them)
[[noreturn]] void play_trick(const std::string& how) {
    if (how == "forge") {
        // A stranger's program is open to its user like any other (this one closed itself as it started, as
        // the app does): the namespaces' maps below are written by the process itself.
        testing::open_to_own_user();
        // Only a process of one thread may make a user namespace.
        if (const pid_t single = ::fork(); single != 0) {
            ::waitpid(single, nullptr, 0);
            std::_Exit(0);
        }
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
            say_line("no namespaces");
            std::_Exit(0);
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", uid);
        std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", gid);
        // The first child is process 1 of the new pid namespace: it connects, and its child names it.
        if (const pid_t maker = ::fork(); maker != 0) {
            say_line(fmt::format("becomes {}", maker));
            ::waitpid(maker, nullptr, 0);
            std::_Exit(0);
        }
        const int fd = connect_control();
        if (::fork() == 0)
            keep(fd, true, ::getppid());
        ::setenv(kRoleVar, "sit", 1);
        ::execl(kBundleApp, kBundleApp, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    const int fd = connect_control();
    if (how == "prewrite" && !send_line(fd, kUnregister.dump()))
        std::_Exit(3);
    if (::fork() == 0)
        keep(fd, how == "handoff", std::nullopt);
    become_the_app(::getpid());
}

// One raw line on the control socket once the daemon's greeting came, and the answer line (empty when none
// came); with `sign`, the line is the object `line` with the greeting's nonce added. `between` runs once the
// greeting came, before the line goes out.
std::string raw_request(const std::string& line, bool sign = false,
                        const std::function<void()>& between = {}) {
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
        if (between)
            between();
        if (write_line(fd, sent, deadline))
            answer = read_line(fd, deadline).value_or("");
    }
    ::close(fd);
    return answer;
}

// This test program doubles as the bundle's programs: TOLM_LAUNCHD_ROLE says which.
//   app:<verb>:<kind>:<plist>  asks the service manager as AppService does, prints the answer, exits 0
//   daemon:<exit status>      serves one connection on its socket (answering "pid=<pid> env=<TOLM_JOB>
//   nice=<its nice value>"),
//   exits; with ":leave" after the status it first starts a child that runs on (" child=<pid>")
//   sit                       the app doing nothing: says "sitting", then waits for the test's release
//   trick:<how>               a stranger's trick (see play_trick), from a copy outside the bundle
//   opened:<how>              the app registering its daemon, open to the other processes of its user
//   between the greeting and the request ("dumpable", "traced" by a child of its own, "thread_traced": a
//   worker thread of it alone traced by one; "none": not), prints the answer line
// As the application does, each keeps its memory to itself first thing.
const bool role_done = [] {
    const char* role = std::getenv(kRoleVar);
    if (role == nullptr)
        return false;
    base::keep_memory_private();
    const std::string r = role;
    if (r.rfind("opened:", 0) == 0) {
        const std::string how = r.substr(7);
        json request = kUnregister;
        request["verb"] = "register";
        say_line(raw_request(request.dump(), true, [&how] {
            if (how == "dumpable")
                testing::open_to_own_user();
            else if (how == "traced" && testing::trace_by_own_child() == 0)
                std::_Exit(4);
            else if (how == "thread_traced" && testing::trace_by_own_child(testing::start_idle_thread()) == 0)
                std::_Exit(4);
        }));
        std::_Exit(0);
    }
    if (r == "sit") {
        say_line("sitting");
        for (int i = 0; i < 1200 && !fs::exists(kSitRelease); ++i)
            std::this_thread::sleep_for(100ms);
        std::_Exit(0);
    }
    if (r.rfind("trick:", 0) == 0)
        play_trick(r.substr(6));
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
        std::string line = "pid=" + std::to_string(::getpid()) + " env=" + (env ? env : "") +
                           " nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0));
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
    // The bundled app asks the service manager, run by root or by the user `as`.
    std::string ask(const std::string& verb, const std::string& plist = "com.tolm.helper.plist",
                    std::optional<uid_t> as = std::nullopt) const {
        base::ProcessOptions o;
        o.set_env = {{"TOLM_LAUNCHD_ROLE", "app:" + verb + ":daemon:" + plist}};
        o.timeout = 20s;
        const std::string app = (kBundle / "Contents/MacOS/app").string();
        const std::string id = as ? std::to_string(*as) : "";
        auto ran = as ? base::run("/usr/bin/setpriv",
                                  {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", app}, o)
                      : base::run(app, {}, o);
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

// The service manager on a thread of this test. Without `serving` it has made its sockets but takes nothing
// from them until resume(), as one that has just started. With `hold_session_end`, it holds there before
// each signal that ends a job's session (LaunchdConfig).
class RunningLaunchd {
  public:
    explicit RunningLaunchd(const std::string& keys, bool serving = true,
                            const fs::path& hold_session_end = {})
        : launchd_(config(keys, hold_session_end)), started_(launchd_.start()) {
        EXPECT_TRUE(started_) << (started_ ? "" : started_.error());
        if (serving)
            resume();
    }
    ~RunningLaunchd() { hold(); }
    RunningLaunchd(const RunningLaunchd&) = delete;
    RunningLaunchd& operator=(const RunningLaunchd&) = delete;

    // Its loop stopped, its sockets, jobs and connections kept, as a manager busy with something else: what
    // comes to its sockets waits there.
    void hold() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        stop_ = false;
    }
    void resume() {
        if (started_ && !thread_.joinable())
            thread_ = std::jthread([this] { launchd_.run(stop_); });
    }

  private:
    static LaunchdConfig config(const std::string& keys, const fs::path& hold_session_end) {
        LaunchdConfig c;
        c.trust.trusted_keys = keys;
        c.throttle = 2s;
        c.hold_session_end = hold_session_end;
        return c;
    }
    Launchd launchd_;
    base::Result<void, std::string> started_;
    std::atomic<bool> stop_{false};
    std::jthread thread_;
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

    // A connection starts it, with the plist's environment and the socket as LISTEN_FDS, at the priority
    // this process runs at (not the one the manager's loop is raised to).
    const std::string first = connect_service();
    EXPECT_NE(first.find("env=from-plist"), std::string::npos) << first;
    EXPECT_NE(first.find(fmt::format(" nice={}", ::getpriority(PRIO_PROCESS, 0))), std::string::npos)
        << first;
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

// The daemon ends, leaving a process in its session; that process ends too, and a process of another user,
// outside the session, takes its number (forced in a pid namespace of the test's own) after the service
// manager found it in the session and before it signals it: the manager's end of the session leaves that
// process alone.
TEST(Launchd, AProcessThatTookTheNumberOfAnEndedJobsLeftoverIsLeftAlone) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network(testing::PrivateNetworkOptions{.own_processes = true});
    private_root_folders();
    testing::Ed25519Key key;
    TestBundle bundle(key, 0, true, ":leave");
    testing::TempDir holds;
    const fs::path held = holds.path() / "held";
    RunningLaunchd launchd(key.public_hex(), true, held);
    // Whatever happens below, the manager is let go before it is ended.
    struct Release {
        const fs::path& held;
        ~Release() { fs::remove(held); }
    } release{held};
    ASSERT_EQ(bundle.ask("register"), "ok\n");
    ASSERT_EQ(launchctl({"approve", "system/com.tolm.helper"}).exit, 0);

    const std::string line = connect_service();
    const auto at = line.find("child=");
    ASSERT_NE(at, std::string::npos) << line;
    const pid_t left = static_cast<pid_t>(std::atol(line.c_str() + at + 6));
    ASSERT_TRUE(testing::eventually(
        [&] { return base::read_file(held).value_or("") == std::to_string(left); }, 30s, 20ms))
        << "the manager did not come to the daemon's child";
    // The child, an orphan now, is this process's (the namespace's first) to reap.
    ASSERT_EQ(::kill(left, SIGKILL), 0);
    ASSERT_EQ(::waitpid(left, nullptr, 0), left);
    const pid_t taker = testing::idle_process_numbered(left, kStranger);
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{taker};
    ASSERT_EQ(taker, left) << "the number was not taken";
    fs::remove(held);
    // Answered once the manager's one thread is past the session's end.
    EXPECT_EQ(launchctl({"print", "system/com.tolm.helper"}).exit, 0);
    EXPECT_FALSE(testing::process_ended(taker)) << "the process that took the number was signalled";
}

// Root's folders of the test's own, and a bundle whose daemon (it serves one connection and exits 0) the
// running service manager has registered and root has approved.
struct ApprovedDaemon {
    ApprovedDaemon() : bundle((private_root_folders(), key), 0), launchd(std::in_place, key.public_hex()) {
        ready =
            bundle.ask("register") == "ok\n" && launchctl({"approve", "system/com.tolm.helper"}).exit == 0;
    }
    // The service manager ended and started anew from its state, not serving yet.
    void start_anew_held() {
        launchd.reset();
        launchd.emplace(key.public_hex(), false);
    }
    testing::Ed25519Key key;
    TestBundle bundle;
    std::optional<RunningLaunchd> launchd;
    bool ready = false;
};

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

// Plays a stranger's trick (`how`, see play_trick) as a user of no privilege, from a copy of this program
// outside the bundle, while the service manager takes nothing from its socket; `serve` lets it serve again
// once the process that connected runs the bundle's app, so that this is what the manager judges. What the
// connection's keeper got ("answered", "no reply"), "no namespaces", or what went wrong.
std::string trick_outcome(const std::string& how, const std::function<void()>& serve) {
    struct Serve {
        const std::function<void()>& serve;
        ~Serve() { serve(); }
    } served_in_any_case{serve};
    fs::remove(kSitRelease);
    testing::TempDir elsewhere;
    fs::permissions(elsewhere.path(), fs::perms::all);
    const fs::path stranger = elsewhere.path() / "app";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), stranger);
    const fs::path report = elsewhere.path() / "report";
    base::ProcessOptions o;
    o.set_env = {{kRoleVar, "trick:" + how}};
    o.stdout_mode = base::Output::file;
    o.stdout_path = report.string();
    o.kill_group_on_drop = true;
    const std::string id = std::to_string(kStranger);
    auto spawned = base::Child::spawn(
        "/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", stranger.string()}, o);
    if (!spawned)
        return "the trick did not start";
    base::Child trick = std::move(*spawned);
    struct Release {
        base::Child& trick;
        ~Release() {
            std::ofstream(kSitRelease) << "";
            (void)trick.wait(30s);
        }
    } release{trick};
    const auto said = [&report](const std::string& start) -> std::optional<std::string> {
        std::ifstream in(report);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(start, 0) == 0)
                return line.substr(start.size());
        return std::nullopt;
    };
    const auto wait_for = [&said](const std::string& start) {
        std::optional<std::string> line;
        testing::eventually([&] { return (line = said(start)) || said("no namespaces"); }, 30s, 20ms);
        return line;
    };
    const auto becomes = wait_for("becomes ");
    if (said("no namespaces"))
        return "no namespaces";
    if (!becomes)
        return "the trick said nothing";
    const fs::path exe = fmt::format("/proc/{}/exe", *becomes);
    std::error_code ec;
    if (!wait_for("sitting") || fs::read_symlink(exe, ec) != fs::path(kBundleApp))
        return "it never became the app";
    serve();
    const auto kept = wait_for("kept ");
    return kept ? *kept : "the keeper said nothing";
}

// A stranger connects and then turns into the bundle's app, which the manager then judges (a manager just
// started, or one busy meanwhile): neither what it wrote before nor what the child it left the connection
// with sends after the greeting is served, not even when that child names the app as the sender from
// namespaces of the stranger's own. The job stays, and the app's own calls are answered throughout, also
// when the stranger runs it.
TEST(Launchd, OnlyWhatTheJudgedProgramItselfSentAfterItsGreetingIsServed) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    ApprovedDaemon approved;
    ASSERT_TRUE(approved.ready);
    const std::string enabled = std::to_string(static_cast<int>(ServiceStatus::Enabled)) + "\n";
    struct Case {
        std::string what;
        std::string how;
        bool cold;
    } cases[] = {
        {"written before, to a manager just started", "prewrite", true},
        {"written before, to a busy manager", "prewrite", false},
        {"the keeper's, to a manager just started", "handoff", true},
        {"the keeper's, to a busy manager", "handoff", false},
        {"the keeper's in the app's name, to a busy manager", "forge", false},
    };
    for (const auto& c : cases) {
        if (c.cold)
            approved.start_anew_held();
        else
            approved.launchd->hold();
        const std::string outcome = trick_outcome(c.how, [&approved] { approved.launchd->resume(); });
        if (outcome != "no namespaces")
            EXPECT_EQ(outcome, "no reply") << c.what;
        EXPECT_EQ(approved.bundle.ask("status", "com.tolm.helper.plist", kStranger), enabled)
            << c.what << ": the job went, or the app the stranger runs is not answered";
        EXPECT_EQ(launchctl({"print", "system/com.tolm.helper"}).exit, 0) << c.what;
    }
    EXPECT_NE(connect_service().find("pid="), std::string::npos) << "the daemon's socket went";
}

// The bundle's app, run by a user of no privilege, is judged again when its request comes: opened to the
// other processes of its user after its greeting, or with a thread of it traced, it speaks for its bundle no
// more, and its daemon stays as it was.
TEST(Launchd, AnAppOpenToItsUserWhenItsRequestComesSpeaksForNoBundle) {
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    ApprovedDaemon approved;
    ASSERT_TRUE(approved.ready);
    const std::string id = std::to_string(kStranger);
    const struct {
        std::string how;
        std::string answer;  // a part of it
    } cases[] = {
        {"none", R"("status":"enabled")"},
        {"dumpable", "Codesigning failure: pid "},
        {"traced", "Codesigning failure: pid "},
        {"thread_traced", "Codesigning failure: pid "},
    };
    for (const auto& c : cases) {
        base::ProcessOptions o;
        o.set_env = {{kRoleVar, "opened:" + c.how}};
        o.timeout = 30s;
        auto ran = base::run("/usr/bin/setpriv",
                             {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", kBundleApp}, o);
        ASSERT_TRUE(ran) << c.how;
        EXPECT_NE(ran->stdout_bytes.find(c.answer), std::string::npos) << c.how << ": " << ran->stdout_bytes;
        if (c.how == "dumpable")
            EXPECT_NE(ran->stdout_bytes.find("对它的用户敞开"), std::string::npos) << ran->stdout_bytes;
        if (c.how == "traced")
            EXPECT_NE(ran->stdout_bytes.find("跟踪"), std::string::npos) << ran->stdout_bytes;
        if (c.how == "thread_traced")
            EXPECT_NE(ran->stdout_bytes.find("的线程"), std::string::npos) << ran->stdout_bytes;
        EXPECT_EQ(approved.bundle.ask("status", "com.tolm.helper.plist", kStranger),
                  std::to_string(static_cast<int>(ServiceStatus::Enabled)) + "\n")
            << c.how;
    }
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
