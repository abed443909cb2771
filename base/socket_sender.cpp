/*
 * Reads once with recvmsg, takes the sender's pid from the control data, closes descriptors that
 * came along, and folds the pid into the caller's running value.
 */
#include "base/socket_sender.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tolm::base {

ssize_t receive_noting_sender(int fd, void* into, std::size_t size, pid_t& sender) {
    iovec part{into, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec keeps a received descriptor from leaking into a program started before it is
    // closed below.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // An error or end of stream leaves `sender` as it was.
    if (n <= 0)
        return n;
    pid_t from = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            from = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                ::close(passed);
            }
        }
    }
    // Reads from 42, 42, 43 give 42, 42, 0; after that 0 stays, whoever sends next.
    sender = sender == kUnknownSender || sender == from ? from : 0;
    return n;
}

}  // namespace tolm::base
