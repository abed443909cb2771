// The TUN client against the real chain (tun_chain_test_support.hpp), inside a private network of the test's
// own: this test's copy in the bundle acts as the application; the service manager runs here; the
// application, as the test user, registers the helper, root approves it, and the first request starts it
// through its socket.
#include "src/tun_service/tun_client.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "base/process_hold.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/launchctl.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/launchd/service_management.hpp"
#include "platform/shell/recording_shell.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lifecycle/background.hpp"
#include "src/proxy/guard_launch.hpp"
#include "src/runtime/signature.hpp"
#include "src/services/services_test_support.hpp"
#include "src/tun_identity/tun_identity.hpp"
#include "src/tun_service/tun_chain_test_support.hpp"
#include "testing/desktop.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/own_user_access.hpp"
#include "testing/pid_reuse.hpp"
#include "testing/private_network.hpp"
#include "testing/proc_status.hpp"
#include "testing/remote_network.hpp"
#include "testing/remote_syscalls.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/socket_flood.hpp"
#include "testing/temp_home.hpp"
#include "testing/thread_churn.hpp"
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
using namespace chain;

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

// A connection to the helper's socket made by this process itself, outside the client; invalid when none.
base::UniqueFd connect_to_helper() {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = tun::xpc::service_socket("com.tolm.helper").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return fd;
}

// The nonce of the helper's greeting on `fd`, read by `deadline`; nothing when no greeting came.
std::optional<tun::xpc::Bytes> greeting_on(int fd, std::chrono::steady_clock::time_point deadline) {
    const tun::xpc::ReadResult greeting = tun::xpc::read_message(fd, deadline);
    return greeting.status == tun::xpc::ReadStatus::Message ? tun::xpc::greeting_nonce(greeting.message)
                                                            : std::nullopt;
}

// A status request on `fd`, sent in one piece; with `named_sender` its credentials name that process of the
// sender's pid namespace as the sender. "answered" (a reply came), "no reply" (also when the helper ended the
// connection before the request went out), or why it was not sent.
std::string status_outcome(int fd, std::optional<pid_t> named_sender = std::nullopt,
                           const std::optional<tun::xpc::Bytes>& nonce = std::nullopt) {
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", "status");
    if (nonce)
        tun::xpc::dict_set_data(request, tun::xpc::kNonceKey, *nonce);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto bytes = tun::xpc::frame(request).value();
    if (!testing::send_naming_sender(fd, bytes.data(), bytes.size(), named_sender))
        return errno == EPIPE || errno == ECONNRESET ? "no reply"
                                                     : std::string("not sent: ") + std::strerror(errno);
    // A greeting the helper sent the connection is no reply.
    for (auto r = tun::xpc::read_message(fd, deadline); r.status == tun::xpc::ReadStatus::Message;
         r = tun::xpc::read_message(fd, deadline))
        if (tun::xpc::get_bool(r.message, "ok"))
            return "answered";
    return "no reply";
}

// How the helper says the system's DNS reaches the tunnel: "dns_via" of its status reply, which the
// application's client never reads, so the request goes out on a socket of this test's own.
json dns_via_now() {
    const base::UniqueFd fd = connect_to_helper();
    if (!fd)
        return "no connection";
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", "status");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The helper's greeting first: the request carries its nonce, as the client's do.
    const auto nonce = greeting_on(fd.get(), deadline);
    if (!nonce)
        return "no greeting";
    tun::xpc::dict_set_data(request, tun::xpc::kNonceKey, *nonce);
    if (!tun::xpc::write_message(fd.get(), request, deadline))
        return "not sent";
    const tun::xpc::ReadResult reply = tun::xpc::read_message(fd.get(), deadline);
    if (reply.status != tun::xpc::ReadStatus::Message)
        return "no reply";
    const auto via = tun::xpc::get_string(reply.message, "dns_via");
    return via ? json(*via) : json(nullptr);
}

// How long the application's test steps wait for the helper's answer: a call may start the helper on
// demand, whose start reads the bundle's program whole to check its signature (some 350 MB in the sanitizer
// build, seconds on a busy machine). Only a helper that never answers misses it.
constexpr auto kCallWait = 30s;

// Where the test tells the keeper of a handed-off connection to speak.
constexpr const char* kHandoffGo = "/run/tolm-test-handoff";

