/*
 * Reads and writes non-blocking descriptors under a deadline and a cancellation token. write_until
 * and read_until try the system call first and go to wait_ready only when it reports that it would
 * block, then try again. Each call registers its own CancelFd, so a cancel from another thread
 * ends the poll. read_lines runs on top of read_until with no deadline and splits what arrives
 * into lines.
 */
#include "base/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/process.hpp"

namespace tolm::base {

namespace {

// Waits until `fd` is ready for `events`: nothing when it is, else why not.
std::optional<PipeIoError> wait_ready(int fd, short events, Deadline deadline,
                                      const CancellationToken& cancel, const CancelFd& wake) {
    for (;;) {
        // Asked before the poll on each turn, so a token that fired before the wait began is seen
        // here.
        if (cancel.is_cancelled())
            return PipeIoError{PipeIoErrorKind::cancelled, {}};
        const auto left = remaining_until(deadline);
        if (left.count() == 0 && deadline != Deadline::max())
            return PipeIoError{PipeIoErrorKind::timed_out, {}};
        pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
        const nfds_t count = wake.fd() >= 0 ? 2 : 1;
        // Without a wake descriptor the token is looked at every 100 ms.
        int wait_ms = deadline == Deadline::max()
                          ? -1
                          : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        if (wake.fd() < 0 && (wait_ms < 0 || wait_ms > 100))
            wait_ms = 100;
        // The wait is cut to 1 << 30 ms to fit poll's int. A poll that ends early just goes round,
        // and the time left is worked out afresh at the top.
        const int n = ::poll(fds, count, wait_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return PipeIoError{PipeIoErrorKind::failed, std::strerror(errno)};
        }
        if (count == 2 && (fds[1].revents & POLLIN))
            return PipeIoError{PipeIoErrorKind::cancelled, {}};
        // Hang-up and error flags count as ready too: the caller's next read or write then reports
        // the end of stream or the error.
        if (fds[0].revents != 0)
            return std::nullopt;
    }
}

}  // namespace

std::string PipeIoError::message() const {
    switch (kind) {
        case PipeIoErrorKind::timed_out:
            return "timed out";
        case PipeIoErrorKind::cancelled:
            return "cancelled";
        case PipeIoErrorKind::closed:
            return detail.empty() ? "pipe closed" : detail;
        case PipeIoErrorKind::failed:
            return detail;
    }
    return detail;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the new one is added to those just read.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<void, PipeIoError> write_until(int fd, std::string_view bytes, Deadline deadline,
                                      const CancellationToken& cancel) {
    const CancelFd wake(cancel);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // A pipe may take only a part: after 4,096 of 10,000 bytes, the remaining 5,904 are
            // tried at once.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            return err(PipeIoError{PipeIoErrorKind::closed, std::strerror(errno)});
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return err(PipeIoError{PipeIoErrorKind::failed, std::strerror(errno)});
        if (auto e = wait_ready(fd, POLLOUT, deadline, cancel, wake))
            return err(std::move(*e));
    }
    return {};
}

Result<std::size_t, PipeIoError> read_until(int fd, char* buffer, std::size_t size, Deadline deadline,
                                            const CancellationToken& cancel) {
    const CancelFd wake(cancel);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return err(PipeIoError{PipeIoErrorKind::failed, std::strerror(errno)});
        if (auto e = wait_ready(fd, POLLIN, deadline, cancel, wake))
            return err(std::move(*e));
    }
}

void read_lines(int fd, const CancellationToken& stop, std::size_t max_line,
                const std::function<void(std::string_view line)>& on_line) {
    // Bytes after the last line feed wait here for the rest of their line.
    std::string held;
    char buffer[8192];
    auto hand_over = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        on_line(line);
    };
    for (;;) {
        auto n = read_until(fd, buffer, sizeof buffer, Deadline::max(), stop);
        if (!n || *n == 0)
            break;
        held.append(buffer, *n);
        std::size_t start = 0;
        // "ab\ncd\nef" hands over "ab" and "cd" and leaves start at 6, so the erase below keeps
        // "ef".
        for (std::size_t nl; (nl = held.find('\n', start)) != std::string::npos; start = nl + 1)
            hand_over(std::string_view(held).substr(start, nl - start));
        held.erase(0, start);
        // What still has no line feed is cut down: with max_line 4, "abcdefghij" gives "abcd" and
        // "efgh" and keeps "ij".
        while (held.size() > max_line) {
            hand_over(std::string_view(held).substr(0, max_line));
            held.erase(0, max_line);
        }
    }
    // A last line without a line feed is handed over as well, also when a read error or the token
    // ended the loop.
    if (!held.empty())
        hand_over(held);
}

}  // namespace tolm::base
