#include "testing/socket_flood.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace tolm::testing {
namespace {

constexpr int kMaxHeld = 4096;

// The child's whole life; never returns.
[[noreturn]] void flood(const sockaddr_un& addr, uid_t uid, pid_t parent, const FloodOptions& options,
                        int ready) {
    // The death signal is set once the user is changed: a change of credentials clears it.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        ::getppid() != parent)
        ::_exit(1);
    static int held[kMaxHeld];
    const int count = options.held < 1 ? 1 : options.held > kMaxHeld ? kMaxHeld : options.held;
    int made = 0;
    for (long attempt = 0;; ++attempt) {
        const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.churn ? SOCK_NONBLOCK : 0);
        const int fd = ::socket(AF_UNIX, type, 0);
        if (fd < 0)
            ::_exit(2);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            if (!options.churn)
                ::_exit(3);
        } else {
            if (!options.first_bytes.empty())
                (void)!::send(fd, options.first_bytes.data(), options.first_bytes.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
            const int slot = made % count;
            if (made >= count)
                ::close(held[slot]);
            held[slot] = fd;
            ++made;
        }
        if (attempt + 1 == count) {
            (void)!::write(ready, "r", 1);
            ::close(ready);
            if (!options.churn)
                while (true)
                    ::pause();
        }
        if (options.renew.count() > 0 && attempt + 1 >= count) {
            const long long pause_us = options.renew.count() * 1000 / count;
            const timespec pause{static_cast<time_t>(pause_us / 1000000),
                                 static_cast<long>(pause_us % 1000000) * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

SocketFlood::SocketFlood(const std::filesystem::path& socket, uid_t uid, FloodOptions options) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const pid_t parent = ::getpid();
    int started = 0;
    for (int i = 0; i < options.processes; ++i) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            break;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            flood(addr, uid, parent, options, ready[1]);
        }
        ::close(ready[1]);
        char r = 0;
        if (child > 0) {
            children_.push_back(child);
            started += ::read(ready[0], &r, 1) == 1 ? 1 : 0;
        }
        ::close(ready[0]);
    }
    started_ = started == options.processes;
}

SocketFlood::~SocketFlood() {
    for (const pid_t child : children_)
        ::kill(child, SIGKILL);
    for (const pid_t child : children_)
        ::waitpid(child, nullptr, 0);
}

bool send_naming_sender(int fd, const void* bytes, std::size_t size, std::optional<pid_t> named_sender) {
    iovec data{const_cast<void*>(bytes), size};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    if (named_sender) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred named{*named_sender, ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(c), &named, sizeof named);
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace tolm::testing