// The keeper's part of a trick: once the test says so, a status request on the connection it was left,
// naming `named_sender` as its sender when given, and carrying the nonce of the helper's greeting, which it
// reads off the connection; prints {`name`: "answered" or why not} and ends.
[[noreturn]] void keep_and_ask(int fd, const char* name, std::optional<pid_t> named_sender) {
    while (!fs::exists(kHandoffGo))
        std::this_thread::sleep_for(50ms);
    const auto nonce = greeting_on(fd, std::chrono::steady_clock::now() + 10s);
    std::printf("%s\n", json{{name, status_outcome(fd, named_sender, nonce)}}.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// The maker's part of a trick: it becomes the application (its program, holding until the test's release).
[[noreturn]] void become_the_application() {
    const std::string app = bundled_app();
    ::setenv(kRoleVar, "hold", 1);
    ::execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
}

// Says which process is to become the application, as the helper numbers it.
void say_who_becomes_it(pid_t pid) {
    std::printf("%s\n", json{{"becomes", pid}}.dump().c_str());
    std::fflush(stdout);
}

// A stranger's trick: it connects to the helper, leaves the connection with a child of its own, and becomes
// the application before the helper looks at who connected. The child asks for the status once the test
// says so and prints {"handoff": "answered" or why not}.
void hand_off_and_become_the_application() {
    const base::UniqueFd fd = connect_to_helper();
    if (!fd)
        std::_Exit(2);
    if (::fork() == 0)
        keep_and_ask(fd.get(), "handoff", std::nullopt);
    say_who_becomes_it(::getpid());
    become_the_application();
}

// The same trick in a user and a pid namespace of the stranger's own, which any user may make: there the
// keeper, as that pid namespace's administrator, may name the connection's maker as the sender of its
// request, and the kernel hands the helper that process's real number. Prints {"forged": "answered" or why
// not}, or {"forged": "no namespaces"} where the system lets no user make them.
void forge_the_sender() {
    // A stranger's program is open to its user like any other (this one closed itself as it started, as the
    // application does): the namespaces' maps below are written by the process itself.
    testing::open_to_own_user();
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const auto write_text = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
    // Only a process of one thread may make a user namespace: this one has several by now.
    if (const pid_t single = ::fork(); single != 0) {
        ::waitpid(single, nullptr, 0);
        std::_Exit(0);
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        std::printf("%s\n", json{{"forged", "no namespaces"}}.dump().c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
    write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
    // The first child is process 1 of the new pid namespace; it connects, and its child names it.
    const pid_t maker = ::fork();
    if (maker > 0) {
        say_who_becomes_it(maker);
        ::waitpid(maker, nullptr, 0);
        std::_Exit(0);
    }
    const base::UniqueFd fd = connect_to_helper();
    if (!fd)
        std::_Exit(2);
    if (::fork() == 0)
        keep_and_ask(fd.get(), "forged", ::getppid());
    become_the_application();
}

// A stranger's trick on a connection of its own: it writes its request (`method`, as the application would
// word it) the moment it is connected, leaves the connection with a child, and becomes the application, so
// that the process the helper judges is the application while the request waiting on the connection is the
// stranger's. The child reads what the helper sends and prints {"prewritten": "answered"} when a reply to
// that request comes, else {"prewritten": "no reply"}. The application it became sits (see sit).
void prewrite_and_become_the_application(const std::string& method) {
    const base::UniqueFd fd = connect_to_helper();
    if (!fd)
        std::_Exit(2);
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", method);
    if (!tun::xpc::write_message(fd.get(), request, std::chrono::steady_clock::now() + 5s))
        std::_Exit(3);
    if (::fork() == 0) {
        std::string outcome = "no reply";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (auto r = tun::xpc::read_message(fd.get(), deadline);
             r.status == tun::xpc::ReadStatus::Message && outcome != "answered";
             r = tun::xpc::read_message(fd.get(), deadline))
            if (tun::xpc::get_bool(r.message, "ok"))
                outcome = "answered";
        std::printf("%s\n", json{{"prewritten", outcome}}.dump().c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    say_who_becomes_it(::getpid());
    const std::string app = bundled_app();
    ::setenv(kRoleVar, "sit", 1);
    ::execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
}

// Where the test releases the applications that sit or hold places (see sit and hold_slots).
constexpr const char* kSitRelease = "/run/tolm-test-sit-release";

// The application doing nothing (none of its parts made) until the test's release: prints {"sitting": its
// pid} first.
[[noreturn]] void sit() {
    std::printf("%s\n", json{{"sitting", ::getpid()}}.dump().c_str());
    std::fflush(stdout);
    while (!fs::exists(kSitRelease))
        std::this_thread::sleep_for(100ms);
    std::_Exit(0);
}

// The application keeping eight connections to the helper open without a request, as a user who wants to
// keep the helper's places would, until the test's release: one the helper ended (refused, or ended to make
// room) is made anew within a second, and each is replaced after ten seconds, before the helper would end it
// as idle. Prints {"slots": true} once it has tried each once.
[[noreturn]] void hold_slots() {
    struct Place {
        base::UniqueFd fd;
        std::chrono::steady_clock::time_point made;
    };
    const auto ended = [](const base::UniqueFd& fd) {
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    std::vector<Place> places(8);
    for (auto& p : places)
        p = {connect_to_helper(), std::chrono::steady_clock::now()};
    std::printf("%s\n", json{{"slots", true}}.dump().c_str());
    std::fflush(stdout);
    for (std::size_t next = 0; !fs::exists(kSitRelease); next = (next + 1) % places.size()) {
        std::this_thread::sleep_for(125ms);
        Place& p = places[next];
        if (!p.fd || ended(p.fd) || std::chrono::steady_clock::now() - p.made > 10s)
            p = {connect_to_helper(), std::chrono::steady_clock::now()};
    }
    std::_Exit(0);
}

// A connection of the application's to the helper with status requests sent at once after the greeting,
// more replies than the helper's side of a connection holds unread, which it never reads; invalid when no
// greeting came.
base::UniqueFd unread_requests() {
    constexpr int kPipelined = 400;
    base::UniqueFd fd = connect_to_helper();
    const auto nonce = greeting_on(fd.get(), std::chrono::steady_clock::now() + 10s);
    if (!nonce)
        return {};
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", "status");
    tun::xpc::dict_set_data(request, tun::xpc::kNonceKey, *nonce);
    const auto frame = tun::xpc::frame(request).value();
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < kPipelined; ++i)
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return fd;
}

// Whether the helper has ended the connection `fd`: its side is closed, whatever of its replies was never
// read.
bool ended_by_helper(const base::UniqueFd& fd) {
    pollfd p{fd.get(), 0, 0};
    return !fd || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0);
}

// The application's connections to the helper whose replies it never reads (unread_requests), as a user who
// wants to keep the helper's places busy would: eight of them, until the test's release; one the helper
// ended is made anew within a second. Prints {"unread": true} once it has made each once.
[[noreturn]] void hold_unread_requests() {
    std::vector<base::UniqueFd> places(8);
    for (auto& p : places)
        p = unread_requests();
    std::printf("%s\n", json{{"unread", true}}.dump().c_str());
    std::fflush(stdout);
    for (std::size_t next = 0; !fs::exists(kSitRelease); next = (next + 1) % places.size()) {
        std::this_thread::sleep_for(125ms);
        if (ended_by_helper(places[next]))
            places[next] = unread_requests();
    }
    std::_Exit(0);
}

// One connection whose replies the application never reads (unread_requests): prints {"ended": whether the
// helper ended it within a minute}.
[[noreturn]] void one_unread_connection() {
    const base::UniqueFd fd = unread_requests();
    const bool ended = fd && testing::eventually([&] { return ended_by_helper(fd); }, 60s, 50ms);
    std::printf("%s\n", json{{"greeted", static_cast<bool>(fd)}, {"ended", ended}}.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// A presence lease of the application's on a connection of its own, made as the user `as_user` when given
// (run as root: the connect is made with that effective user, so that the helper counts it for that user, as
// a process of that user's would); invalid when the helper granted none.
base::UniqueFd take_lease(std::optional<uid_t> as_user) {
    if (as_user)
        (void)::setresuid(static_cast<uid_t>(-1), *as_user, static_cast<uid_t>(-1));
    base::UniqueFd fd = connect_to_helper();
    if (as_user)
        (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto nonce = greeting_on(fd.get(), deadline);
    if (!nonce)
        return {};
    tun::xpc::Dictionary request;
    tun::xpc::dict_set_string(request, "method", "lease");
    tun::xpc::dict_set_data(request, tun::xpc::kNonceKey, *nonce);
    if (!tun::xpc::write_message(fd.get(), request, deadline))
        return {};
    const auto reply = tun::xpc::read_message(fd.get(), deadline);
    if (reply.status != tun::xpc::ReadStatus::Message ||
        !tun::xpc::get_bool(reply.message, "ok").value_or(false))
        return {};
    return fd;
}

// The application holding `count` presence leases, each on a connection of its own, until the test's release
// (kSitRelease). With `first_uid` (run as root) they are made as the users `first_uid`, `first_uid` + 1, ...
// (see take_lease). Prints {"leases": how many the helper granted}, and at the release {"ended": how many of
// them the helper ended}.
[[noreturn]] void hold_leases(int count, std::optional<uid_t> first_uid) {
    std::vector<base::UniqueFd> leases;
    for (int i = 0; i < count; ++i)
        if (auto lease = take_lease(first_uid ? std::optional<uid_t>(*first_uid + static_cast<uid_t>(i))
                                              : std::nullopt))
            leases.push_back(std::move(lease));
    std::printf("%s\n", json{{"leases", leases.size()}}.dump().c_str());
    std::fflush(stdout);
    while (!fs::exists(kSitRelease))
        std::this_thread::sleep_for(100ms);
    std::printf("%s\n",
                json{{"ended", std::count_if(leases.begin(), leases.end(), ended_by_helper)}}.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// The application keeping its presence lease until the test's release (kRelease), as a running application
// does whatever else happens meanwhile: prints {"leases": 1} once the helper granted it (0 when it did not),
// and {"ended": 1} the moment the helper ends it.
[[noreturn]] void keep_lease() {
    const base::UniqueFd lease = take_lease(std::nullopt);
    std::printf("%s\n", json{{"leases", lease ? 1 : 0}}.dump().c_str());
    std::fflush(stdout);
    for (bool said = !lease; !fs::exists(kRelease); std::this_thread::sleep_for(100ms))
        if (!said && ended_by_helper(lease)) {
            std::printf("%s\n", json{{"ended", 1}}.dump().c_str());
            std::fflush(stdout);
            said = true;
        }
    std::_Exit(0);
}

// The application's status request on a bare connection, with the application opened to the other processes
// of its user between the helper's greeting and the request ("dumpable" again, "traced" by a child of its
// own, or "thread_traced": a worker thread of it alone traced by one; the tracer's pid goes to `tracer`;
// "none": neither): "answered", "no reply", or what went wrong.
std::string opened_outcome(const std::string& how, pid_t& tracer) {
    const base::UniqueFd fd = connect_to_helper();
    if (!fd)
        return "no connection";
    const auto nonce = greeting_on(fd.get(), std::chrono::steady_clock::now() + 10s);
    if (!nonce)
        return "no greeting";
    if (how == "dumpable")
        testing::open_to_own_user();
    if (how == "traced" && (tracer = testing::trace_by_own_child()) == 0)
        return "not traced";
    if (how == "thread_traced" && (tracer = testing::trace_by_own_child(testing::start_idle_thread())) == 0)
        return "not traced";
    return status_outcome(fd.get(), std::nullopt, nonce);
}

// The bundle's main program when the chain bundles the application's real program.
std::string bundled_program() {
    return (fs::path(kBundle) / "Contents/MacOS" / fs::path(TOLM_PROGRAM).filename()).string();
}

// The trick of a tracer from before the program's exec: the program, traced from its start, stopped at each
// of its system calls until its own call that closes it to its user (prctl(PR_SET_DUMPABLE, 0)), which is
// turned into one that opens it, and then let go, untraced. False when that call never came.
bool open_its_closing_call(pid_t program) {
    int status = 0;
    // Stopped after its exec.
    if (::waitpid(program, &status, 0) != program || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, program, nullptr, PTRACE_O_TRACESYSGOOD) != 0)
        return false;
    long deliver = 0;
    while (::ptrace(PTRACE_SYSCALL, program, nullptr, reinterpret_cast<void*>(deliver)) == 0 &&
           ::waitpid(program, &status, 0) == program && WIFSTOPPED(status)) {
        deliver = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        user_regs_struct regs{};
        if (deliver != 0 || ::ptrace(PTRACE_GETREGS, program, nullptr, &regs) != 0)
            continue;
        // At a call's entry its result reads -ENOSYS.
        if (regs.orig_rax == SYS_prctl && regs.rdi == PR_SET_DUMPABLE && regs.rsi == 0 &&
            static_cast<long>(regs.rax) == -ENOSYS) {
            regs.rsi = 1;
            return ::ptrace(PTRACE_SETREGS, program, nullptr, &regs) == 0 &&
                   ::ptrace(PTRACE_DETACH, program, nullptr, nullptr) == 0;
        }
    }
    return false;
}

json speak_through(testing::RemoteSyscalls& program, bool let_go);

// The program's threads as their tracer follows them: each stop it reports is passed on (a signal delivered,
// anything else let go on), new threads are noted, ended ones forgotten, until `enough` says so or the
// program ends.
class Following {
  public:
    explicit Following(pid_t program) : program_(program) { threads_.insert(program); }
    // False when the program ended first.
    bool until(const std::function<bool()>& enough) {
        while (!enough()) {
            int status = 0;
            const pid_t t = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (t < 0)
                return false;
            if (t == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (!WIFSTOPPED(status)) {
                threads_.erase(t);
                if (t == program_)
                    return false;
                continue;
            }
            threads_.insert(t);
            const bool signalled = (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP;
            (void)::ptrace(PTRACE_CONT, t, nullptr,
                           reinterpret_cast<void*>(signalled ? WSTOPSIG(status) : 0L));
        }
        return true;
    }
    // Every thread held still; each one's signal on its way in, if one came meanwhile (given back when it
    // is let go).
    std::map<pid_t, int> hold_all() {
        std::map<pid_t, int> held;
        std::set<pid_t> asked;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const pid_t t : threads_)
                if (!held.contains(t) && asked.insert(t).second)
                    (void)::ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
            if (held.size() == threads_.size())
                break;
            int status = 0;
            const pid_t t = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (t <= 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (!WIFSTOPPED(status)) {
                threads_.erase(t);
                held.erase(t);
                continue;
            }
            threads_.insert(t);
            if ((status >> 16) == PTRACE_EVENT_STOP) {
                held.emplace(t, 0);
            } else {
                // A signal, or a new thread's start, before the stop asked for: passed on, and the stop asked
                // for again.
                const bool signalled = (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP;
                (void)::ptrace(PTRACE_CONT, t, nullptr,
                               reinterpret_cast<void*>(signalled ? WSTOPSIG(status) : 0L));
                asked.erase(t);
            }
        }
        return held;
    }

  private:
    pid_t program_;
    std::set<pid_t> threads_;
};

// The trick of a tracer from before the program's exec that keeps one thread: it traces the program from
// before its exec (seized, so that it may stop any thread at any moment) and every thread it starts, lets it
// run until the test says so (kHandoffGo), then holds every thread still, lets go of all but one worker
// stopped in a system call, and through that one alone makes the program speak (speak_through, the thread
// held throughout). The first thread runs untraced and the program is closed to its user meanwhile. Prints
// speak_through's report, or {"held": why not}.
void keep_one_thread(pid_t program) {
    Following threads(program);
    json report;
    if (!threads.until([] { return fs::exists(kHandoffGo); })) {
        report["held"] = "the program ended";
    } else {
        const auto held = threads.hold_all();
        pid_t worker = 0;
        for (const auto& [t, signal] : held) {
            user_regs_struct regs{};
            if (worker == 0 && t != program && signal == 0 &&
                ::ptrace(PTRACE_GETREGS, t, nullptr, &regs) == 0 &&
                static_cast<long long>(regs.orig_rax) >= 0)
                worker = t;
        }
        for (const auto& [t, signal] : held)
            if (t != worker)
                (void)::ptrace(PTRACE_DETACH, t, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        if (worker == 0) {
            report["held"] = "no worker in a system call";
        } else {
            testing::RemoteSyscalls thread(program, worker);
            report["held"] = thread.attached() && thread.scratch() != 0 ? std::string("ok") : thread.error();
            if (report["held"] == "ok")
                report.update(speak_through(thread, false));
            report["first_thread_traced"] = testing::proc_status_field("TracerPid", program) != 0;
        }
    }
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
}

// The user starting the application's real program on the test's desktop (DISPLAY, and the platform
// tools' state in TOLM_TEST_PLATFORM_STATE), handing it one end of a socket pair besides its standard
// streams: normally, with TOLM_DEBUGGABLE=1 ("debuggable"), under the trick of a tracer from before its exec
// ("traced_from_exec", see open_its_closing_call), or under that of one that keeps one thread
// ("thread_held", see keep_one_thread). Prints {"program": its pid, "turned": whether the trick of
// traced_from_exec played, "handed": the socket's inode}, and ends the program at the test's release.
[[noreturn]] void start_the_program(const std::string& how) {
    const auto value_of = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    std::vector<std::string> env = {"DISPLAY=" + value_of("DISPLAY"), "HOME=" + value_of("HOME"),
                                    "PATH=/usr/bin:/bin",
                                    "TOLM_PLATFORM_STATE_DIR=" + value_of("TOLM_TEST_PLATFORM_STATE")};
    if (how == "debuggable")
        env.emplace_back("TOLM_DEBUGGABLE=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = bundled_program();
    char* argv[] = {path.data(), nullptr};
    const bool traced = how == "traced_from_exec";
    const bool held = how == "thread_held";
    int pair[2] = {-1, -1};
    (void)::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    struct stat handed {};
    (void)::fstat(pair[1], &handed);
    // Its child may be seized only while it is open to its user, as this program is not.
    if (held)
        testing::open_to_own_user();
    const pid_t program = ::fork();
    if (program == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        if (traced)
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        if (held)
            ::raise(SIGSTOP);
        ::execve(path.c_str(), argv, envp.data());
        std::_Exit(127);
    }
    ::close(pair[1]);
    if (held) {
        int status = 0;
        (void)::waitpid(program, &status, WUNTRACED);
        (void)::ptrace(PTRACE_SEIZE, program, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        ::kill(program, SIGCONT);
    }
    const bool turned = traced && open_its_closing_call(program);
    std::printf("%s\n",
                json{{"program", program}, {"turned", turned}, {"handed", handed.st_ino}}.dump().c_str());
    std::fflush(stdout);
    if (held)
        keep_one_thread(program);
    while (!fs::exists(kRelease))
        std::this_thread::sleep_for(100ms);
    ::kill(program, SIGKILL);
    // Its threads this process still traces are reaped too.
    while (::waitpid(-1, nullptr, __WALL) > 0) {
    }
    std::_Exit(0);
}

// What came on the program's connection `fd` within `wait_ms`, read in the program (the scratch page's
// second half holds it): nothing when the other end closed it or sent nothing.
std::vector<std::uint8_t> receive_in(testing::RemoteSyscalls& program, long fd, long wait_ms) {
    const std::uintptr_t poll_at = program.scratch() + 128, into = program.scratch() + 2048;
    const pollfd p{static_cast<int>(fd), POLLIN, 0};
    program.write(poll_at, &p, sizeof p);
    (void)program.call(SYS_poll, static_cast<long>(poll_at), 1, wait_ms);
    const long n = program.call(SYS_recvfrom, fd, static_cast<long>(into), 2048, MSG_DONTWAIT, 0, 0);
    return n > 0 ? program.read(into, static_cast<std::size_t>(n)) : std::vector<std::uint8_t>{};
}

// `bytes` sent on the program's connection `fd`, by the program.
bool send_in(testing::RemoteSyscalls& program, long fd, const std::vector<std::uint8_t>& bytes) {
    const std::uintptr_t from = program.scratch() + 2048;
    return bytes.size() <= 2048 && program.write(from, bytes.data(), bytes.size()) &&
           program.call(SYS_sendto, fd, static_cast<long>(from), static_cast<long>(bytes.size()),
                        MSG_NOSIGNAL, 0, 0) == static_cast<long>(bytes.size());
}

// A connection the program makes to the Unix socket `path`: its descriptor in the program, or -errno.
long connect_in(testing::RemoteSyscalls& program, const std::string& path) {
    const long fd = program.call(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fd;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    program.write(program.scratch(), &addr, sizeof addr);
    const long connected =
        program.call(SYS_connect, fd, static_cast<long>(program.scratch()), sizeof addr, 0, 0, 0);
    return connected < 0 ? connected : fd;
}

// The program made to connect to the helper and to the service manager through `program`, a hold on one of
// its threads (with `let_go`, the hold let go while each judges it, so that nothing traces it when they look;
// else the thread stays held throughout): it reads what each greeted it with and, in the program's name, asks
// the helper for its status and the service manager to unregister the helper. {"helper": "answered", "no
// greeting" or "no reply", "manager": its answer line, or "no greeting"}.
json speak_through(testing::RemoteSyscalls& program, bool let_go) {
    json report;
    const auto judged = [&program, let_go](std::chrono::milliseconds judging) {
        if (!let_go)
            return;
        program.detach();
        std::this_thread::sleep_for(judging);
        program.attach();
    };
    const long helper = connect_in(program, tun::xpc::service_socket("com.tolm.helper").string());
    judged(2s);
    // A whole frame: its length (4 bytes, big-endian), then its dictionary.
    const auto message_of =
        [](const std::vector<std::uint8_t>& bytes) -> std::optional<tun::xpc::Dictionary> {
        if (bytes.size() < 4)
            return std::nullopt;
        const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                   (std::size_t{bytes[2]} << 8) | bytes[3];
        if (bytes.size() < 4 + length)
            return std::nullopt;
        auto decoded = tun::xpc::decode(std::span(bytes).subspan(4, length));
        return decoded ? std::optional(*decoded) : std::nullopt;
    };
    const auto greeting = message_of(receive_in(program, helper, 5000));
    const auto nonce = greeting ? tun::xpc::greeting_nonce(*greeting) : std::nullopt;
    report["helper"] = "no greeting";
    if (nonce) {
        tun::xpc::Dictionary request;
        tun::xpc::dict_set_string(request, "method", "status");
        tun::xpc::dict_set_data(request, tun::xpc::kNonceKey, *nonce);
        const auto reply = send_in(program, helper, tun::xpc::frame(request).value())
                               ? message_of(receive_in(program, helper, 5000))
                               : std::nullopt;
        report["helper"] =
            reply && tun::xpc::get_bool(*reply, "ok").value_or(false) ? "answered" : "no reply";
    }

    const long manager = connect_in(program, launchd::kControlSocket);
    judged(300ms);
    const auto greeting_bytes = receive_in(program, manager, 5000);
    const std::string greeting_line(greeting_bytes.begin(), greeting_bytes.end());
    const json greeted = json::parse(greeting_line.substr(0, greeting_line.find('\n')), nullptr, false);
    report["manager"] = "no greeting";
    if (greeted.is_object() && greeted.contains("nonce")) {
        const std::string line = json{{"verb", "unregister"},
                                      {"kind", "daemon"},
                                      {"plist", "com.tolm.helper.plist"},
                                      {"nonce", greeted.at("nonce")}}
                                     .dump() +
                                 "\n";
        const auto answer = send_in(program, manager, {line.begin(), line.end()})
                                ? receive_in(program, manager, 5000)
                                : std::vector<std::uint8_t>{};
        report["manager"] = std::string(answer.begin(), answer.end());
    }
    (void)program.call(SYS_close, helper);
    (void)program.call(SYS_close, manager);
    return report;
}

// A process of the user's taking hold of the program `pid`: attached, it makes the program speak to the
// helper and to the service manager, let go while each judges it (see speak_through). Prints {"attach": "ok"
// or why not} with speak_through's report.
void take_hold_of(pid_t pid) {
    json report;
    testing::RemoteSyscalls program(pid);
    report["attach"] = program.attached() && program.scratch() != 0 ? std::string("ok") : program.error();
    if (report["attach"] == "ok") {
        report.update(speak_through(program, true));
        program.detach();
    }
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
}

// Connections to the helper held open by the application without a request, more than it ever needs:
// prints {"holding": how many it made}, then waits until the helper has ended every one (or a minute has
// passed) and reports "all_ended".
void hold_connections() {
    std::vector<base::UniqueFd> held;
    for (int i = 0; i < 40; ++i)
        if (auto fd = connect_to_helper())
            held.push_back(std::move(fd));
    std::printf("%s\n", json{{"holding", held.size()}}.dump().c_str());
    std::fflush(stdout);
    // Whatever the helper sent first (its greeting, to a connection it judged) is read past.
    const auto ended = [](const base::UniqueFd& fd) {
        char chunk[256];
        ssize_t n = 0;
        while ((n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        }
        return n == 0;
    };
    const bool all_ended =
        testing::eventually([&] { return std::all_of(held.begin(), held.end(), ended); }, 60s, 100ms);
    std::printf("%s\n", json{{"all_ended", all_ended}}.dump().c_str());
    std::fflush(stdout);
}

// The application kept busy as a user who wants the helper's or the service manager's looks to take long
// would: `threads` threads that stay and `churning` that come and go without pause, while `connectors`
// threads connect to `socket` again and again (each waits at most a second for what comes, then closes and
// connects anew) until the test's release. Prints {"busy": true} once it has begun.
[[noreturn]] void keep_busy(const std::string& socket, int threads, int churning, int connectors) {
    testing::start_idle_threads(threads);
    testing::start_churning_threads(churning);
    for (int i = 0; i < connectors; ++i)
        std::thread([socket] {
            while (true) {
                base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                pollfd p{fd.get(), POLLIN, 0};
                (void)::poll(&p, 1, 1000);
            }
        }).detach();
    std::printf("%s\n", json{{"busy", true}}.dump().c_str());
    std::fflush(stdout);
    while (!fs::exists(kSitRelease))
        std::this_thread::sleep_for(100ms);
    std::_Exit(0);
}

// The application, asked by the helper and the service manager once, then with a thread of it that hands
// itself on, traced by a child of its own from each successor's first instruction (the application closed
// to its user throughout but for the moment the tracer attached), asking each `attempts` times more: the
// helper for its status, the service manager for the registration of the helper's job. Prints {"before":
// the first status call answered, "before_manager": the registration it read then, "traced": whether the
// thread was traced, "helper_answered": how many of the calls after that were answered,
// "manager_answered": how many of the reads after that gave the registration}.
[[noreturn]] void hand_a_trace_on(int attempts) {
    const auto call = [] {
        return static_cast<bool>(
            tun::xpc::call_with_timeout_peer("com.tolm.helper", "status", std::nullopt, 10s));
    };
    const auto registration = [] { return launchd::AppService::daemon("com.tolm.helper.plist").status(); };
    json report;
    report["before"] = call();
    const launchd::ServiceStatus before = registration();
    report["before_manager"] = static_cast<int>(before);
    report["traced"] = testing::start_handing_on(true) > 0;
    int helper = 0, manager = 0;
    for (int i = 0; i < attempts; ++i) {
        helper += call() ? 1 : 0;
        manager += registration() == before ? 1 : 0;
    }
    report["helper_answered"] = helper;
    report["manager_answered"] = manager;
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// The bundled copy of this test acting as the application. TOLM_TUN_CLIENT_ROLE lists the steps, comma
// separated: prepare (register the helper), gate (the connect gate), lease (the presence lease), start,
// status, raw_status (the backend's status: its pid, or its error's wire code), call (one status request on
// the bare channel), secret (whether a status request on it sees a tunnel and the core's API secret),
// deep_start (a start whose configuration nests 60,000 deep), handoff (see
// hand_off_and_become_the_application), forge (see forge_the_sender), traced (a child of it traces it from
// then on), gtk (the toolkit started as the window starts it, which loads the modules GTK_MODULES names),
// holders (connections held open without a request: see hold_connections), and alone: sit, slots (see
// hold_slots), unread (see hold_unread_requests), unread_one (see one_unread_connection),
// leases:<count>[:<first uid>] (see hold_leases), keep_lease (see keep_lease), prewrite:<method> (see
// prewrite_and_become_the_application), start_program:<how> (see start_the_program), take_hold:<pid>
// (see take_hold_of), busy:<helper|manager>:<threads>:<churning>:<connectors> (see keep_busy) and
// hand_trace_on:<attempts> (see hand_a_trace_on), opened:<how> (see opened_outcome),
// guard (the proxy guard launched, and its registration as tun_helper_info reports it before and after),
// restart (the user's helper restart), hold (report, then wait for the test's release file, printing the
// page's data-plane events meanwhile), stop, kill (report, then SIGKILL as a crash would), and the page's
// commands through the command table (CommandApp): connect ("runtime_start"), disconnect ("runtime_stop"),
// reset ("network_force_reset") and switch (a system-proxy profile of the node connected, then its switch
// to TUN mode: the switch's answer and the status after it). The report is one JSON line.
void play_application(const std::string& steps) {
    if (steps == "sit")
        sit();
    if (steps == "slots")
        hold_slots();
    if (steps == "unread")
        hold_unread_requests();
    if (steps == "unread_one")
        one_unread_connection();
    if (steps == "keep_lease")
        keep_lease();
    if (steps.starts_with("leases:")) {
        const auto colon = steps.find(':', 7);
        hold_leases(std::stoi(steps.substr(7, colon - 7)),
                    colon == std::string::npos ? std::nullopt
                                               : std::optional<uid_t>(std::stoul(steps.substr(colon + 1))));
    }
    if (steps.starts_with("start_program:"))
        start_the_program(steps.substr(14));
    if (steps.starts_with("take_hold:")) {
        take_hold_of(static_cast<pid_t>(std::stol(steps.substr(10))));
        return;
    }
    if (steps.starts_with("prewrite:"))
        prewrite_and_become_the_application(steps.substr(9));
    if (steps.starts_with("busy:")) {
        std::istringstream fields(steps.substr(5));
        std::string target, threads, churning, connectors;
        std::getline(fields, target, ':');
        std::getline(fields, threads, ':');
        std::getline(fields, churning, ':');
        std::getline(fields, connectors);
        keep_busy(target == "helper" ? tun::xpc::service_socket("com.tolm.helper").string()
                                     : std::string(launchd::kControlSocket),
                  std::stoi(threads), std::stoi(churning), std::stoi(connectors));
    }
    if (steps.starts_with("hand_trace_on:"))
        hand_a_trace_on(std::stoi(steps.substr(14)));
    tun_identity::install();
    json report;
    auto session = tun::session::TunSession::create(tun::privilege::select());
    auto updater = std::make_shared<tun::helper_update::HelperUpdater>(session->backend());
    TunParts parts = tun_parts(session, updater, "probe.example");
    auto& client = *parts.client.session;
    std::unique_ptr<CommandApp> app;
    pid_t tracer = 0;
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
            auto answer =
                tun::xpc::call_with_timeout_peer("com.tolm.helper", "status", std::nullopt, kCallWait);
            report["call"] = answer ? std::string("answered") : answer.error().display();
        } else if (step == "secret") {
            auto answer =
                tun::xpc::call_with_timeout_peer("com.tolm.helper", "status", std::nullopt, kCallWait);
            report["running"] = answer && answer->reply.status.running;
            report["secret"] = answer && answer->reply.status.clash_secret.has_value();
        } else if (step == "deep_start") {
            std::string text = tun_config().dump();
            const std::string level = "\"level\":\"info\"";
            text.replace(text.find(level), level.size(),
                         "\"level\":" + std::string(60000, '[') + std::string(60000, ']'));
            auto answer = tun::xpc::call_with_timeout_peer("com.tolm.helper", "start",
                                                           tun::xpc::Bytes(text.begin(), text.end()), 30s);
            report["deep_start"] = answer ? std::string("started") : answer.error().display();
        } else if (step == "handoff") {
            hand_off_and_become_the_application();
        } else if (step == "forge") {
            forge_the_sender();
        } else if (step == "gtk") {
            // Without a display the start goes no further than the modules.
            void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
            using Init = int (*)(int*, char***);
            const auto init =
                gtk != nullptr ? reinterpret_cast<Init>(::dlsym(gtk, "gtk_init_check")) : nullptr;
            report["gtk"] = init != nullptr;
            if (init != nullptr)
                (void)init(nullptr, nullptr);
        } else if (step == "holders") {
            hold_connections();
        } else if (step.starts_with("opened:")) {
            report["opened"] = opened_outcome(step.substr(7), tracer);
        } else if (step == "traced") {
            tracer = testing::trace_by_own_child();
            report["traced"] = tracer > 0;
        } else if (step == "guard") {
            // The guard's registration as the page reads it, before and after the launch the proxy
            // controller makes when it turns the system proxy on.
            if (!app)
                app = std::make_unique<CommandApp>(parts);
            const auto registration = [&app] {
                const json info = app->invoke("tun_helper_info");
                return info.value("value", json::object()).value("proxy_guard_registration", info.dump());
            };
            report["guard_registration_before"] = registration();
            proxy::GuardLaunchOptions options;
            options.data_dir = fs::path(std::getenv("HOME")) / ".tolm";
            auto running = proxy::ensure_running(options);
            report["guard"] = running ? std::string("ok") : running.error();
            report["guard_registration"] = registration();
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
        } else if (step == "switch") {
            if (!app)
                app = std::make_unique<CommandApp>(parts);
            app->add_profile_of_the_node("q", "n2", "system_proxy", false);
            report["proxy_connect"] = app->invoke("runtime_start", json{{"configId", "q"}});
            report["switch"] = app->invoke("config_set_mode", json{{"configId", "q"}, {"mode", "tun"}});
            report["after_switch"] = app->invoke("runtime_status");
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
    if (tracer > 0) {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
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
    // As the application's own program does first thing.
    base::keep_memory_private();
    ::testing::AddGlobalTestEnvironment(new ApplicationRole(role));
    return true;
}();

// The system's resolver is `resolver` again, no longer the helper's forwarder.
void expect_dns_given_back(const std::string& resolver = kLocalResolver) {
    const std::string restored = base::read_file("/etc/resolv.conf").value_or("");
    EXPECT_EQ(restored.find("127.0.0.1"), std::string::npos) << restored;
    EXPECT_NE(restored.find(resolver), std::string::npos) << restored;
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
    EXPECT_EQ(cycle.at("status_pid"), cycle.at("pid")) << cycle.dump();
    EXPECT_EQ(cycle.at("up").size(), 1u) << cycle.dump();
    EXPECT_TRUE(cycle.at("stop_error").is_null()) << cycle.dump();
    EXPECT_TRUE(cycle.at("down").empty()) << cycle.dump();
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

    // The user's restart: the helper answers and exits 75, and the next request has the service manager start
    // the helper anew.
    const pid_t before = Chain::helper_pid();
    const json restarted = chain.user->run_app("restart");
    EXPECT_EQ(restarted.at("restart").at("ok"), true) << restarted.dump();
    EXPECT_TRUE(testing::eventually([&] { return Chain::helper_pid() != before; }, 60s, 50ms))
        << "the helper " << before << " did not exit\n"
        << Chain::helper_state();
    EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered");
    const pid_t after = Chain::helper_pid();
    EXPECT_NE(after, 0) << Chain::helper_state();
    EXPECT_NE(after, before);
}

// The user turns the switch of a running proxy connection to TUN before the helper is allowed: the answer's
// reason is the one the page opens the approval guide on (the page words its texts from the reason), and the
// proxy connection stays up in its mode.
TEST(TunClientChain, ASwitchToTunBeforeTheHelperIsAllowedKeepsTheProxyConnectionAndSaysWhy) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    Internet internet(*chain.remote);
    const json ran = chain.user->run_app("switch,disconnect", bundled_app(), internet.app_variables());
    ASSERT_EQ(ran.at("proxy_connect").at("ok"), true) << ran.dump();
    const json& refused = ran.at("switch");
    ASSERT_EQ(refused.at("ok"), false) << ran.dump();
    EXPECT_EQ(refused.at("error").at("details").value("reason", ""), "helper_requires_approval")
        << ran.dump();
    EXPECT_EQ(refused.at("error").at("details").at("connected"), true) << ran.dump();
    const json& status = ran.at("after_switch").at("value");
    EXPECT_EQ(status.value("state", ""), "running") << ran.dump();
    EXPECT_EQ(status.value("mode", ""), "system_proxy") << ran.dump();
    EXPECT_EQ(status.value("config_id", ""), "q") << ran.dump();
    // Not stopped and started again either: the answer says the connection was left as it was.
    EXPECT_EQ(status.at("pid"), ran.at("proxy_connect").at("value").at("pid")) << ran.dump();
    EXPECT_EQ(ran.value("helper", ""), "requires_approval") << ran.dump();
    EXPECT_EQ(ran.at("disconnect").at("ok"), true) << ran.dump();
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
    EXPECT_EQ(leaseless.at("raw_status"), "precondition_failed") << leaseless.dump();
    const json adopted = chain.user->run_app("lease,status");
    EXPECT_EQ(adopted.at("status_pid"), crashed.at("pid")) << adopted.dump();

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
    EXPECT_TRUE(fresh.at("status_pid").is_null()) << fresh.dump();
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
    EXPECT_TRUE(done[1].at("stop_error").is_null()) << done[1].dump();
    EXPECT_TRUE(done[1].at("down").empty()) << done[1].dump();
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
    ASSERT_EQ(connected.at("connect").at("ok"), true) << connected.dump() << "\n"
                                                      << helper_log(chain.user->home(), "sing-box.log");
    EXPECT_EQ(connected.at("connect").at("value").at("mode"), "tun") << connected.dump();
    EXPECT_EQ(connected.at("connect").at("value").at("system_dns"), "tunnel") << connected.dump();
    EXPECT_EQ(connected.at("up").size(), 1u) << connected.dump();
    EXPECT_EQ(connected.at("dns_via"), "forwarder") << connected.dump();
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
        return is_health(l) && l.at("health").at("health").at("data_plane") == false;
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
    ASSERT_EQ(r.at("connect").at("ok"), true) << r.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_EQ(r.at("up").size(), 1u) << r.dump();
    ASSERT_EQ(r.at("reset").at("ok"), true) << r.dump();
    const json& steps = r.at("reset").at("value").at("steps");
    ASSERT_EQ(steps.size(), 8u) << r.dump(2);
    EXPECT_EQ(steps[0].at("id"), "stop_tun");
    EXPECT_EQ(steps[0].at("ok"), true) << steps[0].dump();
    EXPECT_EQ(steps[0].at("detail"), "TUN 已停止") << steps[0].dump();
    EXPECT_TRUE(r.at("down").empty()) << r.dump();
    expect_dns_given_back();
    EXPECT_EQ(tunnel_routes(), "");
}

// The start a refused core leaves: the helper answers runtime_missing and nothing comes up.
void expect_missing_runtime(const Chain& chain) {
    const json refused = chain.user->run_app("gate,start");
    EXPECT_EQ(refused.value("start_code", ""), "runtime_missing") << refused.dump() << "\n"
                                                                  << helper_log(chain.user->home());
    EXPECT_TRUE(refused.at("up").empty()) << refused.dump();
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

// process_bytes_read once the process has read nothing for a second: the helper's start-up work (staging the
// core and the rules from the bundle) is done.
std::uint64_t bytes_read_when_quiet(pid_t pid) {
    std::uint64_t last = testing::process_bytes_read(pid);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t now = testing::process_bytes_read(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

// A copy of the application outside the bundle, in a folder open to the test user, with the application's
// signature beside it.
fs::path stray_copy(const testing::TempDir& folder, const std::string& name) {
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path copy = folder.path() / name;
    fs::copy_file(bundled_app(), copy);
    fs::copy_file(base::detached_signature_path(bundled_app()), base::detached_signature_path(copy));
    return copy;
}

// Approves the helper and has the application call it: the pid of the helper that answered, or 0 (and a
// failure) when no answer came.
pid_t approve_and_call(const Chain& chain) {
    chain.approve();
    const std::string call = chain.user->run_app("call").value("call", "");
    EXPECT_EQ(call, "answered") << helper_log(chain.user->home());
    return call == "answered" ? Chain::helper_pid() : 0;
}

// The application is answered still, by the same helper (`helper`, its pid) as before.
void expect_still_answered(const Chain& chain, pid_t helper) {
    EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered");
    EXPECT_EQ(Chain::helper_pid(), helper) << "the helper did not keep running";
}

// `user`'s application calls the helper five times and is answered every time.
void expect_answered_five_times(const TestUser& user) {
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(user.run_app("call").value("call", ""), "answered") << "call " << i;
}

TEST(TunClientChain, TheHelperTurnsAwayAHugeStrangerUnreadAndKeepsServing) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    const std::uint64_t read_before = bytes_read_when_quiet(helper);

    // The application grown to 1 GiB (sparse, so it costs no disk), signature file and all, and grown to
    // 200 MiB without one.
    testing::TempDir elsewhere;
    // Grown, never cut (a sanitized program is larger than either): each still runs.
    const auto grown = [](const fs::path& copy, std::uintmax_t size) {
        fs::resize_file(copy, std::max(fs::file_size(copy), size));
    };
    const fs::path huge = stray_copy(elsewhere, "huge");
    grown(huge, std::uintmax_t{1} << 30);
    const fs::path unsigned_copy = stray_copy(elsewhere, "unsigned");
    fs::remove(base::detached_signature_path(unsigned_copy));
    grown(unsigned_copy, std::uintmax_t{200} << 20);
    // Both knock while the application asks: its answer waits for neither.
    json strangers[2];
    std::jthread knocking[] = {
        std::jthread([&] { strangers[0] = chain.user->run_app("call", huge.string()); }),
        std::jthread([&] { strangers[1] = chain.user->run_app("call", unsigned_copy.string()); }),
    };
    const json meanwhile = chain.user->run_app("call");
    for (auto& t : knocking)
        t.join();
    EXPECT_EQ(meanwhile.value("call", ""), "answered") << meanwhile.dump();
    for (const auto& stranger : strangers)
        EXPECT_NE(stranger.value("call", "answered"), "answered") << stranger.dump();

    expect_still_answered(chain, helper);
    EXPECT_LT(testing::process_bytes_read(helper) - read_before, std::uint64_t{64} << 20)
        << "a stranger's program was read";
}

TEST(TunClientChain, OnlyTheApplicationsOwnUnalteredProgramIsServedAndItsSecretStaysWithItsUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    // Another program the build signed, in the bundle itself.
    const fs::path other = fs::path(kBundle) / "Contents/MacOS/other-program";
    fs::copy_file(bundled_app(), other);
    fs::copy_file(base::detached_signature_path(bundled_app()), base::detached_signature_path(other));
    must(std::string("chmod -R go-w ") + kBundle);
    // A library of the user's that erases its trace from the environment once it is loaded, as the loader
    // loads what LD_PRELOAD names or the toolkit what GTK_MODULES names.
    ReportFile user_folder;
    const fs::path hidden = user_folder.dir / "libhidden.so";
    fs::copy_file(TOLM_SELF_SCRUBBING_MODULE, hidden);
    ASSERT_EQ(::chown(hidden.c_str(), kTestUid, kTestUid), 0);
    struct Case {
        std::string what;
        std::string steps;
        std::string program;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {"another signed program", "call", other.string(), {}},
        {"a preloaded library", "call", bundled_app(), {{"LD_PRELOAD", "libm.so.6"}}},
        {"an audit library", "call", bundled_app(), {{"LD_AUDIT", "libm.so.6"}}},
        {"a library path", "call", bundled_app(), {{"LD_LIBRARY_PATH", "/tmp"}}},
        {"a tracer", "traced,call", bundled_app(), {}},
        {"a preloaded library that erased its trace",
         "call",
         bundled_app(),
         {{"LD_PRELOAD", hidden.string()}}},
        {"a toolkit module that erased its trace",
         "gtk,call",
         bundled_app(),
         {{"GTK_MODULES", hidden.string()}}},
        {"GIO's modules of the user's",
         "call",
         bundled_app(),
         {{"GIO_EXTRA_MODULES", user_folder.dir.string()}}},
    };
    for (const auto& c : cases) {
        const json refused = chain.user->run_app(c.steps, c.program, c.env);
        EXPECT_NE(refused.value("call", "answered"), "answered") << c.what << ": " << refused.dump();
        if (c.steps.starts_with("traced"))
            EXPECT_EQ(refused.at("traced"), true) << refused.dump();
        if (c.steps.starts_with("gtk"))
            EXPECT_EQ(refused.at("gtk"), true) << refused.dump();
        EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered") << c.what;
    }

    // A tunnel of the test user's: another user's application sees it running, but not the core's secret.
    ReportFile report;
    base::Child app = chain.user->spawn_app("gate,start,hold,stop", {}, report.path);
    const auto held = wait_for_lines(report.path, 1, 60s);
    ASSERT_FALSE(held.empty()) << helper_log(chain.user->home());
    ASSERT_TRUE(held[0].contains("pid")) << held[0].dump() << "\n" << helper_log(chain.user->home());
    const TestUser neighbour(kTestUid + 1);
    const json seen = neighbour.run_app("secret");
    EXPECT_EQ(seen.at("running"), true) << seen.dump();
    EXPECT_EQ(seen.at("secret"), false) << seen.dump();
    const json own = chain.user->run_app("secret");
    EXPECT_EQ(own.at("running"), true) << own.dump();
    EXPECT_EQ(own.at("secret"), true) << own.dump();
    std::ofstream(kRelease) << "";
    EXPECT_TRUE(app.wait(60s));
}

// The application passed the check when it connected, and is opened to the other processes of its user
// before its request comes, or a thread of it comes to be traced: its request is judged by the state it comes
// in, and not served.
TEST(TunClientChain, AnApplicationOpenedToItsUserAfterItsGreetingIsServedNoMore) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    const struct {
        std::string how;
        std::string outcome;
    } cases[] = {{"none", "answered"},
                 {"dumpable", "no reply"},
                 {"traced", "no reply"},
                 {"thread_traced", "no reply"}};
    for (const auto& c : cases) {
        const json r = chain.user->run_app("opened:" + c.how);
        EXPECT_EQ(r.value("opened", ""), c.outcome) << c.how << ": " << r.dump();
    }
    expect_still_answered(chain, helper);
}

// Runs `program` as `uid` with the role `role` and `home` as its home, its lines into `out`, with `env`
// added (through env(1), so that a library LD_PRELOAD names is loaded into the program, not into setpriv).
base::Child spawn_as(uid_t uid, const fs::path& program, const std::string& role, const fs::path& out,
                     const fs::path& home = "/",
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    base::ProcessOptions o;
    o.set_env = {{kRoleVar, role}, {"HOME", home.string()}};
    o.stdout_mode = base::Output::file;
    o.stdout_path = out.string();
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--clear-groups", "--", "/usr/bin/env"};
    for (const auto& [name, value] : env)
        args.push_back(name + "=" + value);
    args.push_back(program.string());
    return base::Child::spawn("/usr/bin/setpriv", args, o).value();
}

// What the application's real program wrote to its log so far, in the data folder under `home`.
std::string program_log(const fs::path& home) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home / ".tolm/logs", ec))
        if (entry.is_regular_file(ec))
            text += base::read_file(entry.path()).value_or("");
    return text;
}

// The user starts the application's real program, handing it a socket besides its standard streams, which
// it closes as it starts, and another process of the user's then tries to take hold of it (take_hold_of):
// normally it keeps that process out, and its own presence lease is served; started with TOLM_DEBUGGABLE=1,
// or opened again by a tracer from before its exec who then let it go (so that nothing traces it when the
// helper looks), it lets that process in, and neither the helper nor the service manager serves what it is
// made to send: no greeting from the helper, no unregistering of the helper's job. Nor when that tracer
// lets go of every thread but one worker and makes it send the same through that one: the program is closed
// and its first thread untraced, but a thread of it is traced.
TEST(TunClientChain, TheRealProgramOpenToItsUserIsServedNothingAndItsOwnCallsAreAnsweredWhenStartedNormally) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain(kLocalResolver, TOLM_PROGRAM);
    chain.approve();
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    testing::TempDir platform_state;
    fs::permissions(platform_state.path(), fs::perms::all);
    const testing::ScopedEnv state("TOLM_TEST_PLATFORM_STATE", platform_state.path().c_str());
    const fs::path home = chain.user->home();
    const struct {
        std::string how;
        bool open;
    } cases[] = {
        {"normally", false}, {"debuggable", true}, {"traced_from_exec", true}, {"thread_held", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        for (const char* file : {kRelease, kHandoffGo})
            fs::remove(file);
        fs::remove_all(home / ".tolm/logs");
        ReportFile report;
        base::Child starter = spawn_as(kTestUid, bundled_app(), "start_program:" + c.how, report.path, home);
        struct Release {
            base::Child& starter;
            ~Release() {
                std::ofstream(kHandoffGo) << "";
                std::ofstream(kRelease) << "";
                (void)starter.wait(60s);
            }
        } release{starter};
        const auto started = wait_for_lines(report.path, 1, 60s);
        ASSERT_FALSE(started.empty()) << base::read_file(report.path).value_or("");
        const pid_t program = started[0].at("program").get<pid_t>();
        EXPECT_EQ(started[0].at("turned"), c.how == "traced_from_exec") << started[0].dump();
        // Its start is under way: its log is there.
        ASSERT_TRUE(testing::eventually([&] { return !program_log(home).empty(); }, 120s, 100ms));
        std::error_code ec;
        const std::string handed = fmt::format("socket:[{}]", started[0].at("handed").get<std::uint64_t>());
        for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", program), ec))
            EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), handed)
                << "the program kept the socket it was handed, as descriptor " << fd.path().filename();
        if (c.how == "thread_held") {
            std::ofstream(kHandoffGo) << "";
            const auto held = wait_for_lines(report.path, 2, 120s);
            ASSERT_EQ(held.size(), 2u) << base::read_file(report.path).value_or("");
            EXPECT_EQ(held[1].value("held", ""), "ok") << held[1].dump();
            EXPECT_EQ(held[1].at("first_thread_traced"), false) << held[1].dump();
            EXPECT_EQ(held[1].value("helper", ""), "no greeting") << held[1].dump();
            EXPECT_NE(held[1].value("manager", "").find("Codesigning failure: pid "), std::string::npos)
                << held[1].dump();
            EXPECT_NE(held[1].value("manager", "").find("的线程"), std::string::npos) << held[1].dump();
            EXPECT_EQ(launchd::launchctl({"print", "system/com.tolm.helper"}).exit, 0)
                << "the helper's job went";
            continue;
        }
        if (!c.open)
            EXPECT_TRUE(testing::eventually(
                [&] { return program_log(home).find("presence 租约已建立") != std::string::npos; }, 120s,
                200ms))
                << program_log(home) << helper_log(home);
        const json held = chain.user->run_app("take_hold:" + std::to_string(program));
        if (!c.open) {
            EXPECT_EQ(held.value("attach", ""), std::strerror(EPERM)) << held.dump();
        } else {
            EXPECT_EQ(held.value("attach", ""), "ok") << held.dump();
            EXPECT_EQ(held.value("helper", ""), "no greeting") << held.dump();
            EXPECT_NE(held.value("manager", "").find("Codesigning failure: pid "), std::string::npos)
                << held.dump();
        }
        EXPECT_EQ(launchd::launchctl({"print", "system/com.tolm.helper"}).exit, 0) << "the helper's job went";
    }
}

// A stranger's trick played: a copy of the application outside the bundle, run as `uid` in the role `role`
// with `home` as its home, its lines into lines(). A helper the caller holds still with SIGSTOP (`held`; 0
// for none) goes on at resume(). However the test leaves, the release file `release` is written, the trick
// waited for, and the helper goes on.
class Trick {
  public:
    Trick(uid_t uid, const std::string& role, const char* release, pid_t held, const fs::path& home = "/")
        : held_{held},
          release_(release),
          program_(spawn_as(uid, stray_copy(copies_, fs::path(bundled_app()).filename().string()), role,
                            report_.path, home)) {}
    Trick(const Trick&) = delete;
    Trick& operator=(const Trick&) = delete;
    ~Trick() {
        std::ofstream(release_) << "";
        (void)program_.wait(60s);
    }
    void resume() const { held_.resume(); }
    const fs::path& lines() const { return report_.path; }

  private:
    // First made, last gone: the helper goes on even when the trick could not be started.
    struct Held {
        pid_t pid;
        void resume() const {
            if (pid > 0)
                ::kill(pid, SIGCONT);
        }
        ~Held() { resume(); }
    } held_;
    const char* release_;
    testing::TempDir copies_;
    ReportFile report_;
    base::Child program_;
};

// Plays a stranger's trick (the role `role`, see play_application) as the test user while the helper holds
// still, as a helper that is still starting would: when it looks, the process that connected runs the
// application. What the connection's keeper then got for its request (its line's `key`), or what went
// wrong.
std::string keepers_outcome(const Chain& chain, const std::string& role, const std::string& key) {
    for (const char* file : {kRelease, kHandoffGo})
        fs::remove(file);
    const pid_t helper = Chain::helper_pid();
    if (helper == 0 || ::kill(helper, SIGSTOP) != 0)
        return "no helper to hold still";
    const Trick trick(kTestUid, role, kRelease, helper, chain.user->home());
    const auto said = wait_for_lines(trick.lines(), 1, 30s,
                                     [&](const json& l) { return l.contains("becomes") || l.contains(key); });
    if (said.empty())
        return "the trick said nothing: " + base::read_file(trick.lines()).value_or("");
    if (said[0].contains(key))
        return said[0].at(key).get<std::string>();
    const std::string exe = fmt::format("/proc/{}/exe", said[0].at("becomes").get<pid_t>());
    std::error_code ec;
    if (!testing::eventually([&] { return fs::read_symlink(exe, ec) == fs::path(bundled_app()); }, 30s, 20ms))
        return "it never became the application";
    trick.resume();
    std::ofstream(kHandoffGo) << "";
    const auto told = wait_for_lines(trick.lines(), 1, 30s, [&](const json& l) { return l.contains(key); });
    if (told.empty())
        return "the keeper said nothing: " + base::read_file(trick.lines()).value_or("");
    return told[0].at(key).get<std::string>();
}

// The connection's keeper asks, once as itself (the hand-off), once naming the application it connected as
// as the sender (a forgery from namespaces of the stranger's own): neither is served.
TEST(TunClientChain, AConnectionHandedOnByAProgramThatBecameTheApplicationIsNotServed) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    EXPECT_EQ(keepers_outcome(chain, "handoff", "handoff"), "no reply") << helper_log(chain.user->home());
    const std::string forged = keepers_outcome(chain, "forge", "forged");
    if (forged != "no namespaces")
        EXPECT_EQ(forged, "no reply") << helper_log(chain.user->home());
    expect_still_answered(chain, helper);
}

// Plays the trick of a request written before its program became the application (`method`, see
// prewrite_and_become_the_application) as `uid`, from a copy of the application outside the bundle. With
// `hold_helper` the running helper is held still until the application runs, as a busy helper would be;
// without, no helper runs yet and the trick's connection starts it, so that it looks once the application
// runs. What the connection's keeper got, or what went wrong.
std::string prewritten_outcome(const std::string& method, uid_t uid, bool hold_helper) {
    fs::remove(kSitRelease);
    const pid_t helper = hold_helper ? Chain::helper_pid() : 0;
    if (hold_helper && (helper == 0 || ::kill(helper, SIGSTOP) != 0))
        return "no helper to hold still";
    const Trick trick(uid, "prewrite:" + method, kSitRelease, helper);
    const auto has = [](const char* key) { return [key](const json& l) { return l.contains(key); }; };
    if (wait_for_lines(trick.lines(), 1, 60s, has("sitting")).empty())
        return "it never became the application: " + base::read_file(trick.lines()).value_or("");
    trick.resume();
    const auto kept = wait_for_lines(trick.lines(), 1, 90s, has("prewritten"));
    if (kept.empty())
        return "the keeper said nothing: " + base::read_file(trick.lines()).value_or("");
    return kept[0].at("prewritten").get<std::string>();
}

// A stranger writes its request at once and only then turns into the application, which the helper then
// judges: the request was not written by the application it judged, and is not served, neither by a helper
// that the trick's own connection starts nor by one that is busy while the trick plays; not "status", not
// "stop" of another user's tunnel, not "restart". The application's own calls are answered throughout.
TEST(TunClientChain, ARequestWrittenBeforeItsProgramBecameTheApplicationIsNotServed) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    ASSERT_EQ(Chain::helper_pid(), 0) << "no helper runs before anyone connects";
    EXPECT_EQ(prewritten_outcome("status", kTestUid, false), "no reply") << helper_log(chain.user->home());
    EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered") << helper_log(chain.user->home());

    ReportFile report;
    base::Child app = chain.user->spawn_app("gate,start,hold,stop", {}, report.path);
    const auto held = wait_for_lines(report.path, 1, 60s);
    ASSERT_FALSE(held.empty()) << helper_log(chain.user->home());
    ASSERT_TRUE(held[0].contains("pid")) << held[0].dump() << "\n" << helper_log(chain.user->home());
    const pid_t helper = Chain::helper_pid();
    const TestUser neighbour(kTestUid + 1);
    for (const char* method : {"status", "stop", "restart"}) {
        EXPECT_EQ(prewritten_outcome(method, kTestUid + 1, true), "no reply") << method;
        EXPECT_EQ(tun_interfaces().size(), 1u) << method << ": the test user's tunnel went";
        EXPECT_EQ(Chain::helper_pid(), helper) << method << ": the helper went";
        const json seen = neighbour.run_app("secret");
        EXPECT_EQ(seen.at("running"), true) << method << ": " << seen.dump();
    }
    std::ofstream(kRelease) << "";
    ASSERT_TRUE(app.wait(60s));
    const auto lines = report_lines(report.path);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().at("stop_error").is_null()) << lines.back().dump();
    EXPECT_TRUE(tun_interfaces().empty());
}

// The service manager's log (its standard error, which the helper's goes to as well) in a file for as long
// as it lives.
class ManagerLog {
  public:
    ManagerLog() : saved_(::dup(2)) {
        const base::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ::dup2(fd.get(), 2);
    }
    ~ManagerLog() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // What it has said so far.
    std::string text() const { return base::read_file(file_).value_or(""); }

  private:
    testing::TempDir folder_;
    fs::path file_ = folder_.path() / "manager.log";
    int saved_;
};

// Users 54330 and on, each one of many who flood.
constexpr uid_t kFirstFlooder = 54330;

// Applications of users of their own holding the helper's places in a role until the test's release, in a
// chain whose helper answered the test user's application first; however the test leaves, they are
// released and waited for.
struct PlaceHolders {
    explicit PlaceHolders(const Chain& chain) : PlaceHolders(approve_and_call(chain)) {}
    // In a chain whose helper `running` answered already.
    explicit PlaceHolders(pid_t running) : helper(running) {
        fs::remove(kSitRelease);
        fs::permissions(reports.path(), fs::perms::all);
    }
    ~PlaceHolders() {
        std::ofstream(kSitRelease) << "";
        for (auto& h : holders)
            (void)h.wait(60s);
    }
    // The application run as `uid` in `role`, with `env` added; where its lines go.
    fs::path start(uid_t uid, const std::string& role,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const fs::path lines = reports.path() / std::to_string(holders.size());
        holders.push_back(spawn_as(uid, bundled_app(), role, lines, "/", env));
        return lines;
    }
    // Each has said that it holds its places.
    void expect_holding(const std::vector<fs::path>& lines) const {
        for (const auto& report : lines)
            ASSERT_FALSE(wait_for_lines(report, 1, 60s).empty()) << report;
    }
    pid_t helper;
    testing::TempDir reports;
    std::vector<base::Child> holders;
};

// Forty users each keep eight of the helper's places taken with the application's connections, more than
// there are: another user's application is answered every time, and none of its calls waits past its time.
TEST(TunClientChain, ManyUsersHoldingTheHelpersPlacesCrowdOutNoOtherUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    PlaceHolders places(chain);
    ASSERT_NE(places.helper, 0);
    std::vector<fs::path> lines;
    for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 40; ++uid)
        lines.push_back(places.start(uid, "slots"));
    places.expect_holding(lines);
    expect_answered_five_times(TestUser(kTestUid + 1));
    expect_still_answered(chain, places.helper);
}

// How many sockets the process `pid` holds open.
std::size_t sockets_of(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
        if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:"))
            ++count;
    return count;
}

// Sixteen users each keep sixteen connections busy with requests whose replies they never read, as many
// places as the helper has: another user's application is answered every time, again and again, by the
// same helper. The calls come once the flood is at full strength: the places all taken, or the replies of
// every user's connections backed up until the helper ended them (which it does two seconds after each
// connection's replies stop going out, so that how many places the flood holds at a time follows the
// machine's speed).
TEST(TunClientChain, UsersWhoNeverReadTheirRepliesCrowdOutNoOtherUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const ManagerLog log;
    PlaceHolders places(chain);
    const pid_t helper = places.helper;
    ASSERT_NE(helper, 0);
    // A process holds at most eight of them.
    std::vector<fs::path> lines;
    for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 16; ++uid)
        for (int process = 0; process < 2; ++process)
            lines.push_back(places.start(uid, "unread"));
    places.expect_holding(lines);
    const auto backed_up = [&] {
        const std::string text = log.text();
        for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 16; ++uid)
            if (text.find(fmt::format("结束连接：uid {}：回复没能", uid)) == std::string::npos)
                return false;
        return true;
    };
    EXPECT_TRUE(testing::eventually([&] { return sockets_of(helper) >= 250 || backed_up(); }, 120s, 100ms))
        << "the flood took " << sockets_of(helper) << " places and not every user's replies backed up\n"
        << log.text().substr(0, 4000);
    const TestUser neighbour(kTestUid + 1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(neighbour.run_app("call").value("call", ""), "answered") << "call " << i;
        std::this_thread::sleep_for(1s);
    }
    expect_still_answered(chain, helper);
}

// Forty users each keep sixteen requests to the service manager half sent, more than it takes at once, each
// renewed every second: another user's application still reads the helper's registration, and launchctl is
// answered every time.
TEST(TunClientChain, ManyUsersHalfSendingRequestsToTheServiceManagerCrowdOutNoOtherUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    std::vector<std::unique_ptr<testing::SocketFlood>> floods;
    for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 40; ++uid) {
        floods.push_back(std::make_unique<testing::SocketFlood>(
            launchd::kControlSocket, uid,
            testing::FloodOptions{
                .held = 16, .churn = true, .renew = 1s, .first_bytes = R"({"verb": "print", "tar)"}));
        ASSERT_TRUE(floods.back()->started()) << uid;
    }
    const TestUser neighbour(kTestUid + 1);
    for (int i = 0; i < 5; ++i) {
        const json r = neighbour.run_app("call");
        EXPECT_EQ(r.value("call", ""), "answered") << "call " << i << ": " << r.dump();
        EXPECT_EQ(r.value("helper", ""), "enabled") << "call " << i << ": " << r.dump();
    }
    int printed = 0;
    for (int i = 0; i < 20; ++i)
        printed += launchd::launchctl({"print", "system/com.tolm.helper"}).exit == 0 ? 1 : 0;
    EXPECT_EQ(printed, 20);
}

// Twelve users flood the helper's socket for fifteen seconds with connections it refuses: the log says so in
// a few lines a user, with the number of times, not in a line a connection.
TEST(TunClientChain, AFloodOfRefusedConnectionsCostsTheLogAFewLinesAUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const ManagerLog log;
    ASSERT_NE(approve_and_call(chain), 0);
    const std::size_t before = log.text().size();
    {
        std::vector<std::unique_ptr<testing::SocketFlood>> floods;
        for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 12; ++uid)
            floods.push_back(
                std::make_unique<testing::SocketFlood>(tun::xpc::service_socket("com.tolm.helper"), uid,
                                                       testing::FloodOptions{.held = 64, .churn = true}));
        std::this_thread::sleep_for(15s);
        EXPECT_EQ(chain.user->run_app("call").value("call", ""), "answered");
    }
    const std::string text = log.text();
    const std::string flood = text.substr(std::min(before, text.size()));
    const auto lines = std::count(flood.begin(), flood.end(), '\n');
    EXPECT_GT(lines, 0) << "the refusals were not said at all";
    // Counted: each user's refusals of the first ten seconds in one line, with their number.
    EXPECT_NE(flood.find("拒绝连接：uid 54330 在 10 秒内又有 "), std::string::npos) << flood.substr(0, 4000);
    EXPECT_LT(lines, 12 * 10) << flood.substr(0, 4000);
    EXPECT_LT(flood.size(), std::size_t{64} << 10);
}

// A connection whose replies nobody reads holds its place no longer than the time one reply may take to go
// out: the helper ends it, and says why.
TEST(TunClientChain, AConnectionWhoseRepliesNobodyReadsIsEnded) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const ManagerLog log;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    const json r = chain.user->run_app("unread_one");
    EXPECT_EQ(r, (json{{"greeted", true}, {"ended", true}}));
    EXPECT_TRUE(testing::eventually(
        [&] { return log.text().find("回复没能在 2 秒内送到") != std::string::npos; }, 30s))
        << log.text();
    expect_still_answered(chain, helper);
}

// Users 55000 and on, each holding one of the helper's places.
constexpr uid_t kFirstLeaseHolder = 55000;

// Every one of the helper's places held, each by a user of its own with a presence lease, the test user's
// among them, for a while (the helper spares a connection just made): then a flood of connections from a
// user who runs no application, calls from a copy of the application outside the bundle, another user's
// first call and the test user's next call each end none of them. The test user's lease is held throughout,
// as by a running application, so that the helper never goes for want of a lease between the cases,
// however long the next one takes to take its places.
TEST(TunClientChain, AtAFullTableNeitherAStrangerNorARefusedPeerNorATieNorItsUsersNextEndsALease) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    // Each known before the next is made (each mounts a password file of its own).
    const TestUser neighbour(kTestUid + 1);
    const TestUser refused(kTestUid + 3);
    testing::TempDir elsewhere;
    const fs::path copy = stray_copy(elsewhere, "stray");
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    ReportFile kept;
    base::Child keeper = chain.user->spawn_app("keep_lease", {}, kept.path);
    const auto release_keeper = base::make_scope_guard([&] {
        std::ofstream(kRelease) << "";
        (void)keeper.wait(60s);
    });
    ASSERT_EQ(wait_for_lines(kept.path, 1, 120s), (std::vector<json>{json{{"leases", 1}}}));
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"a flood of connections of a user who runs no application",
         [] {
             testing::SocketFlood strangers(tun::xpc::service_socket("com.tolm.helper"), kTestUid + 2,
                                            {.processes = 2, .held = 16, .churn = true});
             ASSERT_TRUE(strangers.started());
             std::this_thread::sleep_for(3s);
         }},
        {"calls of a copy of the application outside the bundle",
         [&] {
             for (int i = 0; i < 5; ++i)
                 EXPECT_NE(refused.run_app("call", copy.string()).value("call", ""), "answered");
         }},
        {"another user's first call", [&] { (void)neighbour.run_app("call"); }},
        {"the test user's next call", [&] { (void)chain.user->run_app("call"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceHolders places(helper);
        // 255 users more, eight to a process (a process holds no more of them); the processes run as root to
        // make each connection as another user.
        std::vector<fs::path> lines;
        for (uid_t first = kFirstLeaseHolder; first < kFirstLeaseHolder + 255; first += 8)
            lines.push_back(places.start(
                0, fmt::format("leases:{}:{}", std::min<uid_t>(8, kFirstLeaseHolder + 255 - first), first)));
        std::size_t leases = 0;
        for (const auto& report : lines) {
            const auto said = wait_for_lines(report, 1, 120s);
            ASSERT_FALSE(said.empty()) << report;
            leases += said[0].value("leases", 0u);
        }
        ASSERT_EQ(leases, 255u) << "the places beside the test user's were not all taken";
        std::this_thread::sleep_for(2s);
        c.act();
        std::ofstream(kSitRelease) << "";
        std::size_t ended = 0;
        for (const auto& report : lines) {
            const auto said =
                wait_for_lines(report, 1, 60s, [](const json& l) { return l.contains("ended"); });
            ASSERT_FALSE(said.empty()) << report;
            ended += said[0].at("ended").get<std::size_t>();
        }
        EXPECT_EQ(ended, 0u);
        EXPECT_EQ(report_lines(kept.path).size(), 1u) << "the test user's own lease was ended";
    }
    expect_still_answered(chain, helper);
}

// A user floods the helper's socket with connections that never send a word, as fast as it can: another
// user's application is answered every time, neither refused as if the helper were someone else's nor left
// waiting past its call's time.
TEST(TunClientChain, AFloodOfTheHelpersSocketCostsOnlyTheUserWhoMakesIt) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    const TestUser neighbour(kTestUid + 1);
    testing::SocketFlood flood(tun::xpc::service_socket("com.tolm.helper"), kTestUid,
                               {.processes = 2, .held = 64, .churn = true});
    ASSERT_TRUE(flood.started());
    expect_answered_five_times(neighbour);
    EXPECT_EQ(Chain::helper_pid(), helper);
}

// The application holds connections open without a request, far more than it needs: the helper keeps a
// user's share of them, not a thread for each, ends the rest when they stay idle, and answers another user
// meanwhile.
TEST(TunClientChain, ConnectionsHeldOpenWithoutARequestAreCappedAndEnded) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const pid_t helper = approve_and_call(chain);
    ASSERT_NE(helper, 0);
    const long threads_before = testing::proc_status_field("Threads", helper);
    ReportFile report;
    base::Child holder = chain.user->spawn_app("holders", {}, report.path);
    const auto holding =
        wait_for_lines(report.path, 1, 60s, [](const json& l) { return l.contains("holding"); });
    ASSERT_EQ(holding.size(), 1u) << base::read_file(report.path).value_or("");
    EXPECT_EQ(holding[0].at("holding"), 40);
    const TestUser neighbour(kTestUid + 1);
    EXPECT_EQ(neighbour.run_app("call").value("call", ""), "answered");
    long threads_most = 0;
    const auto ended = [&] {
        threads_most = std::max(threads_most, testing::proc_status_field("Threads", helper));
        return !report_lines(report.path).back().contains("holding");
    };
    EXPECT_TRUE(testing::eventually(ended, 120s, 100ms));
    ASSERT_TRUE(holder.wait(60s));
    const auto lines = report_lines(report.path);
    ASSERT_GE(lines.size(), 2u) << base::read_file(report.path).value_or("");
    EXPECT_EQ(lines[1].at("all_ended"), true) << "the helper kept idle connections open";
    // A user's share is 16 connections, and the helper runs a few threads of its own that come and go.
    EXPECT_LT(threads_most - threads_before, 24) << "a thread for each held connection";
    expect_still_answered(chain, helper);
}

TEST(TunClientChain, AKilledHelpersTunnelAndDnsGoWithoutAnyClient) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    const auto helper_started = std::chrono::steady_clock::now();
    const json up = chain.user->run_app("gate,start");
    ASSERT_TRUE(up.contains("pid")) << up.dump() << "\n" << helper_log(chain.user->home());
    ASSERT_EQ(tun_interfaces().size(), 1u);
    ASSERT_NE(base::read_file("/etc/resolv.conf").value_or("").find("127.0.0.1"), std::string::npos);
    // A helper that has run for longer than the manager's throttle interval (10 s), as one does that has
    // served a while: its crash is no crash loop, and nothing holds its new start back.
    std::this_thread::sleep_until(helper_started + 11s);

    const pid_t killed = Chain::helper_pid();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // Nobody connects: the service manager ends what the helper left running and starts it again, and its
    // sweep gives the DNS back.
    // The resolver file is rewritten in place (it may be a mount point), so a look in the middle of a write
    // finds it empty: settled is the resolver back, not merely the forwarder gone.
    const auto settled = [&] {
        const pid_t now = Chain::helper_pid();
        const std::string dns = base::read_file("/etc/resolv.conf").value_or("");
        return tun_interfaces().empty() && now != 0 && now != killed &&
               dns.find("127.0.0.1") == std::string::npos && dns.find(kLocalResolver) != std::string::npos;
    };
    while (!settled() && std::chrono::steady_clock::now() < began + 30s)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tun_interfaces().empty());
    expect_dns_given_back();
    EXPECT_NE(Chain::helper_pid(), 0) << Chain::helper_state();
    EXPECT_NE(Chain::helper_pid(), killed);
}

TEST(TunClientChain, TheProxyGuardRunsAsTheUsersAgentFromTheBundle) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const json launched = chain.user->run_app("guard");
    EXPECT_EQ(launched.value("guard_registration_before", ""), "not_registered") << launched.dump();
    EXPECT_EQ(launched.value("guard", ""), "ok") << launched.dump();
    EXPECT_EQ(launched.value("guard_registration", ""), "enabled") << launched.dump();
    EXPECT_EQ(launchd::launchctl({"print", "gui/" + std::to_string(kTestUid) + "/com.tolm.proxyguard"}).exit,
              0);
    // It ran as the user, in the user's data folder.
    const fs::path log = chain.user->home() / ".tolm/logs/proxy-guard.log";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0) << "the guard wrote no log";
    EXPECT_EQ(st.st_uid, kTestUid);
}

