#include "platform/launchd/launchd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/namespaces.hpp"
#include "base/peer_check.hpp"
#include "base/process_handle.hpp"
#include "base/process_hold.hpp"
#include "base/refusal_tally.hpp"
#include "base/socket_sender.hpp"
#include "base/test_hold.hpp"
#include "platform/launchd/control.hpp"
#include "platform/launchd/judges.hpp"

extern char** environ;

namespace tolm::launchd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A control request: one line of at most this many bytes within this time of the greeting; requests are
// flat objects.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr auto kRequestWait = std::chrono::seconds(2);
// A connection whose process is being looked at (or waits for its turn: its own user's earlier connections
// first) is given up after this long, a client's own wait.
constexpr auto kLookWait = std::chrono::seconds(10);
// Judges' threads, and how they share them out (judges.hpp): users whose looks took long lately (a
// quarter of a look's budget, counted for half as much five seconds on) may keep all but one busy, each for
// its looks' budget, while the look of a user who has sent nothing costly starts on the one left.
constexpr JudgesShare kJudgesShare{
    .threads = 4, .kept = 1, .costly = base::kJudgementBudget / 4, .half_life = std::chrono::seconds(5)};
// The greeting and the answer are a line each, far less than a socket's buffer: one that cannot go out at
// once is a peer that does not read, and the loop, which serves everyone, does not wait for it longer.
constexpr auto kReplyWait = std::chrono::milliseconds(250);
constexpr std::uint32_t kMaxRequestDepth = 8;
// Control connections waiting for their request: each user's share, and all of them together (below the
// daemon's 1024 descriptors).
constexpr std::size_t kMaxPendingPerUser = 16;
constexpr std::size_t kMaxPending = 512;
// A connection waiting for less than this is not ended for its own user's next one: a user who connects
// without end is turned away at once rather than judged again and again.
constexpr auto kSettled = std::chrono::seconds(1);
// Processes remembered as refused for their life (a few hundred bytes each).
constexpr std::size_t kMaxRefusedProcesses = 4096;
// Refusals are said once per user, reason and this long (base/refusal_tally.hpp).
constexpr auto kRefusalInterval = std::chrono::seconds(10);
// How much the loop's thread, which answers every user and starts the jobs, is raised above the daemon's
// other threads and the users' processes: users who keep the processors busy (with threads of their own,
// or with looks at them on the judges) must not starve it. What it does for a connection has bounds of its
// own (reads of fixed size), so however hard a user connects, it holds one processor at most.
constexpr int kLoopRaise = 10;
// Connections taken from the control socket's queue in one turn of the loop: a user who connects without end
// must not keep the loop from reading and answering.
constexpr std::size_t kAcceptsPerTurn = 256;
// Each socket's queue of connections not taken yet: short, so that one made while a user floods the socket
// waits behind few others (a connect that finds the queue full waits for room: the clients' do).
constexpr int kListenBacklog = 32;

constexpr long kErrorInvalidSignature = 9;
constexpr long kErrorJobNotFound = 3;
constexpr long kErrorNotPermitted = 1;

void say(const std::string& line) {
    std::fprintf(stderr, "tolm-launchd: %s\n", line.c_str());
}

int listen_unix(const fs::path& path, mode_t mode) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), mode);
    return fd;
}

json fail(long code, const std::string& description) {
    return {{"ok", false},
            {"error", {{"domain", "SMAppServiceErrorDomain"}, {"code", code}, {"description", description}}}};
}

json printed(int exit, std::string output) {
    return {{"ok", exit == 0}, {"exit", exit}, {"output", std::move(output)}};
}

// "system/<label>" → ("system", label); "gui/<uid>/<label>" → ("gui/<uid>", label).
std::optional<std::pair<std::string, std::string>> split_target(const std::string& target) {
    if (target.rfind("system/", 0) == 0 && target.size() > 7)
        return std::make_pair(std::string("system"), target.substr(7));
    if (target.rfind("gui/", 0) == 0) {
        const auto slash = target.find('/', 4);
        if (slash != std::string::npos && slash > 4 && slash + 1 < target.size())
            return std::make_pair(target.substr(0, slash), target.substr(slash + 1));
    }
    return std::nullopt;
}

// A member of a request as text, or `fallback` when it is absent or of another type: requests come from any
// local user, and a value of the wrong type must not take the daemon down.
std::string text_of(const json& request, const char* key, const char* fallback = "") {
    const std::string* text = base::json_text_member(request, key);
    return text != nullptr ? *text : std::string(fallback);
}

