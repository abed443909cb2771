#include "testing/private_network.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {

namespace {

constexpr const char* kInside = "TOLM_TEST_PRIVATE_NETWORK";
const std::vector<std::string> kToolDirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Inside, each line the run prints is written at once: the outer run reads what it wrote also when it
// stops the run for taking too long, and such a report then shows how far the run came.
const bool kLineBufferedInside = [] {
    if (std::getenv(kInside) != nullptr)
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return true;
}();

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    std::filesystem::permissions(file, std::filesystem::perms(0644));
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.search_path = kToolDirs;
    o.timeout = std::chrono::seconds(30);
    auto ran = base::run(program, args, o);
    if (!ran)
        throw std::runtime_error(program + ": " + ran.error().message());
    if (!ran->status.success())
        throw std::runtime_error(program + " failed: " + ran->stdout_bytes + ran->stderr_bytes);
}

// The set-up commands run in the new namespaces before the test starts again there; $1 is the hosts file,
// $2 the resolv.conf copy, then the program and its filter.
std::string setup_script(const PrivateNetworkOptions& options) {
    std::string s = "set -e\nmount --bind \"$1\" /etc/hosts\n";
    if (options.resolv_conf)
        s += "mount --bind \"$2\" /etc/resolv.conf\n";
    if (options.tmpfs_var_lib)
        s += "mount -t tmpfs tmpfs /var/lib\n";
    s += "ip link set lo up\n";
    if (options.en0) {
        // A dummy device where the kernel has the module, else one end of a pair whose other end is up.
        s += "ip link add en0 type dummy 2>/dev/null || "
             "{ ip link add en0 type veth peer name en0peer && ip link set en0peer up; }\n"
             "ip addr add 192.0.2.23/24 dev en0\nip link set en0 up\n"
             "ip route add default via 192.0.2.1 dev en0\n";
    }
    s += "shift 2\nexec \"$@\"\n";
    return s;
}

// This process's children, as /proc tells them, each with its state ('Z' once it has ended).
std::map<pid_t, char> own_children() {
    std::map<pid_t, char> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = file_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            found.emplace(std::stoi(entry.path().filename().string()), state);
    }
    return found;
}

// While it lives, the processes that the run inside leaves without a parent come to this one rather than to
// the machine's first process, and are reaped as they end, as that one would reap them: a run stopped at its
// time-out or by a crash is then ended whole (end_all), where the stop of its process group would leave what
// it started in groups and sessions of their own (a display server, a session bus, a browser's processes)
// running. The children this process had before, and the run's own first process (`spare`, which its Child
// reaps), are left alone.
class Adopted {
  public:
    Adopted() : before_(own_children()) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        reaper_ = std::jthread([this] {
            while (!stop_) {
                reap_ended();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Adopted() {
        stop_reaping();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        reap_ended();
    }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    void spare(pid_t pid) { spared_ = pid; }
    // Each process that ends here hands its own children on to this one: round after round, until none is
    // left. Answers how many were ended. A child not reaped yet keeps its number, so what is signalled is
    // one of these.
    std::size_t end_all() {
        stop_reaping();
        std::size_t ended = 0;
        for (int round = 0; round < 1000; ++round) {
            const std::vector<pid_t> left = adopted();
            if (left.empty())
                break;
            for (const pid_t pid : left)
                ::kill(pid, SIGKILL);
            for (const pid_t pid : left)
                ended += ::waitpid(pid, nullptr, 0) == pid ? 1 : 0;
        }
        return ended;
    }

  private:
    std::vector<pid_t> adopted(bool ended_only = false) const {
        std::vector<pid_t> out;
        for (const auto& [pid, state] : own_children())
            if (!before_.contains(pid) && pid != spared_.load() && (!ended_only || state == 'Z'))
                out.push_back(pid);
        return out;
    }
    void reap_ended() const {
        for (const pid_t pid : adopted(true))
            (void)::waitpid(pid, nullptr, WNOHANG);
    }
    void stop_reaping() {
        stop_ = true;
        if (reaper_.joinable())
            reaper_.join();
    }

    std::map<pid_t, char> before_;
    std::atomic<pid_t> spared_{0};
    std::atomic<bool> stop_{false};
    std::jthread reaper_;
};

}  // namespace

bool inside_private_network() {
    return std::getenv(kInside) != nullptr;
}

void run_inside_private_network(const std::vector<std::string>& hosts) {
    PrivateNetworkOptions options;
    options.hosts = hosts;
    run_inside_private_network(options);
}

void run_inside_private_network(const PrivateNetworkOptions& options) {
    TempDir dir;
    const std::filesystem::path hosts = dir.path() / "hosts";
    const std::filesystem::path resolv = dir.path() / "resolv.conf";
    std::string hosts_text = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& name : options.hosts)
        hosts_text += "127.0.0.1 " + name + "\n";
    write_text(hosts, hosts_text);
    write_text(resolv, options.resolv_conf.value_or(""));
    // Readable by the unprivileged users some tests switch to inside.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    ScopedEnv inside(kInside, "1");
    base::ProcessOptions o;
    o.search_path = kToolDirs;
    std::vector<std::string> args = {"--net", "--mount"};
    if (options.own_processes)
        args.insert(args.end(), {"--pid", "--fork", "--mount-proc"});
    args.insert(args.end(),
                {"sh", "-c", setup_script(options), "sh", hosts.string(), resolv.string(), self, filter});
    // Into files rather than pipes, so that a run stopped at its time-out still tells what it printed.
    const std::filesystem::path out = dir.path() / "inner.out";
    const std::filesystem::path err = dir.path() / "inner.err";
    o.stdout_mode = base::Output::file;
    o.stdout_path = out.string();
    o.stderr_mode = base::Output::file;
    o.stderr_path = err.string();
    std::size_t ended = 0;
    auto ran = [&]() -> base::Result<base::ExitStatus, base::ProcessError> {
        Adopted adopted;
        auto child = base::Child::spawn("unshare", args, o);
        if (!child)
            return base::err(std::move(child).error());
        if (const auto pid = child->pid())
            adopted.spare(*pid);
        auto status = child->wait(options.timeout);
        if (!status && status.error().kind == base::ProcessErrorKind::timed_out) {
            child->kill_group();
            (void)child->wait();
        }
        // Whatever the run left running ends with it, however it ended: a test program that crashed or
        // was killed ran no destructor of what it started.
        ended = adopted.end_all();
        return status;
    }();
    const std::string printed = file_text(out);
    // What the inner run printed (figures it shows) stays visible in the outer run's output.
    std::fputs(printed.c_str(), stdout);
    ASSERT_TRUE(ran) << ran.error().message() << " (" << ended << " processes it left were ended)\n"
                     << file_text(err);
    EXPECT_TRUE(ran->success()) << "the run inside ended: " << ran->text() << " (" << ended
                                << " processes it left were ended)\n"
                                << file_text(err);
    EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos);
}