TEST(TunClientChain, ADeeplyNestedStartIsRefusedWhileTheTunnelRunsOn) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    const json r = chain.user->run_app("gate,start,deep_start,raw_status,stop");
    ASSERT_TRUE(r.contains("pid")) << r.dump() << "\n" << helper_log(chain.user->home());
    EXPECT_EQ(r.value("deep_start", ""), "config_invalid: 配置嵌套超过 16 层") << r.dump();
    // The helper's own word: its core still runs.
    EXPECT_EQ(r.at("raw_status"), r.at("pid")) << "the tunnel was not left running: " << r.dump();
    EXPECT_TRUE(r.at("stop_error").is_null()) << r.dump();
}

// The helper started with `variables` in its environment besides the plist's own (the test build's hooks):
// they go into the bundle's plist, which the service manager reads as it starts the helper.
void give_the_helper(const std::map<std::string, std::string>& variables) {
    const fs::path plist = fs::path(kBundle) / "Contents/Library/LaunchDaemons/com.tolm.helper.plist";
    json doc = json::parse(base::read_file(plist).value());
    for (const auto& [name, value] : variables)
        doc["EnvironmentVariables"][name] = value;
    std::ofstream(plist) << doc.dump();
}

// The test build's slowed listing of a process's threads in the service manager, which runs in this
// process, for as long as it lives.
struct SlowManagerListings {
    explicit SlowManagerListings(std::chrono::microseconds pause) {
        base::slow_thread_listings_for_test(pause);
    }
    ~SlowManagerListings() { base::slow_thread_listings_for_test(0us); }
};