bool flag_of(const json& request, const char* key) {
    const json* value = base::json_member(request, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string not_found_text(const std::string& domain, const std::string& label) {
    return fmt::format("Could not find service \"{}\" in domain for {}", label,
                       domain == "system" ? "system" : "user gui: " + domain.substr(4));
}

// Ends every process left in the session a job's program led (spawn makes each program a session leader;
// its children stay in that session unless they leave it on purpose). Several passes catch what forks
// meanwhile. Each process is held before its status is read and signalled only through what was held: one
// that ends in between, and whose number another process takes (any user's, of any session), is not
// signalled by root. Test builds hold before each signal at `hold` (LaunchdConfig).
void end_session(pid_t session, [[maybe_unused]] const fs::path& hold) {
    if (session <= 1 || session == ::getsid(0))
        return;
    for (int pass = 0; pass < 5; ++pass) {
        bool any = false;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // (Process numbers stay far below a billion.)
            if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto held = base::read_held(static_cast<std::uint32_t>(std::stoul(name)),
                                              [&] { return base::read_file(it->path() / "stat"); });
            if (!held || !held->reading)
                continue;
            const std::string& stat = *held->reading;
            // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ...": the name may hold anything but ends at
            // the last parenthesis.
            const auto close = stat.rfind(')');
            char state = 0;
            long ppid = 0, group = 0, sid = 0;
            if (close == std::string::npos ||
                std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &group, &sid) != 4)
                continue;
            if (sid != session || state == 'Z' || state == 'X')
                continue;
#ifdef TOLM_LAUNCHD_TEST_HOOKS
            base::hold_at(hold, name);
#endif
            (void)held->process.signal(SIGKILL);
            any = true;
        }
        if (!any)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// When the process `pid` started (clock ticks since boot, the 22nd field of its first thread's stat, which
// the kernel writes without going through the other threads, as it does for the process's own), through its
// /proc directory or by its number: with its number it names one process, not whichever takes the number
// after it ended. Nothing when it cannot be read.
std::optional<unsigned long long> start_time_in(int proc_dir, pid_t pid) {
    const auto stat = base::read_proc_file(proc_dir, fmt::format("task/{}/stat", pid).c_str(), 64 * 1024);
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos)
        return std::nullopt;
    unsigned long long started = 0;
    // After the name: state, then 18 numbers, then the start time.
    if (std::sscanf(stat->c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &started) != 1)
        return std::nullopt;
    return started;
}

// How many threads the process runs, by its status (0 when it cannot be read).
std::size_t threads_in(int proc_dir) {
    const auto status = base::read_proc_file(proc_dir, "status", 64 * 1024);
    const auto threads = status ? base::status_number(*status, "Threads:") : std::nullopt;
    return threads && *threads > 0 ? static_cast<std::size_t>(*threads) : 0;
}

base::UniqueFd proc_dir_of(pid_t pid) {
    return base::UniqueFd(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<unsigned long long> start_time(pid_t pid) {
    const base::UniqueFd dir = proc_dir_of(pid);
    return dir ? start_time_in(dir.get(), pid) : std::nullopt;
}

// Runs on a judge's thread (judges.hpp): whether the process may still speak for the bundle its program
// belongs to, by what it started with and mapped to run, and as far as another process of its user taking
// hold of it goes (a tracer of any of its threads, or its memory open to them); what a glance tells was
// looked at before the look was queued. All of it costs the more the more the process holds, which the
// judges count to its user.
Finding look(const Look& l) {
    const pid_t pid = l.peer.pid;
    Finding found{l, l.bundle};
    const auto deadline = Clock::now() + base::kJudgementBudget;
    const base::UniqueFd dir = proc_dir_of(pid);
    struct stat program {};
    if (!dir || ::fstatat(dir.get(), "exe", &program, 0) != 0) {
        found.bundle = base::err(fmt::format("pid {} 已结束", pid));
    } else if (auto refused = base::refused_for_its_code(dir.get(), pid, program)) {
        found.bundle = base::err(std::move(refused->why));
        found.for_life = refused->for_life;
    } else if (auto held = base::steerable_by_its_user(dir.get(), pid, deadline)) {
        found.bundle = base::err(std::move(*held));
    }
    // The process that was looked at is the one that connected (and sent the request), not one that took its
    // number meanwhile.
    if (!l.started || !dir || start_time_in(dir.get(), pid) != l.started)
        found.bundle = base::err(fmt::format("pid {} 已结束", pid));
    return found;
}

}  // namespace

struct Launchd::Impl {
    LaunchdConfig config;
    JobStore store;
    int control = -1;
    // The nice value the loop's thread had before it was raised: the jobs it starts run at that.
    int jobs_niceness = 0;
    struct Live {
        pid_t pid = 0;
        Clock::time_point started{};
        Clock::time_point throttled_until{};
        bool relaunch = false;       // its plist keeps it alive and its program ended
        std::vector<int> listeners;  // system daemons: one per mach service
        std::vector<fs::path> sockets;
    };
    std::map<std::string, Live> live;  // by domain + "/" + label
    // Control connections not answered yet, read as bytes arrive so that an idle one holds up nobody.
    // Each is judged as it is accepted (the bundle its process's program belongs to) and then greeted with
    // a random value its request must carry: what the process wrote before it was judged (before it turned
    // into a bundle's program) cannot carry it. A request for a bundle waits for a second look at the
    // process before it is answered.
    struct Pending {
        // A judge looks at its process before its greeting, it waits for its request, or its request waits
        // for the second look; or its process, a bundle's program, was refused for what it started with or
        // mapped to run and has another connection waiting here, and it gets nothing, not even the
        // greeting, until its time is up: it costs its user one of that user's places for as long as a slow
        // look would, so that a process that connects again and again comes no faster than it would if it
        // were looked at (a greeting at once would let its connections in and out as fast as the loop
        // answers, crowding everyone's connects). One that asks one thing at a time is told why it is
        // refused.
        enum class Stage { Judging, Greeted, Looking, Refused };
        std::uint64_t id = 0;
        Stage stage = Stage::Judging;
        int fd = -1;
        ucred peer{};
        std::string buffer;
        Clock::time_point accepted;
        Clock::time_point deadline;
        std::string nonce;
        std::optional<unsigned long long> started;  // the process's start time when it was judged
        base::Result<fs::path, std::string> bundle = base::err(std::string());
        // Whether it shares this daemon's pid and user namespaces: only then does the sender its bytes carry
        // tell whether the judged process sent them.
        bool own_namespaces = false;
        pid_t sender = base::kUnknownSender;
        std::size_t threads = 0;  // its process's, at its last glance
        json request;             // the request waiting for its look
    };
    std::vector<Pending> pending;
    std::uint64_t accepted = 0;
    // Processes (number and start time) a glance refused for their life: each of their next connections is
    // refused on sight, without reading them again.
    std::map<std::pair<pid_t, unsigned long long>, std::string> refused_for_life;
    base::RefusalTally refusals{kRefusalInterval, [](const std::string& line) { say(line); }};
    // This daemon's own, read as it starts, before any look.
    std::optional<base::Namespaces> namespaces;
    Judges judges{look, kJudgesShare};

    explicit Impl(LaunchdConfig c) : config(std::move(c)), store(config.state_file) {}

    static std::string key(const Job& job) { return job.domain + "/" + job.label; }
    Live& live_of(const Job& job) { return live[key(job)]; }

    std::optional<Plist> plist_of(const Job& job) {
        auto p = read_plist(plist_path(job.bundle, job.kind(), job.plist_name));
        if (!p) {
            say(p.error());
            return std::nullopt;
        }
        return *p;
    }

    void open_listeners(const Job& job);
    void close_listeners(const Job& job);
    bool spawn(const Job& job);
    void stop_job(const Job& job, bool wait);
    void reap();
    void relaunch_kept_alive();
    void refuse_waiting(Live& l);
    json handle(const json& request, const Pending& from);
    // `bundle`: what the look at the process when its request came found.
    json handle_bundle_request(const json& request, const Pending& from,
                               const base::Result<fs::path, std::string>& bundle);
    // What one request line of `p` gets: an answer (`answer`, the line to send back), nothing (it may not
    // be served), or a look at its process first (kept in `p`).
    enum class Next { Answer, Nothing, Look };
    Next take_request(const std::string& line, Pending& p, std::string& answer);
    // The answer to a request, or the "internal error" answer when handling it failed.
    std::string answer_of(const std::function<json()>& handled);
    void accept_control();
    // The bundle whose program a newly accepted connection's process runs, and whether it shares this
    // daemon's namespaces: what it costs has bounds of the daemon's own (the program is one of the trusted
    // bundles' or is not read). A bundle's program gets a glance (base/peer_check.hpp) before its look is
    // queued; whether another process may steer it, which costs the more the more threads it runs, a judge
    // looks at next.
    void look_at_program(Pending& p);
    // Why the bundle's program that `p`'s process runs (its /proc directory `dir`) speaks for no bundle, by
    // a glance or as a process refused for its life already, and whether for its life; nothing when a judge
    // is to look (and `p` then holds how many threads the look will read). Each refusal is said (counted per
    // user).
    std::optional<base::PeerRefusal> refused_at_a_glance(int dir, Pending& p);
    // `p`'s process is refused for its life for `why`: its connections from now on are refused on sight.
    void refuse_for_life(const Pending& p, const std::string& why);
    // Whether the process of `p` has another connection waiting here.
    bool another_of_its_process(const Pending& p) const;
    // Sends the greeting; false when it cannot go out.
    bool greet(Pending& p);
    // Greets the connections whose first look is done and answers those whose second look is.
    void take_findings();
    // Ends a pending connection (its looks not begun are dropped).
    void close_pending(const Pending& p);
    // Room for one more pending connection of `uid`. When all are taken, the oldest of the user who holds
    // most goes, whatever part of a request it has sent (a request that has come whole is answered at
    // once); at the newcomer's own share, or when nobody holds more than it does, its own oldest, once that
    // has waited kSettled. False when there is no room.
    bool make_room(uid_t uid);
    // Reads what arrived on the greeted connections marked readable (by their place in `pending`), answers
    // each whole request (or hands it to a look) and drops the connections that are done, broken or past
    // their deadline.
    void serve_pending(const std::vector<bool>& readable);
};

void Launchd::Impl::open_listeners(const Job& job) {
    Live& l = live_of(job);
    if (job.kind() != JobKind::Daemon || !job.approved || !l.listeners.empty())
        return;
    auto plist = plist_of(job);
    if (!plist)
        return;
    for (const auto& service : plist->mach_services) {
        const fs::path path = config.socket_dir / service;
        const int fd = listen_unix(path, 0666);
        if (fd < 0) {
            say(fmt::format("无法监听 {}：{}", path.string(), std::strerror(errno)));
            continue;
        }
        // Connections carry their senders' credentials from the first byte on, also those made before the
        // daemon runs, as XPC tells a service who sent each message.
        const int pass_credentials = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0)
            say(fmt::format("{} 不能传递对端凭据：{}", path.string(), std::strerror(errno)));
        l.listeners.push_back(fd);
        l.sockets.push_back(path);
    }
}

void Launchd::Impl::close_listeners(const Job& job) {
    Live& l = live_of(job);
    for (int fd : l.listeners)
        ::close(fd);
    for (const auto& p : l.sockets)
        ::unlink(p.c_str());
    l.listeners.clear();
    l.sockets.clear();
}

// Starts the job's program, after checking that it is still a signed program of a trusted bundle.
bool Launchd::Impl::spawn(const Job& job) {
    Live& l = live_of(job);
    auto plist = plist_of(job);
    if (!plist)
        return false;
    const fs::path program = job.bundle / plist->bundle_program;
    auto bundle = trusted_bundle_of(program, config.trust);
    if (!bundle || *bundle != job.bundle) {
        say(fmt::format("拒绝启动 {}：{}", job.label, bundle ? "程序不在登记的包里" : bundle.error()));
        return false;
    }
    // The job's user, copied out of the lookup's buffer, which ends with the block.
    struct User {
        std::string name;
        gid_t gid = 0;
    };
    std::optional<User> user;
    std::string home;
    if (auto uid = job.uid()) {
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(*uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
            say(fmt::format("拒绝启动 {}：没有 uid {} 的用户", job.label, *uid));
            return false;
        }
        user = User{pw.pw_name, pw.pw_gid};
        home = pw.pw_dir;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool session_of_root =
            entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
        if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && !(user && session_of_root))
            env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : plist->environment)
        env_text.push_back(name + "=" + value);
    if (user) {
        env_text.push_back("HOME=" + home);
        env_text.push_back("USER=" + user->name);
        env_text.push_back("LOGNAME=" + user->name);
        // The user's desktop session, as a GUI domain's jobs find it (the proxy settings live there).
        const std::string runtime_dir = fmt::format("/run/user/{}", *job.uid());
        std::error_code ec;
        if (fs::exists(runtime_dir + "/bus", ec)) {
            env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
            env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");
        }
    } else {
        env_text.push_back("HOME=/var/root");
    }
    const std::string uid_name = user ? user->name : "";
    const gid_t gid = user ? user->gid : 0;
    const pid_t pid = ::fork();
    if (pid < 0) {
        say(fmt::format("无法启动 {}：{}", job.label, std::strerror(errno)));
        return false;
    }
    if (pid == 0) {
        ::setsid();
        (void)::setpriority(PRIO_PROCESS, 0, jobs_niceness);
        int next = 3;
        for (int fd : l.listeners) {
            // dup2 onto the expected numbers in order, clearing close-on-exec. The socket stays non-blocking:
            // its flags are shared with this daemon's copy.
            const int target = next++;
            if (fd != target)
                ::dup2(fd, target);
            ::fcntl(target, F_SETFD, 0);
        }
        if (!l.listeners.empty()) {
            env_text.push_back(fmt::format("LISTEN_FDS={}", l.listeners.size()));
            env_text.push_back(fmt::format("LISTEN_PID={}", ::getpid()));
        }
        if (user) {
            if (::setgid(gid) != 0 || ::initgroups(uid_name.c_str(), gid) != 0 || ::setuid(*job.uid()) != 0)
                ::_exit(126);
            if (::chdir(home.c_str()) != 0)
                (void)::chdir("/");
        } else {
            (void)::chdir("/");
        }
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    l.pid = pid;
    l.started = Clock::now();
    say(fmt::format("启动 {} pid={}", job.label, pid));
    return true;
}

// The waiting clients learn at once that nothing will serve them.
void Launchd::Impl::refuse_waiting(Live& l) {
    for (int fd : l.listeners) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                break;
            ::close(c);
        }
    }
}

