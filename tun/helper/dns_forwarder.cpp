#include "tun/helper/dns_forwarder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.hpp"
#include "tun/helper/dns.hpp"
#include "tun/helper/supervisor.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper::dns_forwarder {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNoInterface = 0xffffffffu;
constexpr std::size_t kMaxInFlight = 64;

struct Shared {
    std::atomic<bool> alive{true};
    std::atomic<std::uint32_t> utun{kNoInterface};
    std::atomic<std::size_t> udp_in_flight{0};
    std::atomic<std::size_t> tcp_in_flight{0};
    int udp = -1;
    // Readable once the forwarder is told to stop: both loops wait on it beside their socket, so that a
    // disconnect does not wait out a receive time-out or a pause between accepts.
    int stopping = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Shared() {
        if (udp >= 0)
            ::close(udp);
        if (stopping >= 0)
            ::close(stopping);
    }
};

// Waits until `fd` is readable (true) or the forwarder stops (false). Without the event (the kernel had
// none to give) it looks at the flag ten times a second.
bool wait_readable(const Shared& shared, int fd) {
    while (shared.alive) {
        pollfd p[2] = {{fd, POLLIN, 0}, {shared.stopping, POLLIN, 0}};
        const int n = ::poll(p, 2, shared.stopping >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && p[1].revents != 0)
            return false;
        if (n > 0 && p[0].revents != 0)
            return true;
    }
    return false;
}

struct Core {
    std::shared_ptr<Shared> shared;
    std::thread udp_thread;
    std::thread tcp_thread;
    void shutdown() {
        shared->alive = false;
        const std::uint64_t one = 1;
        if (shared->stopping >= 0)
            (void)!::write(shared->stopping, &one, sizeof one);
        if (udp_thread.joinable())
            udp_thread.join();
        if (tcp_thread.joinable())
            tcp_thread.join();
    }
    ~Core() { shutdown(); }
};

std::mutex active_lock;
std::unique_ptr<Core> active;

std::uint32_t encode(std::optional<unsigned> index) {
    return index ? *index : kNoInterface;
}

sockaddr_in upstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, public_dns().front().c_str(), &a.sin_addr);
    return a;
}

// The interface the upstream traffic leaves by, bound by name (the counterpart of IP_BOUND_IF).
bool bind_to(int fd, std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr)
        return false;
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) ==
           0;
}

std::optional<std::vector<std::uint8_t>> exchange_udp(std::span<const std::uint8_t> query,
                                                      std::optional<std::uint32_t> index) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> answer;
    timeval wait{3, 0};
    const sockaddr_in to = upstream();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
        (!index || bind_to(fd, *index)) &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            answer = std::move(buf);
        }
    }
    ::close(fd);
    return answer;
}

bool read_exact(int fd, std::uint8_t* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> read_frame(int fd) {
    std::uint8_t head[2];
    if (!read_exact(fd, head, 2))
        return std::nullopt;
    const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
    if (n == 0)
        return std::nullopt;
    std::vector<std::uint8_t> frame(n);
    if (!read_exact(fd, frame.data(), n))
        return std::nullopt;
    return frame;
}

bool write_frame(int fd, std::span<const std::uint8_t> message) {
    if (message.empty() || message.size() > 65535)
        return false;
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(message.size() >> 8),
                                     static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

void set_timeouts(int fd) {
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::optional<std::vector<std::uint8_t>> exchange_tcp(std::span<const std::uint8_t> query,
                                                      std::optional<std::uint32_t> index) {
    if (query.empty() || query.size() > 65535)
        return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> answer;
    const sockaddr_in to = upstream();
    bool connected = false;
    if (!index || bind_to(fd, *index)) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            connected = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                        err == 0;
        }
    }
    if (connected) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        set_timeouts(fd);
        if (write_frame(fd, query))
            answer = read_frame(fd);
    }
    ::close(fd);
    return answer;
}

