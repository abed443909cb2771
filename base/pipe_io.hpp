// Reading and writing the pipes of a long-running child (a language server, an MCP server) without ever
// blocking past a deadline: every wait also wakes on a CancellationToken, so a reader thread can be stopped
// and a writer facing a child that no longer reads gives up in time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace tolm::base {

enum class PipeIoErrorKind {
    timed_out,  // the deadline passed first
    cancelled,  // the token fired first
    closed,     // the other end is gone (EPIPE on write)
    failed,     // any other system error
};

struct PipeIoError {
    PipeIoErrorKind kind = PipeIoErrorKind::failed;
    std::string detail;  // the system's text for `failed` and `closed`
    std::string message() const;
};

// Puts a descriptor into non-blocking mode (the two functions below expect it).
void set_nonblocking(int fd);

// Writes all of `bytes`, waiting for room in the pipe until the deadline or the token. A time-out or cancel
// may leave part of the bytes written. The caller must ignore SIGPIPE (startup() does).
[[nodiscard]] Result<void, PipeIoError> write_until(int fd, std::string_view bytes, Deadline deadline,
                                                    const CancellationToken& cancel);

// Reads what is available into `buffer` (at most `size` bytes), waiting for data until the deadline or the
// token. 0 means end of stream.
[[nodiscard]] Result<std::size_t, PipeIoError> read_until(int fd, char* buffer, std::size_t size,
                                                          Deadline deadline, const CancellationToken& cancel);

// Reads a pipe until its end, a read error or the token, handing `on_line` each line without its line feed
// (and a carriage return before it); a line longer than `max_line` bytes is handed over in pieces of that
// size, so memory stays bounded whatever the writer sends. For copying a child's standard error to a log.
void read_lines(int fd, const CancellationToken& stop, std::size_t max_line,
                const std::function<void(std::string_view line)>& on_line);

}  // namespace tolm::base
