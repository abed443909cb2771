/*
 * Obtains the ticket for one agent operation and builds the HTTPS client that uses it.
 * ControlPlaneTickets::fetch checks the server id, posts to the control plane and hands the reply
 * to AgentTicket::parse, which accepts it only when endpoint, token and fingerprint are usable.
 * client_for then turns the ticket into a client for one of two trust modes. Failures to get a
 * reply are TokenUnavailable and carry the control plane's error, while a reply with a bad field
 * is BadResponse naming that field.
 */
#include "src/node_agent/ticket.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/client.hpp"

namespace tolm::node_agent {

namespace {

using nlohmann::json;

// Points into `reply`, so it must not outlive it. A key present with a JSON null gives a non-null
// pointer, which is why callers test the type as well.
const json* ticket_field(const json& reply, const char* key) {
    if (!reply.is_object())
        return nullptr;
    const auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
}

// Carries the field's name only, which keeps token and fingerprint values out of failure texts.
AgentFailure bad_ticket(const char* field) {
    return AgentFailure::of(AgentFailure::Kind::BadResponse, field);
}

}  // namespace

// Hex letters and digits count wherever they stand: a leading "sha256:" would add a, 2, 5 and 6,
// making 68 digits or 34 bytes, and the text would be refused.
std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
    std::string digits;
    for (const char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            digits += c;
    const auto bytes = base::hex_decode(digits);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    Fingerprint pin{};
    std::copy(bytes->begin(), bytes->end(), pin.begin());
    return pin;
}

base::Result<AgentTicket, AgentFailure> AgentTicket::parse(const json& reply) {
    AgentTicket ticket;
    const json* endpoint = ticket_field(reply, "endpoint");
    if (endpoint == nullptr || !endpoint->is_string())
        return base::err(bad_ticket("endpoint"));
    // The URL parser forgives "https:///path" by taking the path's first segment as the host.
    const std::string& text = endpoint->get_ref<const std::string&>();
    const auto url = base::parse_url(text);
    constexpr std::string_view kScheme = "https://";
    const bool has_authority = text.starts_with(kScheme) && text.size() > kScheme.size() &&
                               text.find_first_of("/?#", kScheme.size()) != kScheme.size();
    if (!url || url->scheme != "https" || url->host.empty() || !has_authority)
        return base::err(bad_ticket("endpoint"));
    ticket.endpoint = endpoint->get<std::string>();

    const json* token = ticket_field(reply, "token");
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
        return base::err(bad_ticket("token"));
    ticket.token = token->get<std::string>();

    const json* fingerprint = ticket_field(reply, "cert_fingerprint");
    std::optional<Fingerprint> pin;
    if (fingerprint != nullptr && fingerprint->is_string())
        pin = parse_fingerprint(fingerprint->get_ref<const std::string&>());
    // An absent, non-string or malformed fingerprint ends here, even when the ticket has a CA
    // certificate.
    if (!pin)
        return base::err(bad_ticket("cert_fingerprint"));
    ticket.cert_fingerprint = *pin;

    // The CA is optional: a blank or non-string value counts as absent and does not fail the
    // ticket. Trimming serves the test only; the text is stored as received.
    const json* ca = ticket_field(reply, "ca_pem");
    if (ca != nullptr && ca->is_string() && !base::utf8::trim(ca->get_ref<const std::string&>()).empty())
        ticket.ca_pem = ca->get<std::string>();
    return ticket;
}

base::Result<AgentTicket, AgentFailure> ControlPlaneTickets::fetch(const std::string& server_id) {
    // Keeps the control plane's own error inside the failure, so callers can still read its code
    // and reason.
    const auto unavailable = [](control_plane::CpError error) {
        AgentFailure failure = AgentFailure::of(AgentFailure::Kind::TokenUnavailable);
        failure.cp_error = std::move(error);
        return failure;
    };
    // The id becomes part of a request path, so it must be one of ours and travel as one segment.
    const auto segment = is_server_id(server_id) ? base::encode_path_segment(server_id) : std::nullopt;
    if (!segment) {
        base::log::warn(kTarget, "[agent_ticket] code=INVALID_ARGUMENT reason=invalid_server_id");
        return base::err(unavailable(control_plane::CpError::make(
            "INVALID_ARGUMENT", "服务器编号不合法", false, json{{"reason", "invalid_server_id"}})));
    }
    auto plane = control_plane::ControlPlane::current(kTicketTimeout);
    if (!plane)
        return base::err(unavailable(std::move(plane.error())));
    auto reply = plane->post_with_timeout("/v1/servers/" + *segment + "/agent-token", std::nullopt,
                                          std::nullopt, kTicketTimeout);
    if (!reply)
        return base::err(unavailable(std::move(reply.error())));
    // From here a failure is BadResponse, no longer TokenUnavailable: the control plane did
    // answer.
    return AgentTicket::parse(*reply);
}

base::Result<base::HttpClient, AgentFailure> client_for(const AgentTicket& ticket, bool pin) {
    base::HttpClientOptions options;
    options.connect_timeout = kAgentConnectTimeout;
    // Zero means no overall limit; the session code bounds its requests by the operation's
    // deadline instead.
    options.total_timeout = std::chrono::milliseconds{0};
    // Exactly one trust option is set, so with `pin` the ticket's CA certificate plays no part.
    if (pin)
        options.pinned_leaf_sha256 = ticket.cert_fingerprint;
    else
        options.extra_root_pem = ticket.ca_pem.value_or("");
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return base::err(AgentFailure::of(AgentFailure::Kind::BadResponse, pin ? "tls_client" : "ca_pem"));
    return std::move(*client);
}

}  // namespace tolm::node_agent
