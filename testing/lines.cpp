/*
 * Cuts what arrives on a pipe into lines under a deadline. Bytes read go into a buffer that
 * outlives the call, so a line cut short by a time-out is completed by a later next(). until()
 * calls next() with what is left of its own budget and drops the lines that do not match.
 */
#include "testing/lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tolm::testing {

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Looked at before end of file and deadline, so lines already buffered are still handed
        // out after the pipe has closed.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (eof_ || !fd_)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Keeps a negative time from poll, which would take it as waiting without end.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[4096];
        const auto got = ::read(fd_.get(), chunk, sizeof chunk);
        if (got > 0)
            buffer_.append(chunk, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            eof_ = true;
    }
}

std::optional<std::string> LineReader::until(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = next(left);
        if (!line)
            return std::nullopt;
        if (line->find(needle) != std::string::npos)
            return line;
    }
}

}  // namespace tolm::testing
