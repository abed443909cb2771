// Answers the DNS queries that the TUN inbound hijacks, through the configuration's DNS servers: the DNS
// rules pick a server by the queried name (else the final server, else the first); a "udp" server is asked
// over UDP and a "tcp" one over TCP, both from sockets bound like every outgoing one, and a server with a
// detour is asked over TCP through that outbound. Internal to the core; runs on the io loop, and lives as
// long as the outbounds and the router it was built over.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/session/deadlines.hpp"

namespace tolm::proxycore {

class Outbound;

class DnsHijack {
  public:
    DnsHijack(const DnsConfig& dns, const Router& router, const std::map<std::string, Outbound*>& outbounds,
              Deadlines& dials);

    // The answer to `query`, a whole DNS message: the server's own, or an empty one (SERVFAIL when no server
    // answered, NOERROR for an AAAA question when the strategy allows IPv4 only). Nothing for a message that
    // is no query. Never throws.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer(std::vector<std::uint8_t> query);

  private:
    struct Rule {
        ruleset::Matcher own;
        std::vector<const ruleset::Matcher*> sets;
        const DnsServer* server = nullptr;
    };
    const DnsServer* pick(const std::string& name) const;
    // Never throws: a failed exchange is no answer.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange(
        const DnsServer& server, const std::vector<std::uint8_t>& query);
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange_once(
        const DnsServer& server, const std::vector<std::uint8_t>& query);

    const DnsConfig& dns_;
    const std::map<std::string, Outbound*>& outbounds_;
    Deadlines& dials_;
    std::vector<Rule> rules_;
    const DnsServer* final_ = nullptr;
};

}  // namespace tolm::proxycore
