#include "platform/proxy-core/core/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/guard.hpp"
#include "platform/proxy-core/proto/ip_packet.hpp"

namespace tolm::proxycore {
namespace {

struct Range {
    std::uint64_t first;
    std::uint64_t last;
};

Range range_of(const Ipv4Prefix& p) {
    const std::uint64_t size = std::uint64_t{1} << (32 - p.length);
    const std::uint64_t first = p.address & ~(size - 1) & 0xffffffffu;
    return {first, first + size - 1};
}

// The eight prefixes that together hold every address from 1.0.0.0 up.
std::vector<Ipv4Prefix> default_takeover() {
    std::vector<Ipv4Prefix> out;
    for (std::uint8_t bits = 8; bits >= 1; --bits)
        out.push_back({std::uint32_t{1} << (32 - bits), bits});
    return out;
}

std::string errno_text(int e) {
    return std::strerror(e);
}

base::Unexpected<std::string> device_error(const std::string& what) {
    return base::err(fmt::format("configure tun interface: {}", what));
}

// Attaches to the TUN interface `name`, creating it; false with errno set when that fails.
bool attach(int fd, const std::string& name) {
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ::ioctl(fd, TUNSETIFF, &req) == 0;
}

// Lets the kernel hand over TCP packets up to 64 KiB with the checksum left partial, instead of cutting what
// its sockets send into MTU-sized packets and summing each: the packets cross the device a few times fewer
// and nobody sums their bytes on the way to a socket of this host.
base::Result<void, std::string> set_offloads(int fd, const std::string& name) {
    int header_size = static_cast<int>(proto::ip::kOffloadHeaderSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0)
        return device_error(fmt::format("set packet header of {}: {}", name, errno_text(errno)));
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)
        return device_error(fmt::format("set offloads of {}: {}", name, errno_text(errno)));
    return {};
}

sockaddr_in ipv4(std::uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    return a;
}

base::Result<void, std::string> set_address(const std::string& name, const TunDeviceConfig& c) {
    base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return device_error(fmt::format("socket: {}", errno_text(errno)));
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const auto set = [&](unsigned long request, const char* what) -> base::Result<void, std::string> {
        if (::ioctl(sock.get(), request, &req) != 0)
            return device_error(fmt::format("{} {}: {}", what, name, errno_text(errno)));
        return {};
    };
    sockaddr_in a = ipv4(c.address);
    std::memcpy(&req.ifr_addr, &a, sizeof a);
    if (auto r = set(SIOCSIFADDR, "set address of"); !r)
        return r;
    sockaddr_in mask = ipv4(c.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - c.prefix_length));
    std::memcpy(&req.ifr_netmask, &mask, sizeof mask);
    if (auto r = set(SIOCSIFNETMASK, "set netmask of"); !r)
        return r;
    req.ifr_mtu = static_cast<int>(c.mtu);
    if (auto r = set(SIOCSIFMTU, "set mtu of"); !r)
        return r;
    if (auto r = set(SIOCGIFFLAGS, "read flags of"); !r)
        return r;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    return set(SIOCSIFFLAGS, "bring up");
}

void add_attribute(nlmsghdr& h, std::size_t capacity, std::uint16_t type, const void* data,
                   std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(h.nlmsg_len);
    const std::size_t rta_length = RTA_LENGTH(length);
    if (at + RTA_ALIGN(rta_length) > capacity)
        return;
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&h) + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(rta_length);
    std::memcpy(RTA_DATA(rta), data, length);
    h.nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(rta_length));
}

// One route through the interface, in the main table; a route that already exists is left as it is.
base::Result<void, std::string> add_route(int netlink, unsigned index, const Ipv4Prefix& p,
                                          std::uint32_t seq) {
    struct {
        nlmsghdr h;
        rtmsg r;
        std::array<char, 64> attributes;
    } msg{};
    msg.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    msg.h.nlmsg_type = RTM_NEWROUTE;
    msg.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    msg.h.nlmsg_seq = seq;
    msg.r.rtm_family = AF_INET;
    msg.r.rtm_dst_len = p.length;
    msg.r.rtm_table = RT_TABLE_MAIN;
    msg.r.rtm_protocol = RTPROT_STATIC;
    msg.r.rtm_scope = RT_SCOPE_LINK;
    msg.r.rtm_type = RTN_UNICAST;
    const std::uint32_t dst = htonl(static_cast<std::uint32_t>(range_of(p).first));
    add_attribute(msg.h, sizeof msg, RTA_DST, &dst, sizeof dst);
    const int oif = static_cast<int>(index);
    add_attribute(msg.h, sizeof msg, RTA_OIF, &oif, sizeof oif);
    if (::send(netlink, &msg, msg.h.nlmsg_len, 0) < 0)
        return device_error(fmt::format("add route: {}", errno_text(errno)));
    std::array<char, 1024> reply{};
    const ssize_t n = ::recv(netlink, reply.data(), reply.size(), 0);
    if (n < 0)
        return device_error(fmt::format("add route: {}", errno_text(errno)));
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (NLMSG_OK(h, static_cast<std::size_t>(n)) && h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0 && e->error != -EEXIST)
            return device_error(
                fmt::format("add route {}/{}: {}", inet_ntoa(in_addr{dst}), p.length, errno_text(-e->error)));
    }
    return {};
}