void relay_tcp(int fd, std::shared_ptr<Shared> shared) {
    const std::uint32_t index = shared->utun.load();
    set_timeouts(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    while (shared->alive) {
        auto query = read_frame(fd);
        if (!query)
            break;
        std::optional<std::vector<std::uint8_t>> answer;
        if ((index & 0x80000000u) == 0) {
            answer = exchange_tcp(*query, index);
            if (!answer)
                answer = exchange_tcp(*query, std::nullopt);
        } else {
            answer = exchange_tcp(*query, std::nullopt);
        }
        if (!answer || !write_frame(fd, *answer))
            break;
    }
    ::close(fd);
}

void udp_loop(std::shared_ptr<Shared> shared) {
    std::vector<std::uint8_t> buf(65535);
    while (wait_readable(*shared, shared->udp)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(shared->udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
                continue;
            shared->alive = false;
            return;
        }
        if (n < 12 || n == 65535)
            continue;
        std::vector<std::uint8_t> query(buf.begin(), buf.begin() + n);
        if (shared->udp_in_flight.fetch_add(1) >= kMaxInFlight) {
            --shared->udp_in_flight;
            auto fail = servfail(query);
            ::sendto(shared->udp, fail.data(), fail.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            continue;
        }
        std::thread([shared, query = std::move(query), from, len] {
            const std::uint32_t index = shared->utun.load();
            std::optional<std::vector<std::uint8_t>> answer;
            if ((index & 0x80000000u) == 0)
                answer = exchange_udp(query, index);
            if (!answer && shared->alive)
                answer = exchange_udp(query, std::nullopt);
            const auto reply = answer ? *answer : servfail(query);
            ::sendto(shared->udp, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     len);
            --shared->udp_in_flight;
        }).detach();
    }
}

void tcp_loop(std::shared_ptr<Shared> shared, int listener) {
    while (wait_readable(*shared, listener)) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (errno == EINTR)
                continue;
            shared->alive = false;
            break;
        }
        if (shared->tcp_in_flight.fetch_add(1) >= kMaxInFlight) {
            --shared->tcp_in_flight;
            ::close(c);
            continue;
        }
        std::thread([c, shared] {
            relay_tcp(c, shared);
            --shared->tcp_in_flight;
        }).detach();
    }
    ::close(listener);
}

}  // namespace

std::string listen_addr() {
    return fmt::format("{}:53", identity::dns_forwarder_ip());
}

base::Result<void, std::string> start(std::optional<unsigned> utun_index) {
    std::lock_guard lock(active_lock);
    if (active && active->shared->alive) {
        active->shared->utun = encode(utun_index);
        return {};
    }
    const std::string address = listen_addr();
    sockaddr_in listen{};
    listen.sin_family = AF_INET;
    listen.sin_port = htons(53);
    inet_pton(AF_INET, std::string(identity::dns_forwarder_ip()).c_str(), &listen.sin_addr);
    std::string last;
    int udp = -1, tcp = -1;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(100ms);
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
            last = fmt::format("bind udp {}: {}", address, std::strerror(errno));
        } else {
            timeval t{0, 250000};
            if (::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) {
                last = fmt::format("set timeout {}: {}", address, std::strerror(errno));
            } else {
                tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                if (tcp < 0 || ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                    ::bind(tcp, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
                    ::listen(tcp, 128) != 0) {
                    last = fmt::format("bind tcp {}: {}", address, std::strerror(errno));
                } else if (::fcntl(tcp, F_SETFL, ::fcntl(tcp, F_GETFL) | O_NONBLOCK) != 0) {
                    last = fmt::format("set nonblocking {}: {}", address, std::strerror(errno));
                } else {
                    break;
                }
            }
        }
        if (udp >= 0)
            ::close(udp);
        if (tcp >= 0)
            ::close(tcp);
        udp = tcp = -1;
    }
    if (udp < 0)
        return base::err(last);
    auto core = std::make_unique<Core>();
    core->shared = std::make_shared<Shared>();
    core->shared->udp = udp;
    core->shared->utun = encode(utun_index);
    core->udp_thread = std::thread(udp_loop, core->shared);
    core->tcp_thread = std::thread(tcp_loop, core->shared, tcp);
    say(fmt::format("DNS 转发器已监听 {} → {}:53 (utun={})", address, public_dns().front(),
                    utun_index ? fmt::format("Some({})", *utun_index) : std::string("None")));
    active = std::move(core);
    return {};
}