void Launchd::Impl::stop_job(const Job& job, bool wait) {
    Live& l = live_of(job);
    if (l.pid <= 0)
        return;
    ::kill(l.pid, SIGTERM);
    if (!wait)
        return;
    const pid_t pid = l.pid;
    l.pid = 0;
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            end_session(pid, config.hold_session_end);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    end_session(pid, config.hold_session_end);
}

// Waits for its own jobs only: in a process that also runs other children (a test's), a wait for any child
// would take their exit statuses from under them.
void Launchd::Impl::reap() {
    for (const auto& job : store.all()) {
        Live& l = live_of(job);
        if (l.pid <= 0)
            continue;
        int status = 0;
        const pid_t pid = ::waitpid(l.pid, &status, WNOHANG);
        if (pid != l.pid)
            continue;
        l.pid = 0;
        // What the program started must not outlive it: a root daemon's children would go on unwatched.
        end_session(pid, config.hold_session_end);
        const bool orderly = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 75);
        say(fmt::format("{} pid={} 结束：{}", key(job), pid,
                        WIFEXITED(status) ? fmt::format("退出码 {}", WEXITSTATUS(status))
                                          : fmt::format("信号 {}", WTERMSIG(status))));
        // Not more than one start per throttle interval after a failure; a job that ran longer than that
        // starts again at once.
        if (!orderly)
            l.throttled_until = l.started + config.throttle;
        const auto plist = plist_of(job);
        const KeepAlive keep = plist ? plist->keep_alive : KeepAlive::Never;
        l.relaunch = keep == KeepAlive::Always || (keep == KeepAlive::AfterFailure && !orderly);
    }
}