// The application with a thread that hands itself on, traced from each successor's first instruction,
// asks the helper and the service manager again and again while their listings of its threads leave out
// whoever began after a thread that ended (slowed, so that this happens on nearly every listing): no call
// of it is answered and the helper's registration is never read, though the same application was served
// before its thread was traced; the helper's job stays.
TEST(TunClientChain, AThreadThatHandsItsTraceOnIsRefusedOnEveryAttempt) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    const SlowManagerListings slow(2ms);
    Chain chain;
    give_the_helper({{"TOLM_TEST_SLOW_THREAD_LISTING", "2000"}});
    chain.approve();
    const json r = chain.user->run_app("hand_trace_on:10");
    ASSERT_EQ(r.at("before"), true) << r.dump() << "\n" << helper_log(chain.user->home());
    ASSERT_EQ(r.at("before_manager"), static_cast<int>(launchd::ServiceStatus::Enabled)) << r.dump();
    ASSERT_EQ(r.at("traced"), true) << r.dump();
    EXPECT_EQ(r.at("helper_answered"), 0) << r.dump();
    EXPECT_EQ(r.at("manager_answered"), 0) << r.dump();
    EXPECT_EQ(launchd::launchctl({"print", "system/com.tolm.helper"}).exit, 0) << "the helper's job went";
}

