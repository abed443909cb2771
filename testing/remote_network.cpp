#include "testing/remote_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "testing/http_server.hpp"

namespace tolm::testing {
namespace {

base::ProcessOptions tool_options() {
    base::ProcessOptions o;
    o.search_path = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    o.timeout = std::chrono::seconds(20);
    return o;
}

void must_run(const std::string& program, const std::vector<std::string>& args) {
    auto ran = base::run(program, args, tool_options());
    if (!ran || !ran->status.success()) {
        std::string why = ran ? ran->stderr_bytes : ran.error().message();
        std::string line = program;
        for (const auto& a : args)
            line += " " + a;
        throw std::runtime_error("remote network: " + line + ": " + why);
    }
}

}  // namespace

struct RemoteNetwork::Impl {
    base::Child holder;  // sleeps in the remote namespace, keeping it alive
    std::string pid;
    int ns_fd = -1;
};

RemoteNetwork::RemoteNetwork() : impl_(std::make_unique<Impl>()) {
    auto o = tool_options();
    o.stdout_mode = base::Output::null;
    o.stderr_mode = base::Output::null;
    auto holder = base::Child::spawn("unshare", {"--net", "sleep", "infinity"}, o);
    if (!holder)
        throw std::runtime_error("remote network: unshare: " + holder.error().message());
    impl_->holder = std::move(*holder);
    impl_->pid = std::to_string(*impl_->holder.pid());
    // unshare makes the namespace before it runs sleep: wait until the process has left ours.
    const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
    const std::string path = "/proc/" + impl_->pid + "/ns/net";
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        auto ns = std::filesystem::read_symlink(path, ec);
        if (!ec && ns.string() != own)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->ns_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->ns_fd < 0)
        throw std::runtime_error("remote network: open " + path);
    must_run("ip",
             {"link", "add", kHereInterface, "type", "veth", "peer", "name", "veth1", "netns", impl_->pid});
    must_run("ip", {"addr", "add", std::string(kHereAddress) + "/24", "dev", kHereInterface});
    must_run("ip", {"link", "set", kHereInterface, "up"});
    must_run("ip", {"route", "add", "default", "via", kThereAddress});
    const auto there = [&](std::vector<std::string> args) {
        auto line = command_there("ip", args);
        must_run(line.front(), {line.begin() + 1, line.end()});
    };
    there({"link", "set", "lo", "up"});
    there({"addr", "add", std::string(kThereAddress) + "/24", "dev", "veth1"});
    there({"link", "set", "veth1", "up"});
}

RemoteNetwork::~RemoteNetwork() {
    if (impl_->ns_fd >= 0)
        ::close(impl_->ns_fd);
    // The namespace, and veth1 with it, goes with its last process; veth0 goes with its peer.
    impl_->holder.terminate(std::chrono::seconds(2));
}

void RemoteNetwork::add_address(const std::string& cidr) {
    auto line = command_there("ip", {"addr", "add", cidr, "dev", "lo"});
    must_run(line.front(), {line.begin() + 1, line.end()});
}

void RemoteNetwork::run_there(const std::function<void()>& fn) const {
    std::exception_ptr failed;
    std::jthread t([&] {
        try {
            if (::setns(impl_->ns_fd, CLONE_NEWNET) != 0)
                throw std::runtime_error("remote network: setns failed");
            fn();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    t.join();
    if (failed)
        std::rethrow_exception(failed);
}

std::vector<std::string> RemoteNetwork::command_there(const std::string& program,
                                                      const std::vector<std::string>& args) const {
    std::vector<std::string> line = {"nsenter", "-t", impl_->pid, "-n", "--", program};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

struct BulkHttpServer::Impl {
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<std::size_t> served{0};
    std::jthread acceptor;
    std::mutex mutex;
    std::list<std::jthread> connections;
    std::list<int> open;

    void serve(int fd);
    void accept_loop();
};

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void BulkHttpServer::Impl::serve(int fd) {
    std::string pending;
    char buf[4096];
    while (true) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        ++served;
        constexpr std::string_view kPrefix = "GET /bytes/";
        std::uint64_t length = 0;
        bool ok = head.compare(0, kPrefix.size(), kPrefix) == 0;
        if (ok)
            length = std::strtoull(head.c_str() + kPrefix.size(), nullptr, 10);
        const std::string response_head =
            ok ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n"
               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (!send_all(fd, response_head.data(), response_head.size()))
            return;
        std::string chunk(256 * 1024, '\0');
        for (std::uint64_t sent = 0; sent < length;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = generated_byte(sent + i);
            if (!send_all(fd, chunk.data(), n))
                return;
            sent += n;
        }
    }
}

void BulkHttpServer::Impl::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        open.push_back(fd);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

BulkHttpServer::BulkHttpServer(const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    int one = 1;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0 || ::pipe2(impl_->wake, O_CLOEXEC) != 0 ||
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, SOMAXCONN) != 0)
        throw std::runtime_error("bulk HTTP server: cannot listen on " + address + ":" +
                                 std::to_string(port));
    impl_->acceptor = std::jthread([this] { impl_->accept_loop(); });
}

BulkHttpServer::~BulkHttpServer() {
    const char stop = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake[1], &stop, 1);
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (int fd : impl_->open)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : impl_->connections)
        t.join();
    for (int fd : impl_->open)
        ::close(fd);
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::size_t BulkHttpServer::requests() const {
    return impl_->served;
}

}  // namespace tolm::testing

namespace tolm::testing {

void mount_tmpfs_inside(const std::string& dir) {
    must_run("mkdir", {"-p", dir});
    must_run("mount", {"-t", "tmpfs", "-o", "mode=0755", "tmpfs", dir});
}

}  // namespace tolm::testing
