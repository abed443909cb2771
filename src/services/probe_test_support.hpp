// Test support of node probes: a loopback delay target that counts the delay requests reaching it at once,
// and the service object's inputs that send delay tests to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "src/services/services_test_support.hpp"

namespace tolm::services::test {

// The page delay tests fetch: a loopback HTTP server that answers 204 after `delay`, one thread per
// connection, counting the requests in flight. A batch's delay tests connect to it all at once, so its
// listen queue is deep: a short queue drops the connections that overflow it and the kernel only retries
// them a second later, which shows up as whole workers idling for a second.
class DelayTarget {
  public:
    explicit DelayTarget(std::chrono::milliseconds delay) : delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || wake_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close_fds();
            throw std::runtime_error("DelayTarget: could not listen on a loopback port");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    DelayTarget(const DelayTarget&) = delete;
    DelayTarget& operator=(const DelayTarget&) = delete;

    // Ends the waits of the requests still held and returns once their threads are done.
    ~DelayTarget() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        changed_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        acceptor_.join();
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return connections_ == 0; });
        lock.unlock();
        close_fds();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }

    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    std::atomic<int> served{0};

  private:
    void close_fds() {
        if (listener_ >= 0)
            ::close(listener_);
        if (wake_ >= 0)
            ::close(wake_);
    }

    // Readable data on `fd` within 10 s, before the server stops.
    bool wait_readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        return ::poll(fds, 2, 10'000) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0 &&
               fds[1].revents == 0;
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                std::lock_guard lock(mu_);
                ++connections_;
            }
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
                std::lock_guard lock(mu_);
                --connections_;
                changed_.notify_all();
            }).detach();
        }
    }

    void serve(int fd) {
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(fd))
                return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const int now = ++in_flight;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, delay_, [&] { return stopping_; });
        }
        --in_flight;
        ++served;
        std::string_view answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        while (!answer.empty()) {
            const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            answer.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int wake_ = -1;  // an eventfd: readable once the server stops
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int connections_ = 0;
};

inline WorldOptions probe_world(const DelayTarget& target,
                                std::chrono::milliseconds idle_keep = std::chrono::seconds(60)) {
    WorldOptions o;
    o.connectivity_check_url = target.url();
    o.adjust = [idle_keep](WiredDeps& d) {
        d.probes.idle_keep = idle_keep;
        d.probes.network_check_url = "http://127.0.0.1:9/generate_204";
    };
    return o;
}

}  // namespace tolm::services::test
