/*
 * Keeps two views of the same flows in step: a table indexed by port and a map from endpoint pair
 * to port. Outgoing packets look up or claim a port through the map, and answers find their flow
 * by indexing the table. A session's start and end switch off and on the idle expiry that frees
 * both entries.
 */
#include "platform/proxy-core/core/tun_nat.hpp"

namespace tolm::proxycore {

TunNat::TunNat() : flows_(65536) {}

std::size_t TunNat::KeyHash::operator()(const Key& k) const {
    // Without the multiplication, a flow and its reverse would hash alike.
    return std::hash<std::uint64_t>()(k.source * 0x9e3779b97f4a7c15ULL ^ k.destination);
}

TunNat::Key TunNat::key_of(proto::ip::Endpoint source, proto::ip::Endpoint destination) {
    // The port fills the low 16 bits: address 0x0A000001 with port 443 gives 0x0A00000101BB.
    return {(std::uint64_t{source.address} << 16) | source.port,
            (std::uint64_t{destination.address} << 16) | destination.port};
}

std::optional<std::uint16_t> TunNat::outbound(proto::ip::Endpoint source, proto::ip::Endpoint destination,
                                              bool open, Clock::time_point now) {
    const Key key = key_of(source, destination);
    // Looked up before `open` is checked, so a repeated SYN keeps its port.
    if (auto it = by_flow_.find(key); it != by_flow_.end()) {
        flows_[it->second].last_packet = now;
        return it->second;
    }
    if (!open)
        return std::nullopt;
    constexpr std::uint32_t kPorts = 65536 - kFirstPort;
    // One full round at most: 55536 ports, with 65535 followed by 10000.
    for (std::uint32_t tried = 0; tried < kPorts; ++tried) {
        const auto port = static_cast<std::uint16_t>(next_);
        next_ = next_ == 65535 ? kFirstPort : next_ + 1;
        Flow& f = flows_[port];
        if (f.in_use)
            continue;
        f = Flow{source, destination, now, true, false};
        by_flow_.emplace(key, port);
        return port;
    }
    return std::nullopt;
}

const TunNat::Flow* TunNat::inbound(std::uint16_t port, Clock::time_point now) {
    Flow& f = flows_[port];
    if (!f.in_use)
        return nullptr;
    f.last_packet = now;
    return &f;
}

void TunNat::accepted(std::uint16_t port) {
    if (flows_[port].in_use)
        flows_[port].accepted = true;
}

void TunNat::ended(std::uint16_t port, Clock::time_point now) {
    Flow& f = flows_[port];
    if (!f.in_use)
        return;
    // The entry stays for another idle period, so late packets of the closing connection still
    // translate.
    f.accepted = false;
    f.last_packet = now;
}

void TunNat::release(std::uint16_t port) {
    Flow& f = flows_[port];
    // The key comes from the flow, so this must precede the reset.
    by_flow_.erase(key_of(f.source, f.destination));
    f = Flow{};
}

void TunNat::expire(Clock::time_point now) {
    for (std::uint32_t port = kFirstPort; port < flows_.size(); ++port) {
        const Flow& f = flows_[port];
        if (f.in_use && !f.accepted && now - f.last_packet > kIdle)
            release(static_cast<std::uint16_t>(port));
    }
}

}  // namespace tolm::proxycore
