#include "platform/proxy-core/core/tun_inbound.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/proxy-core/core/listener.hpp"
#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/tun_device.hpp"
#include "platform/proxy-core/core/tun_nat.hpp"
#include "platform/proxy-core/proto/ip_packet.hpp"
#include "platform/proxy-core/session/dns_hijack.hpp"
#include "platform/proxy-core/session/stream.hpp"
#include "platform/proxy-core/session/tun_session.hpp"

namespace tolm::proxycore {
namespace {

namespace ip = proto::ip;

// How often flows that ended or never got anywhere are looked for.
constexpr std::chrono::seconds kExpireEvery{10};
// Packets read in one wake-up before the loop lets other work run.
constexpr int kPacketsPerWake = 64;

std::vector<Ipv4Prefix> ipv4_prefixes(const std::vector<std::string>& texts) {
    std::vector<Ipv4Prefix> out;
    for (const auto& t : texts) {
        if (auto p = parse_ipv4_prefix(t))
            out.push_back(*p);
    }
    return out;
}

// The connections the listener accepts never leave this host: the other end of each is the client's own
// socket, one pass through the interface away. A pacing congestion control (the system's default may be
// one) would send what the core writes to them packet by packet off a timer, each a wake-up of its own,
// where nothing on the way needs pacing; the accepted sockets take this one from the listener. Should it be
// refused, the default stays, which costs only time.
void use_plain_congestion_control(int listener) {
    static constexpr char kName[] = "reno";  // built into every kernel and open to every user
    if (::setsockopt(listener, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0)
        log::debug("tun listener: congestion control {}: {}", kName, std::strerror(errno));
}

}  // namespace

TunInboundSettings tun_settings(const InboundConfig& inbound, const RouteConfig& route) {
    TunInboundSettings s;
    s.inbound = inbound;
    for (const auto& r : route.rules) {
        if (r.action == "sniff") {
            const auto wants = [&](const char* p) {
                return r.sniffer.empty() ||
                       std::find(r.sniffer.begin(), r.sniffer.end(), p) != r.sniffer.end();
            };
            s.sniff_http = wants("http");
            s.sniff_tls = wants("tls");
            s.sniff_timeout = r.sniff_timeout;
        }
        if (r.action == "hijack-dns")
            s.hijack_dns = true;
    }
    return s;
}

struct TunInbound::Impl {
    asio::io_context& io;
    SessionEnv& env;
    DnsHijack* dns;
    TunInboundSettings settings;
    std::string name;
    std::string interface;
    std::unique_ptr<asio::posix::stream_descriptor> device;
    std::unique_ptr<asio::ip::tcp::acceptor> listener;
    std::unique_ptr<asio::steady_timer> expiry;
    std::unique_ptr<Deadlines> first_bytes;
    TunNat nat;
    std::uint32_t address = 0;  // the interface's own address: the listener's
    std::uint32_t peer = 0;     // where translated connections come from
    std::uint16_t listen_port = 0;

    Impl(asio::io_context& io, SessionEnv& env, DnsHijack* dns, TunInboundSettings settings)
        : io(io), env(env), dns(dns), settings(std::move(settings)) {}