// The users `first` and on, as many as `users`, each keeping the helper's or the service manager's looks
// busy (busy:..., see keep_busy) in `places`, with `env` added to the application's.
void keep_busy_as(PlaceHolders& places, uid_t first, int users, const std::string& role,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<fs::path> lines;
    for (uid_t uid = first; uid < first + static_cast<uid_t>(users); ++uid)
        lines.push_back(places.start(uid, role, env));
    places.expect_holding(lines);
}

// Stops the running helper, as its user's last lease going would, and waits until none runs.
void stop_the_helper() {
    if (const pid_t helper = Chain::helper_pid(); helper > 0)
        ::kill(helper, SIGTERM);
    EXPECT_TRUE(testing::eventually([] { return Chain::helper_pid() == 0; }, 30s, 50ms))
        << "the helper runs on";
}

// A user's application runs many threads and connects to the service manager again and again, while the
// manager's listings of a process's threads are slowed: another user's application still reads the
// registration, calls the helper, which the manager starts for that call, and is answered, and launchctl
// print is answered every time; with more threads than the application runs, and with fewer (some coming
// and going).
TEST(TunClientChain, AManyThreadedProcessConnectingToTheServiceManagerHoldsUpNoOtherUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    const SlowManagerListings slow(10ms);
    Chain chain;
    chain.approve();
    const TestUser neighbour(kTestUid + 1);
    const struct {
        const char* what;
        std::string role;
    } cases[] = {
        {"more threads than the application runs", "busy:manager:2000:0:16"},
        {"fewer", "busy:manager:1000:1:16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop_the_helper();
        PlaceHolders busy(0);
        keep_busy_as(busy, kFirstFlooder, 1, c.role);
        const json r = neighbour.run_app("prepare,call");
        EXPECT_EQ(r.value("prepared", ""), "enabled") << r.dump();
        EXPECT_EQ(r.value("call", ""), "answered") << r.dump() << "\n" << helper_log(neighbour.home());
        EXPECT_NE(Chain::helper_pid(), 0) << Chain::helper_state();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(launchd::launchctl({"print", "system/com.tolm.helper"}).exit, 0) << "print " << i;
    }
}

// Sixteen users each run the application with a few hundred threads and sixteen connections to the service
// manager that read its greeting and close, over and over, while the manager's listings of a process's
// threads are slowed (a look at one of theirs takes seconds): another user's application reads the helper's
// registration (prepare) and calls the helper, which the manager starts for that call, and is answered,
// and launchctl print is answered every time. With code of their own preloaded (a library that erased its
// trace from the environment), each of their processes is refused by what it mapped at its first look,
// before its threads are read, as the manager says for each user, and its connections after that are
// refused on sight, never queued, as they are for the test user's application when it preloads the same
// (prepare asks more than once); with the application's program unaltered, their looks keep the judges
// busy and take their share of them.
TEST(TunClientChain, SixteenUsersKeepingTheManagersJudgesBusyCrowdOutNoOtherUser) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    const SlowManagerListings slow(10ms);
    Chain chain;
    const ManagerLog log;
    chain.approve();
    ReportFile folder;
    const fs::path hidden = folder.dir / "libhidden.so";
    fs::copy_file(TOLM_SELF_SCRUBBING_MODULE, hidden);
    const std::vector<std::pair<std::string, std::string>> preloaded = {{"LD_PRELOAD", hidden.string()}};
    const json refused = chain.user->run_app("prepare", bundled_app(), preloaded);
    EXPECT_NE(refused.value("prepared", "enabled"), "enabled") << refused.dump();
    const TestUser neighbour(kTestUid + 1);
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {"code of their own preloaded", preloaded},
        {"the application's program unaltered", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop_the_helper();
        PlaceHolders busy(0);
        keep_busy_as(busy, kFirstFlooder, 16, "busy:manager:200:0:16", c.env);
        const json r = neighbour.run_app("prepare,call");
        EXPECT_EQ(r.value("prepared", ""), "enabled") << r.dump();
        EXPECT_EQ(r.value("call", ""), "answered") << r.dump() << "\n" << helper_log(neighbour.home());
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(launchd::launchctl({"print", "system/com.tolm.helper"}).exit, 0) << "print " << i;
    }
    // Each process with code of its own was refused for what it mapped, and then on sight.
    const std::string said = log.text();
    const std::string mapped = "映射了系统库目录以外的代码 " + hidden.string();
    for (uid_t uid = kFirstFlooder; uid < kFirstFlooder + 16; ++uid)
        EXPECT_NE(said.find(fmt::format("拒绝代表应用包：uid {}：pid ", uid)), std::string::npos) << uid;
    EXPECT_NE(said.find(fmt::format("拒绝代表应用包：uid {}：pid ", kTestUid)), std::string::npos);
    EXPECT_NE(said.find(fmt::format("排队前拒绝：uid {}：pid ", kTestUid)), std::string::npos);
    EXPECT_NE(said.find(mapped), std::string::npos) << said.substr(0, 4000);
}