void Launchd::Impl::relaunch_kept_alive() {
    const auto now = Clock::now();
    for (const auto& job : store.all()) {
        Live& l = live_of(job);
        if (!l.relaunch || l.pid > 0 || l.throttled_until > now)
            continue;
        l.relaunch = false;
        if (job.approved && !spawn(job))
            l.throttled_until = now + config.throttle;
    }
}

json Launchd::Impl::handle_bundle_request(const json& request, const Pending& from,
                                          const base::Result<fs::path, std::string>& bundle) {
    const ucred& peer = from.peer;
    const std::string verb = text_of(request, "verb");
    const JobKind kind = text_of(request, "kind") == "agent" ? JobKind::Agent : JobKind::Daemon;
    const std::string plist_name = text_of(request, "plist");
    const std::string domain = kind == JobKind::Daemon ? "system" : fmt::format("gui/{}", peer.uid);
    if (!bundle) {
        if (verb == "status")
            return {{"ok", true}, {"status", "not_found"}};
        return fail(kErrorInvalidSignature, "Codesigning failure: " + bundle.error());
    }
    const fs::path plist_file = plist_path(*bundle, kind, plist_name);
    auto plist = plist_name.find('/') == std::string::npos
                     ? read_plist(plist_file)
                     : base::Result<Plist, std::string>(base::err(std::string("bad name")));
    Job* job = store.find_by_plist(domain, *bundle, plist_name);
    if (verb == "status") {
        if (!plist)
            return {{"ok", true}, {"status", "not_found"}};
        if (job == nullptr)
            return {{"ok", true}, {"status", "not_registered"}};
        return {{"ok", true}, {"status", job->approved ? "enabled" : "requires_approval"}};
    }
    if (verb == "register") {
        if (!plist)
            return fail(kErrorJobNotFound, "JobNotFound: " + plist.error());
        Job fresh;
        fresh.label = plist->label;
        fresh.domain = domain;
        fresh.bundle = *bundle;
        fresh.plist_name = plist_name;
        const Job* before = store.find(domain, plist->label);
        fresh.approved =
            kind == JobKind::Agent || (before != nullptr && before->approved && before->bundle == *bundle);
        if (before != nullptr && before->bundle != *bundle) {
            stop_job(*before, true);
            close_listeners(*before);
        }
        Job& added = store.add(std::move(fresh));
        if (auto saved = store.save(); !saved)
            return fail(kErrorNotPermitted, saved.error());
        open_listeners(added);
        if (added.kind() == JobKind::Agent && live_of(added).pid <= 0)
            spawn(added);  // agents run at load
        return {{"ok", true}, {"status", added.approved ? "enabled" : "requires_approval"}};
    }
    if (verb == "unregister") {
        if (job == nullptr)
            return fail(kErrorJobNotFound, "JobNotFound: the job is not registered");
        const Job gone = *job;
        stop_job(gone, true);
        close_listeners(gone);
        store.remove(gone.domain, gone.label);
        live.erase(key(gone));
        if (auto saved = store.save(); !saved)
            return fail(kErrorNotPermitted, saved.error());
        return {{"ok", true}};
    }
    return {{"ok", false}, {"error", {{"description", "unknown verb"}}}};
}