    asio::awaitable<void> read_packets();
    // A frame is a packet behind its offload header, as the device reads and writes them.
    void handle(std::span<std::uint8_t> frame);
    void write(std::span<const std::uint8_t> frame);
    asio::awaitable<void> answer_dns(std::vector<std::uint8_t> query, ip::Endpoint client,
                                     ip::Endpoint server);
    void accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& from);
    void expire_later();
};

void TunInbound::Impl::write(std::span<const std::uint8_t> frame) {
    if (!device || !device->is_open())
        return;
    // The kernel takes a TUN write whole or not at all; a packet it cannot take now is lost like any other,
    // and TCP sends it again.
    if (::write(device->native_handle(), frame.data(), frame.size()) < 0 && errno != EAGAIN)
        log::debug("inbound/{}: write packet: {}", name, std::strerror(errno));
}

void TunInbound::Impl::handle(std::span<std::uint8_t> frame) {
    if (frame.size() < ip::kOffloadHeaderSize)
        return;
    const auto offload = frame.first(ip::kOffloadHeaderSize);
    const auto bytes = frame.subspan(ip::kOffloadHeaderSize);
    const auto packet = ip::parse(bytes);
    if (!packet)
        return;
    const auto checksum = ip::offload_checksum(offload, *packet);
    if (!checksum)
        return;
    const auto now = TunNat::Clock::now();
    // A rewritten packet goes back with its offload header as it came: the header's offsets and segment
    // size still hold, since no header changes length.
    const auto rewritten = frame.first(ip::kOffloadHeaderSize + packet->length);
    if (packet->protocol == ip::kTcp) {
        // The listener's side of a translated connection goes back to the client as the destination's.
        if (packet->source.address == address && packet->source.port == listen_port &&
            packet->destination.address == peer) {
            const TunNat::Flow* flow = nat.inbound(packet->destination.port, now);
            if (flow == nullptr)
                return;
            ip::rewrite(bytes, *packet, flow->destination, flow->source, *checksum);
            write(rewritten);
            return;
        }
        const bool opening = (packet->tcp_flags & ip::kTcpSyn) != 0 && (packet->tcp_flags & ip::kTcpAck) == 0;
        const auto port = nat.outbound(packet->source, packet->destination, opening, now);
        if (!port)
            return;
        ip::rewrite(bytes, *packet, {peer, *port}, {address, listen_port}, *checksum);
        write(rewritten);
        return;
    }
    if (packet->protocol == ip::kUdp && dns != nullptr && packet->destination.port == 53) {
        auto payload = ip::udp_payload(bytes, *packet);
        asio::co_spawn(io, answer_dns({payload.begin(), payload.end()}, packet->source, packet->destination),
                       asio::detached);
    }
    // Other UDP, and everything else, goes nowhere.
}

asio::awaitable<void> TunInbound::Impl::answer_dns(std::vector<std::uint8_t> query, ip::Endpoint client,
                                                   ip::Endpoint server) {
    auto answer = co_await dns->answer(std::move(query));
    if (!answer)
        co_return;
    // Built whole, checksums and all: an offload header of zeros asks nothing of the kernel.
    auto frame = ip::udp_packet(server, client, *answer);
    frame.insert(frame.begin(), ip::kOffloadHeaderSize, 0);
    write(frame);
}

asio::awaitable<void> TunInbound::Impl::read_packets() {
    // A packet is never longer than the MTU, or 64 KiB for TCP handed over unsegmented; a little more room
    // shows when one is.
    std::vector<std::uint8_t> buf(ip::kOffloadHeaderSize +
                                  std::max<std::size_t>(settings.inbound.mtu, 65535) + 256);
    while (device && device->is_open()) {
        auto [ec] = co_await device->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !device || !device->is_open())
                break;
            log::warn("inbound/{}: wait for packets: {}", name, ec.message());
            continue;
        }
        for (int i = 0; i < kPacketsPerWake && device->is_open(); ++i) {
            const ssize_t n = ::read(device->native_handle(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    log::warn("inbound/{}: read packet: {}", name, std::strerror(errno));
                break;
            }
            handle(std::span(buf.data(), static_cast<std::size_t>(n)));
        }
    }
}

void TunInbound::Impl::accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& from) {
    const auto port = from.port();
    const TunNat::Flow* flow = from.address().is_v4() && from.address().to_v4().to_uint() == peer
                                   ? nat.inbound(port, TunNat::Clock::now())
                                   : nullptr;
    if (flow == nullptr) {
        log::debug("inbound/{}: connection from {} matches no flow", name, from.address().to_string());
        return;  // the socket closes as it goes
    }
    nat.accepted(port);
    const asio::ip::tcp::endpoint source(asio::ip::address_v4(flow->source.address), flow->source.port);
    proto::Target destination{ip::to_text(flow->destination.address), flow->destination.port};
    TunSniffing sniffing{settings.sniff_http, settings.sniff_tls, first_bytes.get()};
    auto session = std::make_shared<TunTcpSession>(std::move(socket), source, std::move(destination), env,
                                                   name, ++env.last_id, sniffing,
                                                   [this, port] { nat.ended(port, TunNat::Clock::now()); });
    asio::co_spawn(io, TunTcpSession::run(std::move(session)), asio::detached);
}

