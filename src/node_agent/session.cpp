/*
 * Rotates a node agent's credentials in one attempt: build the HTTP client for the chosen trust
 * mode, open an MCP session, page through the tool list, call the tool and turn its JSON answer
 * into a port. The steps depend on their order, since the tool is called only after its name was
 * found in the list, and the session is closed before the answer is examined. One deadline runs
 * through the whole attempt, and the time left is worked out again for each list or call request.
 * Failures travel back as AgentFailure values and nothing here retries.
 */
#include "src/node_agent/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/mcp/http_transport.hpp"
#include "engine/mcp/mcp_session.hpp"
#include "src/control_plane/auth.hpp"

namespace tolm::node_agent {

namespace {

using nlohmann::json;
using Kind = AgentFailure::Kind;

constexpr std::size_t kMaxToolPages = 100;

// A spent deadline still gives 1 ms, so no request is handed a zero or negative time-out; such a
// request is left to fail by its own time-out.
std::chrono::milliseconds left_until(base::Deadline deadline) {
    return std::max(std::chrono::milliseconds{1}, base::remaining_until(deadline));
}

// Every tool name the agent offers, page after page; each page bounded by what is left.
base::Result<std::vector<std::string>, AgentFailure> agent_tool_names(ostrel::mcp::McpSession& session,
                                                                      base::Deadline deadline) {
    std::vector<std::string> names;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    // If the 100th page still names a further cursor, the loop runs out and the whole list is
    // refused, not cut short.
    for (std::size_t page = 0; page < kMaxToolPages; ++page) {
        json params = json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto result =
            session.request("tools/list", params, left_until(deadline), base::CancellationToken::none());
        if (!result)
            return base::err(classify_service_error(result.error()));
        const auto tools = result->is_object() ? result->find("tools") : result->end();
        if (!result->is_object() || tools == result->end() || !tools->is_array())
            return base::err(AgentFailure::of(Kind::Unreachable, "tools/list result lacks \"tools\""));
        // An entry that parse_tool rejects is skipped, so one malformed tool does not hide the
        // others.
        for (const auto& item : *tools)
            if (auto tool = ostrel::mcp::parse_tool(item))
                names.push_back(tool->name);
        const auto next = result->find("nextCursor");
        // A missing, non-string or empty cursor marks the last page.
        if (next == result->end() || !next->is_string() || next->get_ref<const std::string&>().empty())
            return names;
        cursor = next->get<std::string>();
        // Cursors "a", "b", "a" fail on the third page, where a loop would otherwise go on
        // fetching until the page limit.
        if (!seen.insert(*cursor).second)
            return base::err(AgentFailure::of(Kind::Unreachable, "tools/list repeated a cursor"));
    }
    return base::err(AgentFailure::of(Kind::Unreachable, "tools/list has too many pages"));
}

// The first text item of the answer as JSON; later items are not tried.
std::optional<json> first_text_json(const json& content) {
    if (!content.is_array())
        return std::nullopt;
    for (const auto& item : content) {
        if (!item.is_object() || item.value("type", "") != "text")
            continue;
        const auto text = item.find("text");
        if (text == item.end() || !text->is_string())
            return std::nullopt;
        // The false argument turns parse exceptions off, so prose comes back as a discarded value.
        // The text "null" is valid JSON and is returned as a value.
        json value = json::parse(text->get_ref<const std::string&>(), nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

base::Result<AgentReply, AgentFailure> call_agent_tool_once(const AgentTicket& ticket,
                                                            const base::HttpClient& client,
                                                            const std::string& tool, const json& arguments,
                                                            base::Deadline deadline) {
    ostrel::mcp::HttpServerSpec spec;
    spec.server_name = "node-agent";
    spec.url = ticket.endpoint;
    spec.client = client;
    spec.bearer_token = ticket.token;
    auto transport = ostrel::mcp::HttpTransport::create(std::move(spec));
    if (!transport)
        return base::err(classify_init_error(transport.error()));

    ostrel::mcp::McpClientInfo info{"tolm", std::string(control_plane::auth::kAppVersion)};
    ostrel::mcp::McpTimeouts timeouts;
    // Taken once, before initialize; the list and call requests below compute their own remainder
    // from the same deadline.
    timeouts.connect = timeouts.catalog = timeouts.tool_call = left_until(deadline);
    auto session = ostrel::mcp::McpSession::initialize(std::move(*transport), info, timeouts,
                                                       base::CancellationToken::none());
    if (!session)
        return base::err(classify_init_error(session.error()));
    // Dropping the session without close() would leave the agent's session open until it expires.
    struct Closer {
        // Closes the session on the early returns below. It is declared after `session`, so it is
        // destroyed first and its reference is still valid then.
        ostrel::mcp::McpSession& s;
        ~Closer() { s.close(); }
    } closer{**session};

    auto names = agent_tool_names(**session, deadline);
    if (!names)
        return base::err(std::move(names.error()));
    if (std::find(names->begin(), names->end(), tool) == names->end())
        return base::err(AgentFailure::of(Kind::BadResponse, fmt::format("agent 没有暴露 {}", tool)));

    const json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : json::object()}};
    // The outcome is kept and checked only after close(), so the agent's session ends without
    // waiting for the parsing, whether the call succeeded or not.
    auto called =
        (*session)->request("tools/call", params, left_until(deadline), base::CancellationToken::none());
    (*session)->close();
    if (!called)
        return base::err(classify_service_error(called.error()));
    auto result = ostrel::mcp::parse_call_tool_result(*called);
    if (!result)
        return base::err(classify_service_error(result.error()));
    // This comes before any look at the isError flag: an error answer in prose ends as
    // BadResponse, and only one in JSON reaches the caller with is_error set.
    auto value = first_text_json(result->content);
    if (!value)
        return base::err(AgentFailure::of(Kind::BadResponse, "agent 回包不是 JSON"));
    return AgentReply{std::move(*value), result->is_error};
}

// Success needs a clear error flag, an object and an "ok" that is the boolean true; 1 or "true" is
// read as the agent's failure.
base::Result<std::uint16_t, AgentFailure> interpret_rotate_value(bool is_error, const json& value) {
    const auto ok = value.is_object() ? value.find("ok") : value.end();
    if (is_error || !value.is_object() || ok == value.end() || *ok != json(true))
        return base::err(tool_failure(value));
    const auto port = value.find("port");
    if (port != value.end() && port->is_number_integer()) {
        // In the unsigned case one comparison covers both ends: 0 wraps to the largest 64-bit
        // value and fails, 65535 becomes 65534 and passes, 65536 becomes 65535 and fails.
        const bool in_range = port->is_number_unsigned()
                                  ? port->get<std::uint64_t>() - 1 < 65535
                                  : port->get<std::int64_t>() - 1 < 65535 && port->get<std::int64_t>() >= 1;
        if (in_range)
            return static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
    // Reached for an absent port, one that is not an integer (8443.0 is a float) and one out of
    // range alike.
    return base::err(AgentFailure::of(Kind::BadResponse, "agent 回包缺少 port"));
}

// `pin` only selects the client's trust mode. Falling back from one mode to the other is left to
// the caller, and failures from the steps below are passed on unchanged.
base::Result<RotateReport, AgentFailure> HttpMcpRunner::rotate(const AgentTicket& ticket, bool pin,
                                                               base::Deadline deadline) {
    auto client = client_for(ticket, pin);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply =
        call_agent_tool_once(ticket, *client, "rotate_credentials", json{{"reason", "user"}}, deadline);
    if (!reply)
        return base::err(std::move(reply.error()));
    auto port = interpret_rotate_value(reply->is_error, reply->value);
    if (!port)
        return base::err(std::move(port.error()));
    return RotateReport{*port};
}

}  // namespace tolm::node_agent
