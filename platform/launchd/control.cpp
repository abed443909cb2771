/*
 * A client exchange runs over one fresh connection: check the socket's owner, connect, read the
 * greeting, copy its nonce into the request, send it and read one reply line. The line reader and
 * writer take a descriptor from their caller and poll it against an absolute deadline, so a retry
 * after a partial transfer or a signal never starts the wait anew. The first step that fails ends
 * the exchange with its error text.
 */
#include "platform/launchd/control.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/guard.hpp"

namespace tolm::launchd {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// The floor of 0 matters because poll takes a negative timeout as "wait forever"; a passed
// deadline thus makes it return at once. The cap of one hour keeps the value within an int.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return static_cast<int>(std::clamp<long long>(left, 0, 3600000));
}

}  // namespace

bool manager_available(const std::filesystem::path& socket) {
    struct stat st {
    }, dir{};
    // lstat judges a symbolic link itself, so a link to a socket is refused. Mask 022 is write for
    // group and others: a directory of mode 0755 passes, 0775 leaves 020 and fails.
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0 &&
           ::lstat(socket.parent_path().c_str(), &dir) == 0 && dir.st_uid == 0 && (dir.st_mode & 022) == 0;
}

base::Result<std::string, std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c = 0;
    // The longest line returned has 65535 bytes: at 65536 the loop ends before it could read the
    // newline.
    while (line.size() < kMaxLine) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left_ms(deadline));
        if (ready == 0)
            return base::err(std::string("等待回复超时"));
        if (ready < 0 && errno == EINTR)
            continue;
        // One byte at a time, so that nothing after the newline is taken from the socket; there is
        // no buffer to keep it for the next call.
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0)
            return base::err(std::string("连接已关闭"));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return base::err(std::string(std::strerror(errno)));
        }
        if (c == '\n')
            return line;
        line += c;
    }
    return base::err(std::string("行太长"));
}

base::Result<void, std::string> write_line(int fd, const std::string& line,
                                           std::chrono::steady_clock::time_point deadline) {
    const std::string bytes = line + "\n";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, left_ms(deadline)) == 0)
            return base::err(std::string("发送超时"));
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would end
        // the process. A short send is normal, and the loop goes on from `sent`.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return base::err(std::string(std::strerror(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

base::Result<nlohmann::json, std::string> request(const nlohmann::json& message,
                                                  std::chrono::milliseconds timeout,
                                                  const std::filesystem::path& socket) {
    if (!manager_available(socket))
        return base::err(fmt::format("服务管理器没有运行（{}）", socket.string()));
    // Taken before the connect, so its time counts too: of 10 seconds, a connect that took 3
    // leaves 7 for greeting, request and reply together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // The connect waits for room in a full queue (a user may flood it), but not past the deadline.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    const timeval limit{static_cast<time_t>(wait.count() / 1000000),
                        static_cast<suseconds_t>(wait.count() % 1000000)};
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return base::err(fmt::format("连不上服务管理器：{}", std::strerror(errno)));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return base::err(
            fmt::format("连不上服务管理器：{}", errno == EAGAIN ? "等待超时" : std::strerror(errno)));
    // The daemon's greeting first: the request must carry its nonce.
    auto greeting = read_line(fd.get(), deadline);
    if (!greeting)
        return base::err(fmt::format("服务管理器没有接受连接：{}", greeting.error()));
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // check below.
    const auto hello = nlohmann::json::parse(*greeting, nullptr, false);
    const auto nonce = hello.is_object() ? hello.find("nonce") : hello.end();
    if (nonce == hello.end() || !nonce->is_string())
        return base::err(std::string("服务管理器的问候无法识别"));
    nlohmann::json signed_message = message;
    signed_message["nonce"] = *nonce;
    if (auto sent = write_line(fd.get(), signed_message.dump(), deadline); !sent)
        return base::err(sent.error());
    auto line = read_line(fd.get(), deadline);
    if (!line)
        return base::err(line.error());
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    // Only the shape is checked: an "error" object from the daemon is returned as a successful
    // result, and the caller must look for it.
    if (!answer.is_object())
        return base::err(std::string("服务管理器的回复无法识别"));
    return answer;
}

}  // namespace tolm::launchd