void TunInbound::Impl::expire_later() {
    expiry->expires_after(kExpireEvery);
    expiry->async_wait([this](const asio::error_code& ec) {
        if (ec || !expiry)
            return;
        nat.expire(TunNat::Clock::now());
        expire_later();
    });
}

TunInbound::TunInbound(asio::io_context& io, SessionEnv& env, DnsHijack* dns, TunInboundSettings settings)
    : impl_(std::make_unique<Impl>(io, env, dns, std::move(settings))) {
    impl_->name = fmt::format("tun[{}]", impl_->settings.inbound.tag);
}

TunInbound::~TunInbound() = default;

const std::string& TunInbound::interface_name() const {
    return impl_->interface;
}

const std::string& TunInbound::name() const {
    return impl_->name;
}

base::Result<void, std::string> TunInbound::start() {
    Impl& s = *impl_;
    const InboundConfig& in = s.settings.inbound;
    const auto fail = [&](const std::string& why) {
        return base::err(fmt::format("start inbound/{}: {}", s.name, why));
    };
    const auto prefixes = ipv4_prefixes(in.address);
    if (prefixes.empty())
        return fail("configure tun interface: missing IPv4 address");
    TunDeviceConfig device;
    device.name = in.interface_name;
    device.address = prefixes.front().address;
    device.prefix_length = prefixes.front().length;
    device.mtu = in.mtu;
    s.address = device.address;
    // Translated connections come from the interface's next address; the interface's own network routes it
    // back, and so does a route of its own when that network is too small to hold it.
    s.peer = s.address + 1;
    if (device.prefix_length > 30)
        device.routes.push_back({s.peer, 32});
    if (in.auto_route) {
        auto takeover =
            takeover_prefixes(ipv4_prefixes(in.route_address), ipv4_prefixes(in.route_exclude_address));
        device.routes.insert(device.routes.end(), takeover.begin(), takeover.end());
    }
    auto opened = TunDevice::open(device);
    if (!opened)
        return fail(opened.error());
    s.interface = opened->name();

    asio::error_code ec;
    s.listener = open_listener(s.io, asio::ip::tcp::endpoint(asio::ip::address_v4(s.address), 0), ec);
    if (ec)
        return fail(fmt::format("listen tcp {}: {}", ip::to_text(s.address), ec.message()));
    s.listen_port = s.listener->local_endpoint().port();
    use_plain_congestion_control(s.listener->native_handle());
    s.device = std::make_unique<asio::posix::stream_descriptor>(s.io, opened->release());
    s.expiry = std::make_unique<asio::steady_timer>(s.io);
    s.first_bytes = std::make_unique<Deadlines>(
        s.io.get_executor(), std::max(std::chrono::milliseconds(1), s.settings.sniff_timeout));
    log::info("inbound/{}: started at {} ({}/{}, mtu {})", s.name, s.interface, ip::to_text(s.address),
              static_cast<int>(device.prefix_length), device.mtu);
    return {};
}

void TunInbound::run() {
    Impl& s = *impl_;
    asio::co_spawn(s.io, s.read_packets(), asio::detached);
    asio::co_spawn(
        s.io,
        accept_connections(*s.listener, s.name,
                           [&s](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& from) {
                               s.accepted(std::move(socket), from);
                           }),
        asio::detached);
    s.expire_later();
}

void TunInbound::stop() {
    Impl& s = *impl_;
    asio::error_code ec;
    if (s.listener)
        s.listener->close(ec);
    if (s.device)
        s.device->close(ec);
    if (s.expiry)
        s.expiry->cancel();
    if (s.first_bytes)
        s.first_bytes->stop();
}

void TunInbound::release_io() {
    stop();
    impl_->device.reset();
    impl_->listener.reset();
    impl_->expiry.reset();
}

}  // namespace tolm::proxycore