// Four users' applications run many threads and connect to the helper again and again, while the helper's
// listings of a process's threads are slowed so that their checks take seconds: another user's calls are
// answered every time, by the same helper; with more threads than the application runs, with fewer (some
// coming and going), and with the listings slowed so far that each of their checks outlasts another user's
// call, so that the four hold their shares of the places for connections being judged all along: they
// would hold all 32 of them but for the places kept for users who hold none there, and another user's
// call would then wait for one of their checks to end.
TEST(TunClientChain, UsersWhoseChecksTakeLongLeaveAnotherUsersCallsAnswered) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    chain.approve();
    const TestUser neighbour(kTestUid + 1);
    const struct {
        std::string role;
        std::chrono::microseconds listing_pause;
    } cases[] = {
        {"busy:helper:2000:0:40", 10ms},
        // With their forty connecting threads, under the bound.
        {"busy:helper:900:1:40", 10ms},
        {"busy:helper:900:0:40", 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        stop_the_helper();
        give_the_helper({{"TOLM_TEST_SLOW_THREAD_LISTING", std::to_string(c.listing_pause.count())}});
        ASSERT_EQ(chain.user->run_app("call").value("call", ""), "answered")
            << helper_log(chain.user->home());
        const pid_t helper = Chain::helper_pid();
        PlaceHolders busy(helper);
        keep_busy_as(busy, kFirstFlooder, 4, c.role);
        expect_answered_five_times(neighbour);
        expect_still_answered(chain, helper);
    }
}