namespace {

// The requests whose answer depends on the bundle the process speaks for.
bool is_bundle_verb(const std::string& verb) {
    return verb == "status" || verb == "register" || verb == "unregister";
}

}  // namespace

json Launchd::Impl::handle(const json& request, const Pending& from) {
    const ucred& peer = from.peer;
    const std::string verb = text_of(request, "verb");
    if (is_bundle_verb(verb))
        return handle_bundle_request(request, from, from.bundle);
    auto target = split_target(text_of(request, "target"));
    if (!target)
        return printed(64, "Unrecognized target specifier.\n");
    auto [domain, label] = *target;
    Job* job = store.find(domain, label);
    const bool loaded = job != nullptr && job->approved;
    if (verb == "print") {
        if (!loaded)
            return printed(113, not_found_text(domain, label) + "\n");
        Live& l = live_of(*job);
        std::string out = fmt::format("{}/{} = {{\n", domain == "system" ? "system" : domain, label);
        out += fmt::format("\tactive count = {}\n", l.pid > 0 ? 1 : 0);
        out += fmt::format("\tpath = {}\n", plist_path(job->bundle, job->kind(), job->plist_name).string());
        out += fmt::format("\tstate = {}\n", l.pid > 0 ? "running" : "waiting");
        if (l.pid > 0)
            out += fmt::format("\tpid = {}\n", l.pid);
        out += "}\n";
        return printed(0, out);
    }
    // A user may restart the agents of the user's own domain; everything else is root's.
    const bool own_domain = domain == fmt::format("gui/{}", peer.uid);
    if (peer.uid != 0 && !(verb == "kickstart" && own_domain))
        return printed(1, "Operation not permitted while System Integrity Protection is engaged\n");
    if (verb == "approve") {
        if (job == nullptr || job->kind() != JobKind::Daemon)
            return printed(113, not_found_text(domain, label) + "\n");
        job->approved = true;
        if (auto saved = store.save(); !saved)
            return printed(1, saved.error() + "\n");
        open_listeners(*job);
        say(fmt::format("root 允许了 {}", label));
        return printed(0, "");
    }
    if (verb == "kickstart") {
        if (!loaded)
            return printed(113, not_found_text(domain, label) + "\n");
        if (flag_of(request, "kill"))
            stop_job(*job, true);
        Live& l = live_of(*job);
        if (l.pid <= 0) {
            l.throttled_until = {};
            if (!spawn(*job))
                return printed(1, "Could not kickstart service\n");
        }
        return printed(0, "");
    }
    return printed(64, "Unrecognized subcommand: " + verb + "\n");
}

