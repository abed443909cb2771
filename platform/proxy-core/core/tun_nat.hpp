// The address translation of the TUN inbound's TCP stack. Every TCP flow that enters the TUN interface is
// given a port of its own; its packets go back into the kernel as if sent from that port of the interface's
// peer address to the core's listener, so that the kernel's TCP does the work, and the listener's answers
// are turned back into packets of the original flow. Pure bookkeeping; belongs to the io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/proxy-core/proto/ip_packet.hpp"

namespace tolm::proxycore {

class TunNat {
  public:
    using Clock = std::chrono::steady_clock;

    struct Flow {
        proto::ip::Endpoint source;       // the client, as it sent the packets
        proto::ip::Endpoint destination;  // where the client wanted to go
        Clock::time_point last_packet{};
        bool in_use = false;
        bool accepted = false;  // the listener handed the connection to a session that still runs
    };

    // Flows that never reached a session, or whose session has ended, are forgotten after this long without a
    // packet; a flow whose session runs is kept however quiet it is.
    static constexpr std::chrono::seconds kIdle{60};
    static constexpr std::uint16_t kFirstPort = 10000;

    TunNat();

    // The port of the flow from `source` to `destination`; a new port is given only when `open` (a SYN) and
    // one is free.
    std::optional<std::uint16_t> outbound(proto::ip::Endpoint source, proto::ip::Endpoint destination,
                                          bool open, Clock::time_point now);
    // The flow holding `port`, noting a packet of it; null when the port is free.
    const Flow* inbound(std::uint16_t port, Clock::time_point now);
    // The listener accepted the flow's connection, or its session ended.
    void accepted(std::uint16_t port);
    void ended(std::uint16_t port, Clock::time_point now);
    // Frees the flows that have stayed idle too long.
    void expire(Clock::time_point now);
    std::size_t size() const { return by_flow_.size(); }

  private:
    struct Key {
        std::uint64_t source;
        std::uint64_t destination;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    static Key key_of(proto::ip::Endpoint source, proto::ip::Endpoint destination);
    void release(std::uint16_t port);

    std::vector<Flow> flows_;  // by port
    std::unordered_map<Key, std::uint16_t, KeyHash> by_flow_;
    std::uint32_t next_ = kFirstPort;  // ports are handed out in turn, so a freed one is reused last
};

}  // namespace tolm::proxycore
