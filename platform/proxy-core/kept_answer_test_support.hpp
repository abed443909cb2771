// A kept connection through the core whose answers come in two steps: a server that writes part of an answer
// and waits for the client's word before it writes the rest, and a client that reads every byte of a step
// before it says its word, then looks at the core's own sockets of the connection (through a duplicate of
// each, pidfd_getfd): none may be left able to hold bytes back (Nagle's algorithm or a cork on, a read that
// waits for bytes to gather). For the tests of the mixed and the tun inbounds; the core is a child of the
// test.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/guard.hpp"
#include "testing/http_server.hpp"

namespace tolm::proxycore {

// The steps of a kept exchange: parts of 24, 40, 64 and 200 KiB and of 1 MiB, each followed by its rest,
// and a part of 40 KiB right after the 1 MiB answer.
inline std::vector<std::size_t> two_step_answers() {
    std::vector<std::size_t> steps;
    for (const std::size_t kib : {24, 40, 64, 200, 1024, 40})
        steps.insert(steps.end(), {kib * 1024, 1500});
    return steps;
}

// "address:port" of a socket's end.
inline std::string endpoint_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// One connected TCP socket of a process, and what of it could hold bytes back.
struct HeldSocket {
    std::string local, peer;
    int nodelay = -1, cork = -1, rcvlowat = -1;
    bool holds_nothing_back() const { return nodelay == 1 && cork == 0 && rcvlowat <= 1; }
    std::string text() const {
        return fmt::format("{} -> {} (nodelay {}, cork {}, rcvlowat {})", local, peer, nodelay, cork,
                           rcvlowat);
    }
};

// The connected IPv4 TCP sockets of process `pid`, read through duplicates of its descriptors.
inline std::vector<HeldSocket> connected_sockets_of(pid_t pid) {
    std::vector<HeldSocket> found;
    const base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process)
        return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        if (!std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:"))
            continue;
        const int number = std::stoi(entry.path().filename().string());
        const base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), number, 0)));
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        int type = 0;
        socklen_t type_len = sizeof type;
        if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
            type != SOCK_STREAM ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            local.sin_family != AF_INET ||
            ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        HeldSocket s{endpoint_text(local), endpoint_text(peer)};
        socklen_t len = sizeof(int);
        (void)::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &s.nodelay, &len);
        len = sizeof(int);
        (void)::getsockopt(fd.get(), IPPROTO_TCP, TCP_CORK, &s.cork, &len);
        len = sizeof(int);
        (void)::getsockopt(fd.get(), SOL_SOCKET, SO_RCVLOWAT, &s.rcvlowat, &len);
        found.push_back(std::move(s));
    }
    return found;
}

// Serves one connection at a time on `listener` (listening already, in whichever network namespace it was
// made): reads a word (a request head, up to its blank line), writes the next step's bytes (generated_byte,
// counted from the connection's first byte), and so on until the steps run out or the client goes.
class TwoStepServer {
  public:
    TwoStepServer(int listener, std::vector<std::size_t> steps)
        : listener_(listener), steps_(std::move(steps)), thread_([this] { serve(); }) {}
    ~TwoStepServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    TwoStepServer(const TwoStepServer&) = delete;
    TwoStepServer& operator=(const TwoStepServer&) = delete;

  private:
    void serve() {
        while (true) {
            const base::UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
            if (!c)
                return;
            int one = 1;
            ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval patience{30, 0};  // only a hang runs into it
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            std::uint64_t offset = 0;
            std::string heard;
            for (const std::size_t step : steps_) {
                char buf[4096];
                std::size_t end = 0;
                while ((end = heard.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    heard.append(buf, static_cast<std::size_t>(n));
                }
                if (end == std::string::npos)
                    break;
                heard.erase(0, end + 4);
                std::string bytes(step, '\0');
                for (auto& b : bytes)
                    b = testing::generated_byte(offset++);
                if (!send_all(c.get(), bytes))
                    break;
            }
        }
    }
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    base::UniqueFd listener_;
    std::vector<std::size_t> steps_;
    std::jthread thread_;
};

// A listening socket on `ipv4` (any free port), for TwoStepServer; its port goes to `port`.
inline int two_step_listener(const char* ipv4, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(fmt::format("cannot listen on {}", ipv4));
    port = ntohs(a.sin_port);
    return fd;
}

// The exchange of a TwoStepServer of `steps` over the client's connection `fd`, through the core `core`,
// ready for the first word (a proxy's handshake done): the first word is `first_word` (a proxy's request
// head, where that is the way in), each next one `word`, and every byte of a step is read before the next
// word goes. Once a step is read, the core's sockets of the connection (those `carries` accepts: at least
// the client's and the far end's or the node's) must hold nothing back. Empty when all went so, else what
// did not.
inline std::string two_step_exchange(int fd, pid_t core, const std::vector<std::size_t>& steps,
                                     const std::string& first_word, const std::string& word,
                                     const std::function<bool(const HeldSocket&)>& carries) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& said = i == 0 ? first_word : word;
        if (::send(fd, said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size()))
            return fmt::format("step {}: the word was not sent", i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only a hang
        std::vector<char> buf(64 * 1024);
        for (std::size_t got = 0; got < steps[i];) {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline)
                return fmt::format("step {}: {} of its {} bytes came", i, got, steps[i]);
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), steps[i] - got), 0);
            if (n <= 0)
                return fmt::format("step {}: the connection ended after {} of its {} bytes", i, got,
                                   steps[i]);
            for (ssize_t k = 0; k < n; ++k)
                if (buf[static_cast<std::size_t>(k)] != testing::generated_byte(offset++))
                    return fmt::format("step {}: byte {} is not the server's", i, offset - 1);
            got += static_cast<std::size_t>(n);
        }
        std::size_t carrying = 0;
        for (const auto& s : connected_sockets_of(core)) {
            if (!carries(s))
                continue;
            ++carrying;
            if (!s.holds_nothing_back())
                return fmt::format(
                    "step {} ({} bytes) read whole, and the core's socket {} can hold bytes back", i,
                    steps[i], s.text());
        }
        if (carrying < 2)
            return fmt::format("step {}: {} of the core's sockets carry the connection", i, carrying);
    }
    return "";
}

}  // namespace tolm::proxycore