Launchd::Impl::Next Launchd::Impl::take_request(const std::string& line, Pending& p, std::string& answer) {
    auto request = base::parse_json(line, {base::DuplicateKeys::LastWins, kMaxRequestDepth});
    // Saying that a line is no request tells nobody anything.
    if (!request || !request->is_object()) {
        answer = printed(64, "bad request\n").dump();
        return Next::Answer;
    }
    const std::string* nonce = base::json_text_member(*request, "nonce");
    const auto nonce_bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    if (nonce == nullptr || !base::constant_time_equal(nonce_bytes(*nonce), nonce_bytes(p.nonce))) {
        refusals.refuse(
            p.peer.uid, "拒绝请求",
            fmt::format("pid {} 的请求没有带本连接的随机值（写在检查之前，或不是它写的）", p.peer.pid));
        return Next::Nothing;
    }
    // In namespaces of its own (an unprivileged user may make them), a process may name any of their
    // processes as the sender of what it sends, the judged one included: from there nothing tells who sent
    // a request. Of this daemon's pid namespace, only root may name another process.
    if (!p.own_namespaces) {
        refusals.refuse(p.peer.uid, "拒绝请求",
                        fmt::format("pid {} 在另一组进程或用户命名空间里，分不清请求是谁发的", p.peer.pid));
        return Next::Nothing;
    }
    // Every byte from the process that was judged, and still that process: not one it handed the connection
    // to, nor one that took its number after it ended.
    if (p.sender != p.peer.pid || !p.started || start_time(p.peer.pid) != p.started) {
        refusals.refuse(p.peer.uid, "拒绝请求",
                        fmt::format("发送者 pid {} 不是通过检查的 pid {}", p.sender, p.peer.pid));
        return Next::Nothing;
    }
    // The bundle as it was judged when the connection came, before the nonce the request carries existed,
    // provided no process of its user has taken hold of the process since: a glance, and then a judge looks
    // again.
    if (p.bundle && is_bundle_verb(text_of(*request, "verb"))) {
        const base::UniqueFd dir = proc_dir_of(p.peer.pid);
        const auto refused = dir && start_time_in(dir.get(), p.peer.pid) == p.started
                                 ? refused_at_a_glance(dir.get(), p)
                                 : base::PeerRefusal{fmt::format("pid {} 已结束", p.peer.pid)};
        if (refused) {
            answer = answer_of([&] {
                return handle_bundle_request(*request, p,
                                             base::Result<fs::path, std::string>(base::err(refused->why)));
            });
            return Next::Answer;
        }
        p.request = std::move(*request);
        return Next::Look;
    }
    answer = answer_of([&] { return handle(*request, p); });
    return Next::Answer;
}

std::string Launchd::Impl::answer_of(const std::function<json()>& handled) {
    try {
        return handled().dump();
    } catch (const std::exception& e) {
        say(fmt::format("处理请求失败：{}", e.what()));
        return printed(1, "internal error\n").dump();
    }
}

bool Launchd::Impl::make_room(uid_t uid) {
    std::map<uid_t, std::size_t> per_user;
    for (const auto& p : pending)
        ++per_user[p.peer.uid];
    const std::size_t mine = per_user[uid];
    uid_t over = uid;
    if (mine < kMaxPendingPerUser) {
        if (pending.size() < kMaxPending)
            return true;
        std::size_t most = mine;
        for (const auto& [user, count] : per_user)
            if (count > most) {
                most = count;
                over = user;
            }
    }
    // The vector is in the order the connections came: the first of that user's is its oldest. One of the
    // newcomer's own goes only once it has waited a while.
    const auto settled = Clock::now() - kSettled;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->peer.uid != over || (over == uid && it->accepted > settled))
            continue;
        refusals.refuse(over, "让出连接",
                        fmt::format("结束 pid {} 等待最久的连接，给其他连接让出位置", it->peer.pid));
        close_pending(*it);
        pending.erase(it);
        return true;
    }
    return false;
}

std::optional<base::PeerRefusal> Launchd::Impl::refused_at_a_glance(int dir, Pending& p) {
    const pid_t pid = p.peer.pid;
    if (!p.started)
        return base::PeerRefusal{fmt::format("pid {} 已结束", pid)};
    std::optional<base::PeerRefusal> refused;
    if (const auto known = refused_for_life.find({pid, *p.started}); known != refused_for_life.end()) {
        refused = base::PeerRefusal{known->second, true};
    } else if ((refused = base::refused_at_a_glance(dir, pid, namespaces)) && refused->for_life) {
        refuse_for_life(p, refused->why);
    }
    if (refused)
        refusals.refuse(p.peer.uid, "排队前拒绝", refused->why);
    else
        p.threads = threads_in(dir);
    return refused;
}

void Launchd::Impl::refuse_for_life(const Pending& p, const std::string& why) {
    if (!p.started)
        return;
    // Processes come and go: a full record starts again rather than grow.
    if (refused_for_life.size() >= kMaxRefusedProcesses)
        refused_for_life.clear();
    refused_for_life.emplace(std::make_pair(p.peer.pid, *p.started), why);
}

bool Launchd::Impl::another_of_its_process(const Pending& p) const {
    return std::any_of(pending.begin(), pending.end(), [&](const Pending& other) {
        return other.id != p.id && other.peer.pid == p.peer.pid && other.started == p.started;
    });
}