void trust_ca_inside(const std::filesystem::path& ca_file) {
    if (!inside_private_network())
        throw std::logic_error("trust_ca_inside outside the private network");
    run_tool("mount", {"--bind", ca_file.string(), kSystemCaBundle});
}

void write_resolv_conf_inside(const std::string& content) {
    if (!inside_private_network())
        throw std::logic_error("write_resolv_conf_inside outside the private network");
    std::ofstream out("/etc/resolv.conf", std::ios::trunc);
    out << content;
    if (!out.flush())
        throw std::runtime_error("cannot write /etc/resolv.conf");
}

void run_inside(const std::string& command_line) {
    if (!inside_private_network())
        throw std::logic_error("run_inside outside the private network: " + command_line);
    run_tool("sh", {"-c", command_line});
}

struct Dnsmasq::Impl {
    TempDir dir;
    base::Child child;
};

namespace {

// The kernel's UDP table lists a socket bound to address:53 (address as in /proc: "3500007F" for 127.0.0.53).
bool udp_bound(const std::string& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return false;
    char local[16];
    std::snprintf(local, sizeof local, "%02X%02X%02X%02X:0035", d, c, b, a);
    // The calling thread's namespace: a thread may have entered another one (RemoteNetwork::run_there).
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(local) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

Dnsmasq::Dnsmasq(std::string address, std::map<std::string, std::string> names) : impl_(new Impl) {
    if (!inside_private_network())
        throw std::logic_error("dnsmasq outside the private network");
    std::vector<std::string> args = {
        "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts",           "--bind-interfaces",     "--port=53",
        "--user=root",          "--pid-file=",           "--listen-address=" + address};
    for (const auto& [name, ip] : names)
        args.push_back("--host-record=" + name + "," + ip);
    base::ProcessOptions o;
    o.search_path = kToolDirs;
    o.stdout_mode = base::Output::file;
    o.stderr_mode = base::Output::file;
    o.stdout_path = (impl_->dir.path() / "dnsmasq.log").string();
    o.stderr_path = o.stdout_path;
    auto child = base::Child::spawn("dnsmasq", args, o);
    if (!child)
        throw std::runtime_error("dnsmasq: " + child.error().message());
    impl_->child = std::move(child).value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!udp_bound(address)) {
        if (auto ended = impl_->child.try_wait(); !ended || *ended)
            throw std::runtime_error("dnsmasq ended at start");
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("dnsmasq did not bind " + address);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Dnsmasq::~Dnsmasq() {
    stop();
}

void Dnsmasq::stop() {
    if (impl_->child.valid() && impl_->child.pid())
        (void)impl_->child.terminate(std::chrono::seconds(2));
}

}  // namespace tolm::testing
