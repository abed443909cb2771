// The driver of every node-agent operation: fetch a ticket, run the operation on a detached task under a
// hard cap (one CA-to-pin fallback after a certificate failure), and let the caller wait only as long as it
// chooses; a result that comes after the caller stopped waiting only reaches the log. Also the generic
// operation that calls one tool of a server's agent. The ticket source must outlive the call; the operation
// is owned by the task. A caller that stops waiting early (its token fired) gets Timeout: the operation may
// still be going on at the agent.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "src/node_agent/failure.hpp"
#include "src/node_agent/session.hpp"
#include "src/node_agent/ticket.hpp"

namespace tolm::node_agent {

inline constexpr const char* kTaskLost = "后台更换任务没有返回";

// One attempt with a ticket and a trust mode (true: the fingerprint pin), bounded by `deadline`.
template <class T>
using AgentOp = std::function<base::Result<T, AgentFailure>(const AgentTicket& ticket, bool pin,
                                                            base::Deadline deadline)>;

namespace detail {
long long elapsed_ms(base::Deadline started);
void log_fallback(const std::string& label);
void log_hard_cap(const std::string& label, long long elapsed);
void log_late(const std::string& label, bool ok, const std::string& reason, long long elapsed);
}  // namespace detail

template <class T>
base::Result<T, AgentFailure> with_ticket(
    TicketSource& tickets, const std::string& server_id, const std::string& label,
    std::chrono::milliseconds wait, AgentOp<T> op, std::chrono::milliseconds hard_cap = kHardCap,
    const base::CancellationToken& cancel = base::CancellationToken::none()) {
    auto ticket = tickets.fetch(server_id);
    if (!ticket)
        return base::err(std::move(ticket.error()));
    using Outcome = base::Result<T, AgentFailure>;
    auto [sender, receiver] = base::oneshot<std::pair<Outcome, long long>>();
    (void)base::spawn([ticket = std::move(*ticket), op = std::move(op), label, hard_cap,
                       sender = std::move(sender)]() mutable {
        const auto started = base::SteadyClock::now();
        const auto deadline = started + hard_cap;
        const bool pin_first = !ticket.ca_pem.has_value();
        // The attempts run on their own task so that the cap holds even while one of them is stuck.
        auto attempts = base::spawn([ticket, op, label, pin_first, deadline]() -> Outcome {
            Outcome first = op(ticket, pin_first, deadline);
            if (first || pin_first || first.error().kind != AgentFailure::Kind::TlsUntrusted)
                return first;
            detail::log_fallback(label);
            return op(ticket, true, deadline);
        });
        auto joined = attempts.join(base::remaining_until(deadline));
        Outcome result = base::err(AgentFailure::of(AgentFailure::Kind::Timeout));
        if (joined) {
            result = std::move(*joined);
        } else if (joined.error().kind == base::TaskErrorKind::timed_out) {
            detail::log_hard_cap(label, detail::elapsed_ms(started));
        } else {
            return;  // the attempt failed abnormally: closing the channel tells the caller
        }
        const long long elapsed = detail::elapsed_ms(started);
        const bool ok = result.has_value();
        const std::string reason = ok ? std::string("-") : log_reason(result.error());
        if (!sender.send({std::move(result), elapsed}))
            detail::log_late(label, ok, reason, elapsed);
    });
    auto got = receiver.recv(wait, cancel);
    if (got)
        return std::move(got->first);
    if (got.error().kind == base::RecvErrorKind::closed)
        return base::err(AgentFailure::of(AgentFailure::Kind::BadResponse, kTaskLost));
    return base::err(AgentFailure::of(AgentFailure::Kind::Timeout));
}

// One tool of the agent of `server_id` with `arguments`; the reply or the failure. A client that cannot be
// built ends that attempt with its BadResponse.
base::Result<AgentReply, AgentFailure> call_agent_tool(TicketSource& tickets, const std::string& server_id,
                                                       const std::string& tool,
                                                       const nlohmann::json& arguments,
                                                       const std::string& label,
                                                       std::chrono::milliseconds wait,
                                                       std::chrono::milliseconds hard_cap = kHardCap);
// The same with tickets from the control plane.
base::Result<AgentReply, AgentFailure> call_agent_tool(const std::string& server_id, const std::string& tool,
                                                       const nlohmann::json& arguments,
                                                       const std::string& label,
                                                       std::chrono::milliseconds wait);

}  // namespace tolm::node_agent