void Launchd::Impl::look_at_program(Pending& p) {
    const pid_t pid = p.peer.pid;
    // Opened first: should the process end and its number be taken meanwhile, what is read through it is
    // the one that ended, which reads as gone.
    const base::UniqueFd dir = proc_dir_of(pid);
    p.started = dir ? start_time_in(dir.get(), pid) : std::nullopt;
    const auto theirs = dir ? base::namespaces_of(dir.get()) : std::nullopt;
    p.own_namespaces = theirs && namespaces && *theirs == *namespaces;
    // A process refused for its life is refused on sight, at the cost of the reads above: its user may
    // connect without end.
    if (p.started && refused_for_life.contains({pid, *p.started})) {
        p.bundle = base::err(refused_at_a_glance(dir.get(), p)->why);
        p.stage = Pending::Stage::Refused;
        return;
    }
    char named[4096];
    const ssize_t n = dir ? ::readlinkat(dir.get(), "exe", named, sizeof named) : -1;
    p.bundle =
        n < 0 || static_cast<std::size_t>(n) >= sizeof named
            ? base::Result<fs::path, std::string>(base::err(fmt::format("读不到 pid {} 的程序", pid)))
            : trusted_bundle_of(fs::path(std::string(named, static_cast<std::size_t>(n))), config.trust);
    if (p.bundle)
        if (auto refused = refused_at_a_glance(dir.get(), p)) {
            p.bundle = base::err(std::move(refused->why));
            if (refused->for_life)
                p.stage = Pending::Stage::Refused;
        }
    // The process that was looked at is the one that connected, not one that took its number meanwhile.
    if (!p.started || start_time_in(dir.get(), pid) != p.started) {
        p.bundle = base::err(fmt::format("pid {} 已结束", pid));
        p.own_namespaces = false;
    }
}

bool Launchd::Impl::greet(Pending& p) {
    p.nonce = base::random_hex(16);
    if (!write_line(p.fd, json{{"nonce", p.nonce}}.dump(), Clock::now() + kReplyWait))
        return false;
    p.stage = Pending::Stage::Greeted;
    p.deadline = Clock::now() + kRequestWait;
    return true;
}

void Launchd::Impl::close_pending(const Pending& p) {
    ::close(p.fd);
    judges.forget(p.id);
}

void Launchd::Impl::take_findings() {
    for (Finding& found : judges.take()) {
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [&](const Pending& p) { return p.id == found.look.connection; });
        // Ended meanwhile (its deadline, or room made for another).
        if (it == pending.end())
            continue;
        Pending& p = *it;
        if (found.for_life) {
            refuse_for_life(p, found.bundle.error());
            refusals.refuse(p.peer.uid, "拒绝代表应用包", found.bundle.error());
        }
        if (found.look.kind == Look::Kind::Request && p.stage == Pending::Stage::Looking) {
            const std::string answer =
                answer_of([&] { return handle_bundle_request(p.request, p, found.bundle); });
            (void)write_line(p.fd, answer, Clock::now() + kReplyWait);
        } else if (found.look.kind == Look::Kind::Greeting && p.stage == Pending::Stage::Judging) {
            // A bundle's program that another process of its user may steer speaks for nobody: the
            // bundle's jobs are everyone's.
            p.bundle = std::move(found.bundle);
            // One refused for its life that connects again and again gets no greeting either, until its
            // time is up (see Pending).
            if (found.for_life && another_of_its_process(p)) {
                p.stage = Pending::Stage::Refused;
                continue;
            }
            if (greet(p))
                continue;
        }
        close_pending(p);
        pending.erase(it);
    }
}

void Launchd::Impl::accept_control() {
    for (std::size_t turn = 0; turn < kAcceptsPerTurn; ++turn) {
        const int c = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
            return;
        Pending p;
        p.fd = c;
        p.id = ++accepted;
        p.accepted = Clock::now();
        p.deadline = p.accepted + kLookWait;
        socklen_t len = sizeof p.peer;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &p.peer, &len) != 0) {
            ::close(c);
            continue;
        }
        if (!make_room(p.peer.uid)) {
            refusals.refuse(p.peer.uid, "拒绝连接",
                            fmt::format("uid {} 等待中的连接已达它的份额，而且都是刚来的", p.peer.uid));
            ::close(c);
            continue;
        }
        look_at_program(p);
        // The request's time starts with the greeting (greet), whose value it must carry: however long the
        // judging takes (a program read for the first time, a busy machine, its turn), that is not the
        // peer's time, and the judging has a wait of its own.
        if (p.bundle) {
            judges.submit(Look{.kind = Look::Kind::Greeting,
                               .connection = p.id,
                               .peer = p.peer,
                               .started = p.started,
                               .bundle = *p.bundle,
                               .threads = p.threads});
            p.deadline = Clock::now() + kLookWait;
        } else if (p.stage == Pending::Stage::Refused && another_of_its_process(p)) {
            p.deadline = Clock::now() + kLookWait;
        } else if (!greet(p)) {
            ::close(c);
            continue;
        }
        pending.push_back(std::move(p));
    }
}

