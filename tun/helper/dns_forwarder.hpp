// The helper's own resolver while a tunnel runs: UDP and TCP port 53 on the identity record's forwarder
// address, relaying every query to the first public resolver (a setting) from sockets bound to the TUN
// interface, so that the queries travel through the tunnel; on the ordinary route when that fails; SERVFAIL
// over UDP when no answer comes. At most one per process. On this platform every 127.x address is the
// loopback interface's already, so no alias is ever added.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::tun::helper::dns_forwarder {

base::Result<void, std::string> start(std::optional<unsigned> utun_index);
void stop();
bool is_running();
void set_utun(std::optional<unsigned> utun_index);
std::string listen_addr();
// The index of the utun interface that carries the configuration's first TUN address.
std::optional<unsigned> tun_index(const nlohmann::json& config);
// The SERVFAIL answer to a query.
std::vector<std::uint8_t> servfail(std::span<const std::uint8_t> query);

}  // namespace tolm::tun::helper::dns_forwarder