base::Result<void, std::string> add_routes(const std::string& name, const std::vector<Ipv4Prefix>& routes) {
    if (routes.empty())
        return {};
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return device_error(fmt::format("find {}: {}", name, errno_text(errno)));
    base::UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (netlink.get() < 0)
        return device_error(fmt::format("netlink: {}", errno_text(errno)));
    std::uint32_t seq = 0;
    for (const auto& p : routes) {
        if (auto r = add_route(netlink.get(), index, p, ++seq); !r)
            return r;
    }
    return {};
}

}  // namespace

std::optional<Ipv4Prefix> parse_ipv4_prefix(std::string_view text) {
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return std::nullopt;
    int length = 32;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 2 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        length = std::stoi(std::string(digits));
        if (length > 32)
            return std::nullopt;
    }
    return Ipv4Prefix{ntohl(a.s_addr), static_cast<std::uint8_t>(length)};
}

std::vector<Ipv4Prefix> takeover_prefixes(const std::vector<Ipv4Prefix>& wanted,
                                          const std::vector<Ipv4Prefix>& excluded) {
    std::vector<Range> ranges;
    for (const auto& p : wanted.empty() ? default_takeover() : wanted)
        ranges.push_back(range_of(p));
    for (const auto& x : excluded) {
        const Range cut = range_of(x);
        std::vector<Range> kept;
        for (const Range& r : ranges) {
            if (r.last < cut.first || r.first > cut.last) {
                kept.push_back(r);
                continue;
            }
            if (r.first < cut.first)
                kept.push_back({r.first, cut.first - 1});
            if (cut.last < r.last)
                kept.push_back({cut.last + 1, r.last});
        }
        ranges = std::move(kept);
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Ipv4Prefix> out;
    std::uint64_t covered_to = 0;  // overlapping wanted prefixes are routed once
    for (Range r : ranges) {
        r.first = std::max(r.first, covered_to);
        for (std::uint64_t c = r.first; c <= r.last;) {
            int k = c == 0 ? 32 : __builtin_ctz(static_cast<std::uint32_t>(c));
            while ((std::uint64_t{1} << k) > r.last - c + 1)
                --k;
            out.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint8_t>(32 - k)});
            c += std::uint64_t{1} << k;
        }
        covered_to = std::max(covered_to, r.last + 1);
    }
    return out;
}

base::Result<TunDevice, std::string> TunDevice::open(const TunDeviceConfig& config) {
    base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return device_error(fmt::format("open /dev/net/tun: {}", errno_text(errno)));
    std::string name = config.name;
    if (!name.empty()) {
        if (!attach(fd.get(), name))
            return device_error(fmt::format("create {}: {}", name, errno_text(errno)));
    } else {
        for (int n = 0; n < 256 && name.empty(); ++n) {
            std::string candidate = fmt::format("utun{}", n);
            if (::if_nametoindex(candidate.c_str()) != 0)
                continue;
            if (attach(fd.get(), candidate))
                name = candidate;
            else if (errno != EBUSY && errno != EEXIST)
                return device_error(fmt::format("create {}: {}", candidate, errno_text(errno)));
        }
        if (name.empty())
            return device_error("no free utun interface");
    }
    if (auto r = set_offloads(fd.get(), name); !r)
        return base::err(std::move(r).error());
    if (auto r = set_address(name, config); !r)
        return base::err(std::move(r).error());
    if (auto r = add_routes(name, config.routes); !r)
        return base::err(std::move(r).error());
    return TunDevice(std::move(fd), std::move(name));
}

int TunDevice::release() {
    return fd_.release();
}

}  // namespace tolm::proxycore