void Launchd::Impl::serve_pending(const std::vector<bool>& readable) {
    const auto now = Clock::now();
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        bool done = now >= p.deadline;
        if (!done && i < readable.size() && readable[i]) {
            char chunk[4096];
            while (true) {
                const ssize_t n = base::receive_noting_sender(p.fd, chunk, sizeof chunk, p.sender);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                p.buffer.append(chunk, static_cast<std::size_t>(n));
                if (p.buffer.find('\n') != std::string::npos || p.buffer.size() > kMaxRequestBytes)
                    break;
            }
            if (const auto end = p.buffer.find('\n'); end != std::string::npos) {
                std::string answer;
                const Next next = take_request(p.buffer.substr(0, end), p, answer);
                if (next == Next::Answer)
                    (void)write_line(p.fd, answer, Clock::now() + kReplyWait);
                done = next != Next::Look;
                if (next == Next::Look) {
                    p.stage = Pending::Stage::Looking;
                    p.deadline = Clock::now() + kLookWait;
                    judges.submit(Look{.kind = Look::Kind::Request,
                                       .connection = p.id,
                                       .peer = p.peer,
                                       .started = p.started,
                                       .bundle = *p.bundle,
                                       .threads = p.threads});
                }
            } else if (p.buffer.size() > kMaxRequestBytes) {
                done = true;
            }
        }
        if (done)
            close_pending(p);
        else
            kept.push_back(std::move(p));
    }
    pending = std::move(kept);
    refusals.flush();
}

Launchd::Launchd(LaunchdConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Launchd::~Launchd() {
    Impl& s = *impl_;
    for (const auto& job : s.store.all())
        s.stop_job(job, true);
    for (const auto& job : s.store.all())
        s.close_listeners(job);
    for (const auto& p : s.pending)
        s.close_pending(p);
    if (s.control >= 0) {
        ::close(s.control);
        ::unlink((s.config.socket_dir / fs::path(kControlSocket).filename()).c_str());
    }
}

base::Result<void, std::string> Launchd::start() {
    Impl& s = *impl_;
    if (auto loaded = s.store.load(); !loaded)
        return loaded;
    std::error_code ec;
    fs::create_directories(s.config.socket_dir, ec);
    if (::chown(s.config.socket_dir.c_str(), 0, 0) != 0 || ::chmod(s.config.socket_dir.c_str(), 0755) != 0)
        return base::err(fmt::format("无法准备 {}：{}", s.config.socket_dir.string(), std::strerror(errno)));
    s.namespaces = base::namespaces_of(std::string("/proc/self"));
    if (!s.namespaces)
        return base::err(std::string("读不到自己的命名空间"));
    const fs::path control = s.config.socket_dir / fs::path(kControlSocket).filename();
    s.control = listen_unix(control, 0666);
    if (s.control < 0)
        return base::err(fmt::format("无法监听 {}：{}", control.string(), std::strerror(errno)));
    // Each request is checked to come from the process that was judged.
    const int pass_credentials = 1;
    if (::setsockopt(s.control, SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0)
        return base::err(fmt::format("{} 不能传递对端凭据：{}", control.string(), std::strerror(errno)));
    for (const auto& job : s.store.all()) {
        s.open_listeners(job);
        if (job.kind() == JobKind::Agent)
            continue;  // agents start when their user registers them again
    }
    say("就绪");
    return {};
}

void Launchd::run(const std::atomic<bool>& stop) {
    Impl& s = *impl_;
    // This thread alone (the judges keep theirs); without the right to raise it, it runs as it was.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    if (const int before = ::getpriority(PRIO_PROCESS, self); errno == 0) {
        s.jobs_niceness = before;
        (void)::setpriority(PRIO_PROCESS, self, before - kLoopRaise);
    }
    while (!stop.load()) {
        s.reap();
        s.relaunch_kept_alive();
        std::vector<pollfd> fds = {{s.control, POLLIN, 0}};
        std::vector<const Job*> owners = {nullptr};
        const auto now = Clock::now();
        for (const auto& job : s.store.all()) {
            Impl::Live& l = s.live_of(job);
            if (l.pid > 0 || l.throttled_until > now)
                continue;
            for (int fd : l.listeners) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(&job);
            }
        }
        const std::size_t judged = fds.size();
        fds.push_back({s.judges.ready_fd(), POLLIN, 0});
        // Only a greeted connection's bytes are read: before it what comes cannot carry the nonce, and after
        // it the request waits for its look.
        std::vector<std::size_t> greeted;
        for (std::size_t i = 0; i < s.pending.size(); ++i)
            if (s.pending[i].stage == Impl::Pending::Stage::Greeted) {
                greeted.push_back(i);
                fds.push_back({s.pending[i].fd, POLLIN, 0});
            }
        const int ready = ::poll(fds.data(), fds.size(), 100);
        std::vector<bool> readable(s.pending.size(), false);
        for (std::size_t i = 0; ready > 0 && i < greeted.size(); ++i)
            readable[greeted[i]] = fds[judged + 1 + i].revents != 0;
        // Waiting connections first: a control request may change the jobs the pointers above point into.
        for (std::size_t i = 1; ready > 0 && i < judged; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const Job& job = *owners[i];
            Impl::Live& l = s.live_of(job);
            if (l.pid > 0)
                continue;
            if (!s.spawn(job)) {
                s.refuse_waiting(l);
                l.throttled_until = Clock::now() + s.config.throttle;
            }
        }
        s.serve_pending(readable);
        if (ready > 0 && (fds[judged].revents & POLLIN))
            s.take_findings();
        if (ready > 0 && (fds[0].revents & POLLIN))
            s.accept_control();
    }
}

LaunchdThread::LaunchdThread(LaunchdConfig config) : launchd_(std::move(config)), started_(launchd_.start()) {
    if (started_)
        thread_ = std::thread([this] { launchd_.run(stop_); });
}

LaunchdThread::~LaunchdThread() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

}  // namespace tolm::launchd
