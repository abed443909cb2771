// Who sent the bytes read from a Unix stream socket that passes its senders' credentials (SO_PASSCRED): one
// non-blocking read that notes the sending process, so that a service can tell whether a whole request came
// from one process. Descriptors passed along are no part of any protocol of ours and are closed at once.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolm::base {

// The sender of the bytes read so far: kUnknownSender before the first read, then that read's sender, and 0
// once two reads disagree or one came without credentials.
inline constexpr pid_t kUnknownSender = -1;

// recv(2) with MSG_DONTWAIT that updates `sender`; its result and errno are recvmsg's.
ssize_t receive_noting_sender(int fd, void* into, std::size_t size, pid_t& sender);

}  // namespace tolm::base
