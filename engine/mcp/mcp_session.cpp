/*
 * Turns typed MCP calls into JSON-RPC requests over one transport, and the answers back into typed
 * values. A session is handed out by initialize only once the handshake is done, so a caller never
 * holds one whose server was refused. Tool and resource calls go through request, which assigns
 * the id, sets the deadline and withdraws a request that ran out of time or was cancelled.
 * Listings reach it through list_all, one request a page. Failures come back as McpError values,
 * and an error in a later page or item discards what was gathered before it.
 */
#include "engine/mcp/mcp_session.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.hpp"
#include "engine/mcp/jsonrpc.hpp"

namespace ostrel::mcp {

namespace {

constexpr std::string_view kSessionLog = "ostrel_mcp::session";
constexpr auto kCancelNoticeTimeout = std::chrono::seconds(2);
// A server whose cursors never end is stopped here rather than listed forever.
constexpr std::size_t kMaxListPages = 1000;

// Every item read with `parse`, or the first item's error.
template <class Parse>
auto parse_each(const std::vector<nlohmann::json>& items, Parse parse)
    -> tolm::base::Result<std::vector<typename decltype(parse(nlohmann::json()))::value_type>, McpError> {
    std::vector<typename decltype(parse(nlohmann::json()))::value_type> out;
    for (const auto& item : items) {
        auto one = parse(item);
        // One bad item fails the whole list: if the second of three tools does not parse, the
        // caller gets that error and neither of the other two tools.
        if (!one)
            return tolm::base::err(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

// Compares whole strings and knows no order of dates: "2024-11-05" is accepted although it is
// older than what the client offers, and a newer revision is refused until it is added here.
bool is_supported_protocol_version(std::string_view version) {
    static constexpr std::array<std::string_view, 4> kKnown = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                               "2024-11-05"};
    return std::find(kKnown.begin(), kKnown.end(), version) != kKnown.end();
}

tolm::base::Result<std::shared_ptr<McpSession>, McpError> McpSession::initialize(
    std::unique_ptr<McpTransport> transport, const McpClientInfo& info, const McpTimeouts& timeouts,
    const tolm::base::CancellationToken& cancel) {
    // The constructor is private, so std::make_shared cannot reach it. From here the session owns
    // the transport, and each early return below drops the last reference, which closes the
    // transport through the destructor.
    std::shared_ptr<McpSession> session(new McpSession(std::move(transport), timeouts));
    const nlohmann::json params = {{"protocolVersion", kProtocolVersion},
                                   {"capabilities", nlohmann::json::object()},
                                   {"clientInfo", {{"name", info.name}, {"version", info.version}}}};
    auto result = session->request("initialize", params, timeouts.connect, cancel);
    if (!result)
        return tolm::base::err(std::move(result.error()));
    auto server = parse_initialize_result(*result);
    if (!server)
        return tolm::base::err(std::move(server.error()));
    if (!is_supported_protocol_version(server->protocol_version))
        return tolm::base::err(
            McpError::make(McpErrorKind::Protocol,
                           fmt::format("server speaks MCP revision '{}'", server->protocol_version)));
    session->server_ = std::move(*server);
    // Must come before the notice below: over HTTP, every message after the initialize request is
    // expected to carry the agreed revision in its MCP-Protocol-Version header.
    session->transport_->set_protocol_version(session->server_.protocol_version);
    auto sent = session->transport_->notify(jsonrpc::notification("notifications/initialized", nullptr),
                                            tolm::base::deadline_after(timeouts.connect), cancel);
    if (!sent)
        return tolm::base::err(std::move(sent.error()));
    return session;
}

McpSession::~McpSession() {
    close();
}

void McpSession::close() {
    // An explicit close() is followed by another from the destructor; the once flag lets the
    // transport see a single close, also when two threads call at the same time.
    std::call_once(closed_, [this] { transport_->close(); });
}

tolm::base::Result<nlohmann::json, McpError> McpSession::request(
    std::string_view method, const nlohmann::json& params, std::chrono::milliseconds timeout,
    const tolm::base::CancellationToken& cancel) {
    // Atomic, so requests made from several threads get different ids. The first one, initialize,
    // gets 1.
    const std::uint64_t id = next_id_.fetch_add(1);
    auto answer = transport_->round_trip(jsonrpc::request(id, method, params),
                                         tolm::base::deadline_after(timeout), cancel);
    if (!answer) {
        McpError e = std::move(answer.error());
        // Only these two kinds leave a request that the server may still be working on. Other
        // errors are returned as the transport gave them.
        if (e.kind == McpErrorKind::Timeout || e.kind == McpErrorKind::Cancelled) {
            const bool timed_out = e.kind == McpErrorKind::Timeout;
            e.message = timed_out
                            ? fmt::format("MCP request '{}' timed out after {} ms", method, timeout.count())
                            : fmt::format("MCP request '{}' was cancelled", method);
            // The server may stop its work; nobody waits for the notice to arrive.
            auto withdrawn = transport_->notify(
                jsonrpc::notification("notifications/cancelled",
                                      {{"requestId", id}, {"reason", timed_out ? "timed out" : "cancelled"}}),
                tolm::base::deadline_after(kCancelNoticeTimeout), tolm::base::CancellationToken::none());
            // A notice that fails is only logged, so the caller still gets the time-out or
            // cancellation and not the notice's error. The notice has its own deadline of 2 s and
            // no cancel token, because the request's deadline or token may be what ended it.
            if (!withdrawn)
                tolm::base::log::debug(kSessionLog, "could not withdraw request '{}': {}", method,
                                       withdrawn.error().display());
        }
        return tolm::base::err(std::move(e));
    }
    return jsonrpc::result_of(*answer);
}

tolm::base::Result<std::vector<nlohmann::json>, McpError> McpSession::list_all(
    std::string_view method, std::string_view member, const tolm::base::CancellationToken& cancel) {
    std::vector<nlohmann::json> items;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    // The time-out applies to each page, not to the whole listing: at the default of 30 s, ten
    // slow pages may take up to 300 s. Cancelling ends the listing at the page in progress.
    for (std::size_t page = 0; page < kMaxListPages; ++page) {
        nlohmann::json params = nlohmann::json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto result = request(method, params, timeouts_.catalog, cancel);
        if (!result)
            return tolm::base::err(std::move(result.error()));
        auto list = result->is_object() ? result->find(member) : result->end();
        // The object test comes first, so `list` is compared and read only when it came from a
        // find on an object. An empty array passes and adds nothing.
        if (!result->is_object() || list == result->end() || !list->is_array())
            return tolm::base::err(McpError::make(McpErrorKind::Protocol,
                                                  fmt::format("{} result lacks \"{}\"", method, member)));
        for (auto& item : *list)
            items.push_back(std::move(item));
        auto next = result->find("nextCursor");
        // A cursor that is absent, null, of another type or empty marks the last page. An empty
        // page with a cursor does not end the listing.
        if (next == result->end() || !next->is_string() || next->get_ref<const std::string&>().empty())
            return items;
        cursor = next->get<std::string>();
        // A server that hands out cursors a, b, a is stopped after its third page, since going on
        // would fetch the same pages again and list their items twice.
        if (!seen.insert(*cursor).second)
            return tolm::base::err(McpError::make(
                McpErrorKind::Protocol, fmt::format("{} repeated the cursor '{}'", method, *cursor)));
    }
    // Reached when the 1000th page still names a new cursor. The items so far are dropped, so a
    // caller cannot take a cut-off list for a full one.
    return tolm::base::err(McpError::make(McpErrorKind::Protocol,
                                          fmt::format("{} gave more than {} pages", method, kMaxListPages)));
}

tolm::base::Result<std::vector<McpTool>, McpError> McpSession::list_tools(
    const tolm::base::CancellationToken& cancel) {
    auto items = list_all("tools/list", "tools", cancel);
    if (!items)
        return tolm::base::err(std::move(items.error()));
    return parse_each(*items, parse_tool);
}

tolm::base::Result<CallToolResult, McpError> McpSession::call_tool(
    const std::string& name, const nlohmann::json& arguments, const tolm::base::CancellationToken& cancel) {
    const nlohmann::json params = {
        {"name", name}, {"arguments", arguments.is_object() ? arguments : nlohmann::json::object()}};
    auto result = request("tools/call", params, timeouts_.tool_call, cancel);
    if (!result)
        return tolm::base::err(std::move(result.error()));
    // A tool that ran and failed is still a successful request: its result arrives here with
    // is_error set. An McpError means that no usable result came back.
    return parse_call_tool_result(*result);
}

tolm::base::Result<std::vector<McpResource>, McpError> McpSession::list_resources(
    const tolm::base::CancellationToken& cancel) {
    auto items = list_all("resources/list", "resources", cancel);
    if (!items)
        return tolm::base::err(std::move(items.error()));
    return parse_each(*items, parse_resource);
}

tolm::base::Result<std::vector<ResourceContents>, McpError> McpSession::read_resource(
    const std::string& uri, const tolm::base::CancellationToken& cancel) {
    // A read is a single request without cursors, and it shares the time-out of the listings, not
    // the longer one for tool calls.
    auto result = request("resources/read", {{"uri", uri}}, timeouts_.catalog, cancel);
    if (!result)
        return tolm::base::err(std::move(result.error()));
    auto contents = result->is_object() ? result->find("contents") : result->end();
    if (!result->is_object() || contents == result->end() || !contents->is_array())
        return tolm::base::err(
            McpError::make(McpErrorKind::Protocol, "resources/read result lacks \"contents\""));
    return parse_each(contents->get<std::vector<nlohmann::json>>(), parse_resource_contents);
}

}  // namespace ostrel::mcp
