/*
 * Writes log lines straight to a file descriptor and keeps the file under its cap. FileLogger
 * formats a record, then takes the mutex, compares its running byte count with the cap and, when
 * the line would not fit, closes, shrinks and reopens the file before writing. Opening goes
 * through open_log_file, which does the same cut for a file that is already too large.
 */
#include "src/bin/tolm-proxy-guard/file_logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/utf8.hpp"

namespace tolm::proxy_guard {
namespace {

// Loops because write may take only part of the bytes; an interrupted call is retried, and a
// result of zero ends the loop as a failure instead of spinning.
bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void shrink_to_tail(const fs::path& path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // For a file of 2 MiB, 2097152 bytes, reading starts at 2097152 - 262144 = 1835008.
    const std::uint64_t start = size > kLogTail ? size - kLogTail : 0;
    std::string tail;
    bool ok = ::lseek(in, static_cast<off_t>(start), SEEK_SET) >= 0;
    std::vector<char> buf(64 * 1024);
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        tail.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(in);
    if (!ok)
        return;
    // The start can fall in the middle of a line, so everything up to the first newline goes. A
    // tail without a newline is dropped whole.
    if (size > kLogTail) {
        const auto nl = tail.find('\n');
        tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
    }
    // O_TRUNC empties the file, so it is opened for writing only once the tail is completely in
    // memory.
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0)
        return;
    (void)write_fd(out, tail);
    ::close(out);
}

OpenedLog open_log_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogCap)
        shrink_to_tail(path);
    // The mode argument counts only when open creates the file; the fchmod below gives an existing
    // one the same mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    (void)::fchmod(fd, 0600);
    OpenedLog opened{fd, 0};
    if (::fstat(fd, &st) == 0)
        opened.size = static_cast<std::uint64_t>(st.st_size);
    return opened;
}

std::string format_line(base::log::Level level, std::string_view message) {
    std::string line = fmt::format("[{}] {}\n", base::log::level_text(level), message);
    if (line.size() <= kLineCap)
        return line;
    // Leaves 64 bytes for the note, which needs at most 42 even with a count of 20 digits. A line
    // of 10008 bytes keeps 8128 and notes 1880 dropped bytes, 8154 in all.
    std::size_t keep = kLineCap - 64;
    while (true) {
        // Moves back to a character start, so the cut never leaves half a UTF-8 sequence.
        keep = base::utf8::floor_char_boundary(line, keep);
        const std::string suffix = fmt::format("…[truncated {} bytes]\n", line.size() - keep);
        if (keep + suffix.size() <= kLineCap)
            return line.substr(0, keep) + suffix;
        if (keep == 0)
            return fmt::format("…[truncated {} bytes]\n", line.size());
        keep = keep > suffix.size() ? keep - suffix.size() : 0;
    }
}

FileLogger::FileLogger(fs::path path) : path_(std::move(path)) {
    auto opened = open_log_file(path_);
    fd_ = opened.fd;
    count_ = opened.size;
}

FileLogger::~FileLogger() {
    if (fd_ >= 0)
        ::close(fd_);
}

void FileLogger::log(const base::log::Record& record) {
    write_line(format_line(record.level, record.message));
}

void FileLogger::flush() {
    // Nothing is buffered here; taking the lock just waits for a line that is being written.
    std::lock_guard lock(mu_);
}

void FileLogger::write_line(const std::string& line) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && count_ + line.size() > kLogCap) {
        ::close(fd_);
        // Marks the descriptor as closed first. If the reopening fails, or the file is still too
        // full for the line, it stays -1 and this and later lines go to standard error.
        fd_ = -1;
        shrink_to_tail(path_);
        auto opened = open_log_file(path_);
        if (opened.fd >= 0 && opened.size + line.size() <= kLogCap) {
            fd_ = opened.fd;
            count_ = opened.size;
        } else if (opened.fd >= 0) {
            ::close(opened.fd);
        }
    }
    if (fd_ >= 0 && write_fd(fd_, line)) {
        count_ += line.size();
        return;
    }
    (void)write_fd(2, line);
}

}  // namespace tolm::proxy_guard
