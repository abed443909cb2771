#include "src/node_agent/driver.hpp"

namespace tolm::node_agent {

namespace detail {

long long elapsed_ms(base::Deadline started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - started).count();
}

void log_fallback(const std::string& label) {
    base::log::info(kTarget, "[{}] trust=ca_failed fallback=fingerprint", label);
}

void log_hard_cap(const std::string& label, long long elapsed) {
    base::log::info(kTarget, "[{}] task hard cap reached elapsed_ms={}", label, elapsed);
}

void log_late(const std::string& label, bool ok, const std::string& reason, long long elapsed) {
    base::log::info(kTarget, "[{}] late result ok={} reason={} elapsed_ms={}", label, ok, reason, elapsed);
}

}  // namespace detail

base::Result<AgentReply, AgentFailure> call_agent_tool(TicketSource& tickets, const std::string& server_id,
                                                       const std::string& tool,
                                                       const nlohmann::json& arguments,
                                                       const std::string& label,
                                                       std::chrono::milliseconds wait,
                                                       std::chrono::milliseconds hard_cap) {
    AgentOp<AgentReply> op = [tool, arguments](
                                 const AgentTicket& ticket, bool pin,
                                 base::Deadline deadline) -> base::Result<AgentReply, AgentFailure> {
        auto client = client_for(ticket, pin);
        if (!client)
            return base::err(std::move(client.error()));
        return call_agent_tool_once(ticket, *client, tool, arguments, deadline);
    };
    return with_ticket<AgentReply>(tickets, server_id, label, wait, std::move(op), hard_cap);
}

base::Result<AgentReply, AgentFailure> call_agent_tool(const std::string& server_id, const std::string& tool,
                                                       const nlohmann::json& arguments,
                                                       const std::string& label,
                                                       std::chrono::milliseconds wait) {
    ControlPlaneTickets tickets;
    return call_agent_tool(tickets, server_id, tool, arguments, label, wait);
}

}  // namespace tolm::node_agent
