// Per-operation tickets for the node agent of an own server: where the agent listens, the bearer token it
// accepts for this one operation and how its certificate is trusted (the ticket's CA certificate, or the
// SHA-256 pin of the agent's own certificate). Also the HTTPS client of one attempt in either trust mode.
// Tokens and fingerprints are never logged or stored.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/result.hpp"
#include "src/node_agent/failure.hpp"

namespace tolm::node_agent {

inline constexpr std::chrono::milliseconds kTicketTimeout{10'000};
inline constexpr std::chrono::milliseconds kAgentConnectTimeout{10'000};
// The longest a caller waits for an operation, and the cap after which the operation itself is let go.
inline constexpr std::chrono::milliseconds kAgentWait{180'000};
inline constexpr std::chrono::milliseconds kHardCap{300'000};

using Fingerprint = std::array<std::uint8_t, 32>;

struct AgentTicket {
    std::string endpoint;  // an https URL with a host, as received
    std::string token;
    std::optional<std::string> ca_pem;  // only when the received text is not blank
    Fingerprint cert_fingerprint{};

    // The first unusable field gives BadResponse naming it: "endpoint", "token", "cert_fingerprint".
    static base::Result<AgentTicket, AgentFailure> parse(const nlohmann::json& reply);
};

// Hexadecimal digits with anything else between them dropped; exactly 32 bytes, else nothing.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

class TicketSource {
  public:
    virtual ~TicketSource() = default;
    virtual base::Result<AgentTicket, AgentFailure> fetch(const std::string& server_id) = 0;
};

// Tickets from POST "/v1/servers/{id}/agent-token" under the account's access token. An id that breaks the
// server-id rule never reaches a request: TokenUnavailable with INVALID_ARGUMENT "invalid_server_id".
class ControlPlaneTickets final : public TicketSource {
  public:
    base::Result<AgentTicket, AgentFailure> fetch(const std::string& server_id) override;
};

// The client of one attempt: with `pin` false, the ticket's CA certificate trusted besides the system's
// (an unreadable one: BadResponse "ca_pem"); with `pin` true, the ticket's fingerprint in place of chain and
// name checks ("tls_client" when that cannot be built). Ten seconds to connect, no overall time-out.
base::Result<base::HttpClient, AgentFailure> client_for(const AgentTicket& ticket, bool pin);

}  // namespace tolm::node_agent