// What `ps` says of when the process `pid` started, as the helper reads it.
std::string started_as_ps_says(pid_t pid) {
    base::ProcessOptions o;
    o.set_env = {{"LC_ALL", "C"}};
    auto ran = base::run("/bin/ps", {"-o", "lstart=", "-p", std::to_string(pid)}, o);
    return ran ? std::string(base::utf8::trim(ran->stdout_bytes)) : "";
}

// A process that ends at SIGTERM, as a core does, or one that ignores it (`ignores_sigterm`) and ends only
// when killed, this test's child, which it reaps the moment it ends (within a minute) and whose number
// another user's process then takes (forced in the chain's process namespace): taker(), once that
// happened. Both are ended in any case.
class NumberPassedOn {
  public:
    explicit NumberPassedOn(bool ignores_sigterm)
        : process_(testing::fork_as(0,
                                    [ignores_sigterm] {
                                        if (ignores_sigterm)
                                            ::signal(SIGTERM, SIG_IGN);
                                        while (true)
                                            ::pause();
                                    })),
          watch_([this] {
              const auto deadline = std::chrono::steady_clock::now() + 60s;
              while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                  if (::waitpid(process_, nullptr, WNOHANG) == process_) {
                      reaped_ = true;
                      taker_ = testing::idle_process_numbered(process_, kTestUid + 1);
                      return;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~NumberPassedOn() {
        stop_ = true;
        if (watch_.joinable())
            watch_.join();
        if (!reaped_ && process_ > 0) {
            ::kill(process_, SIGKILL);
            ::waitpid(process_, nullptr, 0);
        }
        if (taker_ > 0 && ::kill(taker_, SIGKILL) == 0)
            ::waitpid(taker_, nullptr, 0);
    }
    pid_t pid() const { return process_; }
    // Once the process was reaped and its number taken (-1 when it did not end within the minute).
    pid_t taker() {
        if (watch_.joinable())
            watch_.join();
        return taker_;
    }

  private:
    pid_t process_;
    std::atomic<bool> stop_{false};
    bool reaped_ = false;
    pid_t taker_ = -1;
    std::jthread watch_;
};

// How long the helper's start-up sweep took, as the helper says it on its standard error ("启动
// sweep=<ms>ms"), in its latest line of that; nothing when none was said.
std::optional<long> sweep_ms(const std::string& log) {
    const std::string mark = "启动 sweep=";
    const auto at = log.rfind(mark);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtol(log.c_str() + at + mark.size(), nullptr, 10);
}

// The application's status probe waits this long for the helper (tun/backend): the helper's first call,
// which waits behind its start-up sweep, fails when the sweep alone holds it longer.
constexpr long kProbeWaitMs = 3000;

// A core left by a helper's earlier run (its pid file as the helper writes it) ends at the new helper's
// start-up sweep, asked politely or, when it ignores that, killed, and another user's process takes its
// number at once: the sweep leaves that process alone, and holds the helper's first call, which waits behind
// it, for less than the application's own wait for the helper.
TEST(TunClientChain, TheStartUpSweepLeavesAProcessThatTookTheLeftCoresNumberAlone) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const ManagerLog log;
    chain.approve();
    const fs::path tun_dir = "/var/lib/tolm/tun";
    fs::create_directories(tun_dir);
    fs::permissions(tun_dir.parent_path(), fs::perms(0755));
    fs::permissions(tun_dir, fs::perms(0700));
    for (const bool ignores_sigterm : {false, true}) {
        SCOPED_TRACE(ignores_sigterm ? "a core that ignores SIGTERM" : "a core that ends at SIGTERM");
        stop_the_helper();
        NumberPassedOn core(ignores_sigterm);
        ASSERT_GT(core.pid(), 0);
        std::ofstream(tun_dir / "sing-box.pid")
            << fmt::format("{}\n{}\n{}\n", core.pid(), started_as_ps_says(core.pid()),
                           fs::read_symlink(fmt::format("/proc/{}/exe", core.pid())).string());
        const json r = chain.user->run_app("call");
        const pid_t taker = core.taker();
        EXPECT_EQ(r.value("call", ""), "answered") << r.dump() << "\n" << log.text();
        ASSERT_EQ(taker, core.pid()) << "the sweep did not end the core, or the number was not taken: "
                                     << log.text();
        // The sweep is done once it removed the pid file, its last step.
        EXPECT_TRUE(testing::eventually([&] { return !fs::exists(tun_dir / "sing-box.pid"); }, 60s, 50ms));
        EXPECT_FALSE(testing::process_ended(taker)) << "the process that took the number was signalled";
        const auto swept = sweep_ms(log.text());
        ASSERT_TRUE(swept) << log.text();
        EXPECT_LT(*swept, kProbeWaitMs) << log.text();
    }
}

// The other edition's tunnel runs (its core under that edition's runtime folder, started by its helper)
// as the application starts one: the helper, about to stop that core, is held (the test build's hook)
// while the core ends and another user's process takes its number. The helper leaves that process alone
// and the start goes on.
TEST(TunClientChain, TheTakeOverOfTheOtherEditionsTunnelLeavesAProcessThatTookItsCoresNumberAlone) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain;
    const fs::path hold = "/run/tolm-test-hold-take-over";
    give_the_helper({{"TOLM_TEST_HOLD_TAKE_OVER", hold.string()}});
    chain.approve();
    // The other edition: its helper (a shell under that name) runs its core (sleep under that name).
    const fs::path other = "/var/lib/tolm-cli";
    const fs::path core_dir = other / "runtime" / std::string(64, 'a');
    fs::create_directories(core_dir);
    fs::copy_file("/bin/sleep", core_dir / "sing-box");
    fs::copy_file("/bin/sh", other / "tolm-cli-helper");
    const fs::path core_pid = other / "core.pid";
    base::ProcessOptions o;
    o.kill_group_on_drop = true;
    o.new_process_group = true;
    base::Child other_helper = base::Child::spawn((other / "tolm-cli-helper").string(),
                                                  {"-c", "\"$0\" 600 & echo $! > \"$1\"; wait",
                                                   (core_dir / "sing-box").string(), core_pid.string()},
                                                  o)
                                   .value();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(core_pid); }, 10s, 10ms));
    const pid_t core = std::stoi(base::read_file(core_pid).value());
    struct Release {
        const fs::path& hold;
        ~Release() { fs::remove(hold); }
    } release{hold};

    ReportFile report;
    base::Child app = chain.user->spawn_app("gate,start,stop", {}, report.path);
    ASSERT_TRUE(testing::eventually(
        [&] { return base::read_file(hold).value_or("") == std::to_string(core); }, 120s, 20ms))
        << "the helper did not come to the other edition's core: " << helper_log(chain.user->home());
    // The core ends (its helper reaps it), and another user's process takes its number.
    ASSERT_EQ(::kill(core, SIGKILL), 0);
    ASSERT_TRUE(testing::eventually([&] { return testing::process_ended(core); }, 10s, 1ms));
    const pid_t taker = testing::idle_process_numbered(core, kTestUid + 1);
    struct Ended {
        pid_t pid;
        ~Ended() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        }
    } ended{taker};
    ASSERT_EQ(taker, core) << "the number was not taken";
    fs::remove(hold);
    ASSERT_TRUE(app.wait(120s));
    const auto lines = report_lines(report.path);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().contains("pid")) << lines.back().dump() << "\n"
                                              << helper_log(chain.user->home());
    EXPECT_FALSE(testing::process_ended(taker)) << "the process that took the number was signalled";
}

}  // namespace
}  // namespace tolm::tun_service