void stop() {
    std::unique_ptr<Core> core;
    {
        std::lock_guard lock(active_lock);
        core = std::move(active);
    }
    if (!core)
        return;
    core->shutdown();
    say("DNS 转发器已停止");
}

bool is_running() {
    std::lock_guard lock(active_lock);
    return active && active->shared->alive;
}

void set_utun(std::optional<unsigned> utun_index) {
    std::lock_guard lock(active_lock);
    if (active)
        active->shared->utun = encode(utun_index);
}

std::optional<unsigned> tun_index(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return std::nullopt;
    const nlohmann::json* tun = nullptr;
    for (const auto& inbound : config["inbounds"])
        if (inbound.is_object() && inbound.value("type", "") == "tun") {
            tun = &inbound;
            break;
        }
    if (tun == nullptr || !tun->contains("address"))
        return std::nullopt;
    const auto& address = (*tun)["address"];
    std::string text;
    if (address.is_string())
        text = address.get<std::string>();
    else if (address.is_array() && !address.empty() && address[0].is_string())
        text = address[0].get<std::string>();
    else
        return std::nullopt;
    text = text.substr(0, text.find('/'));
    auto out = dns::run_capture("ifconfig", {"-a"}, 1500ms);
    if (!out)
        return std::nullopt;
    std::string current;
    std::size_t pos = 0;
    while (pos < out->size()) {
        const std::size_t end = std::min(out->find('\n', pos), out->size());
        const std::string line = out->substr(pos, end - pos);
        pos = end + 1;
        const bool header = line.empty() || !(line[0] == ' ' || line[0] == '\t' || line[0] == '\r' ||
                                              line[0] == '\v' || line[0] == '\f');
        if (header) {
            current = line.substr(0, line.find(':'));
            continue;
        }
        if (current.size() <= 3 || current.rfind("utun", 0) != 0)
            continue;
        const std::string trimmed(base::utf8::trim(line));
        const auto space = trimmed.find_first_of(" \t");
        if (space == std::string::npos || trimmed.substr(0, space) != "inet")
            continue;
        std::string rest(base::utf8::trim(std::string_view(trimmed).substr(space)));
        rest = rest.substr(0, rest.find_first_of(" \t"));
        if (rest == text) {
            const unsigned index = ::if_nametoindex(current.c_str());
            return index == 0 ? std::nullopt : std::optional<unsigned>(index);
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> servfail(std::span<const std::uint8_t> query) {
    if (query.size() < 12)
        return {};
    const std::size_t count = (std::size_t{query[4]} << 8) | query[5];
    std::size_t pos = 12;
    bool malformed = false;
    for (std::size_t q = 0; q < count && !malformed; ++q) {
        while (true) {
            if (pos >= query.size()) {
                malformed = true;
                break;
            }
            const std::uint8_t b = query[pos];
            if (b == 0)
                break;
            if (b > 63 || pos + b + 1 >= query.size()) {
                malformed = true;
                break;
            }
            pos += b + 1u;
        }
        if (!malformed) {
            pos += 5;
            if (pos > query.size())
                malformed = true;
        }
    }
    std::vector<std::uint8_t> out(query.begin(),
                                  query.begin() + static_cast<std::ptrdiff_t>(malformed ? 12 : pos));
    if (malformed) {
        out[4] = 0;
        out[5] = 0;
    }
    out[2] |= 0x80;
    out[3] = static_cast<std::uint8_t>((out[3] & 0xf0) | 2);
    for (std::size_t i = 6; i < 12; ++i)
        out[i] = 0;
    return out;
}

}  // namespace tolm::tun::helper::dns_forwarder
