#include "testing/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolm::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Ports the kernel hands out (bind to port 0, and the local end of every outgoing connection) come from its
// ephemeral range, so a port picked there and used a few seconds later by a slow child can meanwhile be
// taken by any connection of another test. Test ports come from below that range instead, and each is
// claimed for the life of the process by a lock on its byte of one file that every test process of the
// machine shares.
constexpr std::uint16_t kClaimedFirst = 20000;
constexpr std::uint16_t kClaimedEnd = 32768;  // the kernel's ephemeral ports start here unless set lower
constexpr const char* kClaimFile = "/tmp/tolm-test-ports.lock";

std::uint16_t kernel_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("could not bind a loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool bindable(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto addr = loopback(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The lowest port of the kernel's ephemeral range, where claimed ports must end.
std::uint16_t ephemeral_start() {
    unsigned low = kClaimedEnd;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        unsigned high = 0;
        if (std::fscanf(f, "%u %u", &low, &high) != 2)
            low = kClaimedEnd;
        std::fclose(f);
    }
    return static_cast<std::uint16_t>(std::min<unsigned>(low, kClaimedEnd));
}

// The shared claim file, opened once; -1 where it cannot be (ports then come from the kernel as before).
int claim_file() {
    static const int fd = [] {
        // Another user's file in the sticky /tmp may not be opened with O_CREAT: open it first, make it
        // after.
        int f = ::open(kClaimFile, O_RDWR | O_CLOEXEC);
        if (f < 0) {
            f = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (f >= 0)
                (void)::fchmod(f, 0666);
        }
        return f;
    }();
    return fd;
}

bool claim(int fd, std::uint16_t port) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

std::uint16_t free_port() {
    static std::mutex mu;
    static std::set<std::uint16_t> given;
    const int fd = claim_file();
    const std::uint16_t end = ephemeral_start();
    if (fd < 0 || end <= kClaimedFirst)
        return kernel_port();
    std::lock_guard lock(mu);
    static std::minstd_rand pick(static_cast<unsigned>(std::random_device{}()) ^
                                 static_cast<unsigned>(::getpid()));
    const unsigned span = end - kClaimedFirst;
    const unsigned start = pick() % span;
    for (unsigned i = 0; i < span; ++i) {
        const auto port = static_cast<std::uint16_t>(kClaimedFirst + (start + i) % span);
        if (given.contains(port) || !claim(fd, port) || !bindable(port))
            continue;
        given.insert(port);
        return port;
    }
    return kernel_port();
}

bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
    return wait_until_listening("127.0.0.1", port, timeout);
}

bool wait_until_listening(const char* ipv4, std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        auto addr = loopback(port);
        if (inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) {
            close(fd);
            return false;
        }
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LoopbackListener::LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error("could not listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    close(fd_);
}

}  // namespace tolm::testing
