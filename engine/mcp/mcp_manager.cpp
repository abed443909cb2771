/*
 * Connects the configured MCP servers in parallel, publishes the outcome as one state and serves
 * calls, resource reads and prompt text from it. Each server passes through transport_for, the
 * session's initialize and a tool listing on its own task, and connect merges the results once all
 * tasks are done. Readers copy shared pointers out under the lock and talk to the server after
 * releasing it, so a slow server does not block the registry. A failed tool call feeds back into
 * the status through mark_failed. connect and the destructor both go through disconnect, which
 * closes the sessions.
 */
#include "engine/mcp/mcp_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/markup.hpp"
#include "engine/mcp/http_transport.hpp"
#include "engine/mcp/oauth.hpp"
#include "engine/mcp/stdio_transport.hpp"

namespace ostrel::mcp {

namespace {

constexpr std::string_view kManagerLog = "ostrel_mcp::manager";

// What one connecting task hands back to connect. The session is null unless the status is
// Connected, and connect relies on that to decide whether the server gets a client and tool
// entries.
struct ServerOutcome {
    std::string name;
    McpServerStatus status;
    std::shared_ptr<McpSession> session;
    std::vector<McpTool> tools;
};

// Sorts a connection error into a status. A Transport error with HTTP status 401 becomes
// NotConnected, since the server wants a sign-in; a 500, or a process that could not be started,
// becomes Failed with attempts 1 and the current time.
McpServerStatus status_after(const McpError& error) {
    if (error.kind == McpErrorKind::Transport && error.http_status == 401)
        return McpServerStatus{McpServerStatus::NotConnected{error.display()}};
    return McpServerStatus{
        McpServerStatus::Failed{error.display(), 1, static_cast<std::uint64_t>(tolm::base::now_ms())}};
}

// Whether a failed request means the server itself is gone, not only that one call went wrong.
bool server_is_gone(const McpError& error) {
    return error.kind == McpErrorKind::Closed || error.kind == McpErrorKind::Timeout ||
           error.kind == McpErrorKind::Transport || error.kind == McpErrorKind::Spawn;
}

// Picks the transport by the configured type, compared without regard to ASCII case, so "HTTP" and
// "http" are the same. A missing command or url is reported here, before anything is started or
// contacted. The unsupported-type error quotes the type as it was configured.
tolm::base::Result<std::unique_ptr<McpTransport>, McpError> transport_for(const core::McpServerConfig& c) {
    const std::string type = tolm::base::utf8::to_ascii_lower(c.type);
    if (type == "stdio") {
        if (!c.command || c.command->empty())
            return tolm::base::err(McpError{McpErrorKind::Spawn, "no command configured", {}, {}, 0});
        auto t = StdioTransport::start(StdioServerSpec{c.name, *c.command, c.args, c.env, std::nullopt});
        if (!t)
            return tolm::base::err(std::move(t.error()));
        return std::unique_ptr<McpTransport>(std::move(*t));
    }
    if (type == "http" || type == "streamable-http" || type == "streamable_http" ||
        type == "streamablehttp") {
        if (!c.url || c.url->empty())
            return tolm::base::err(McpError{McpErrorKind::Transport, "no url configured", {}, {}, 0});
        tolm::base::HttpHeaders headers(c.headers.begin(), c.headers.end());
        auto t = HttpTransport::create(
            HttpServerSpec{c.name, *c.url, std::nullopt, std::nullopt, std::move(headers)});
        if (!t)
            return tolm::base::err(std::move(t.error()));
        return std::unique_ptr<McpTransport>(std::move(*t));
    }
    return tolm::base::err(
        McpError{McpErrorKind::Protocol, fmt::format("unsupported MCP transport '{}'", c.type), {}, {}, 0});
}

// Takes one server from its configuration to a listed set of tools, stopping at the first step
// that fails. It runs on a blocking task and touches no member of the manager, so it needs no
// lock. A server's own connect and catalog time-outs win over the default, each on its own: with
// only connect_timeout_ms set to 5000, the catalog still uses default_timeout.
ServerOutcome connect_server(const core::McpServerConfig& c, const McpConnectOptions& options,
                             const tolm::base::CancellationToken& cancel) {
    ServerOutcome out{c.name, {}, nullptr, {}};
    McpTimeouts timeouts;
    timeouts.connect =
        c.connect_timeout_ms ? std::chrono::milliseconds(*c.connect_timeout_ms) : options.default_timeout;
    timeouts.catalog =
        c.catalog_timeout_ms ? std::chrono::milliseconds(*c.catalog_timeout_ms) : options.default_timeout;
    timeouts.tool_call = options.tool_call_timeout;
    // Moves `out` away, so it may be called only once and its result must be returned straight
    // away.
    auto fail = [&](const McpError& e) {
        tolm::base::log::warn(kManagerLog, "MCP server {} failed to connect: {}", c.name, e.display());
        out.status = status_after(e);
        return std::move(out);
    };
    auto transport = transport_for(c);
    if (!transport)
        return fail(transport.error());
    auto session = McpSession::initialize(std::move(*transport), options.client_info, timeouts, cancel);
    if (!session)
        return fail(session.error());
    auto tools = (*session)->list_tools(cancel);
    // The session is already open at this point, so it is closed here; the outcome goes back
    // without it and nobody else could end it.
    if (!tools) {
        (*session)->close();
        return fail(tools.error());
    }
    tolm::base::log::info(kManagerLog, "MCP server {} connected with {} tools", c.name, tools->size());
    // The count is read before the list is moved out below. It is the number of tools the server
    // listed, including those connect may later leave out because their offered name is taken.
    out.status = McpServerStatus{McpServerStatus::Connected{tools->size()}};
    out.session = std::move(*session);
    out.tools = std::move(*tools);
    return out;
}

}  // namespace

tolm::base::Result<std::shared_ptr<McpClientBackend>, std::string> McpClient::backend() const {
    if (!session)
        return tolm::base::err(std::string("MCP client backend missing"));
    return session;
}

// Replacement goes byte by byte, so a character of two UTF-8 bytes becomes two underscores.
// Different tools can end up with one name: "a.b" and "a/b" both give "a_b", which is why connect
// checks for names already taken.
std::string offered_tool_name(std::string_view server, std::string_view tool) {
    std::string name = fmt::format("mcp__{}__{}", server, tool);
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            c = '_';
    return name;
}

McpManager::~McpManager() {
    disconnect();
}

void McpManager::connect(const std::vector<core::McpServerConfig>& servers, const McpConnectOptions& options,
                         const tolm::base::CancellationToken& cancel) {
    // Old sessions are closed before new ones start, so a server is not run twice when it is
    // configured again.
    disconnect();
    {
        // Publishes the Connecting statuses before any task starts, so that server_status has an
        // answer while the servers are being contacted. The lock ends with this block and is not
        // held during the wait below.
        std::unique_lock lock(mu_);
        state_ = ManagerState{};
        state_.configured = servers;
        for (const auto& c : servers)
            state_.statuses[c.name] = McpServerStatus{McpServerStatus::Connecting{}};
    }
    std::vector<tolm::base::Task<ServerOutcome>> tasks;
    // Each task gets its own copies of the configuration, the options and the token, so it does
    // not depend on the caller's references.
    for (const auto& c : servers)
        tasks.push_back(
            tolm::base::spawn_blocking([c, options, cancel] { return connect_server(c, options, cancel); }));
    // Results are collected in the order of configuration, not of completion. This makes the
    // handling of name clashes below repeatable: the server configured first keeps the name,
    // however slowly it connected.
    std::vector<ServerOutcome> outcomes;
    for (auto& t : tasks)
        outcomes.push_back(t.get());

    // The new state is built aside and moved in under the lock at the end, so readers see either
    // the Connecting state or the complete result, never a half-filled one.
    ManagerState next;
    next.configured = servers;
    std::set<std::string> offered;
    for (auto& o : outcomes) {
        next.statuses[o.name] = o.status;
        // A server that failed contributes its status and nothing else.
        if (!o.session)
            continue;
        for (auto& tool : o.tools) {
            std::string name = offered_tool_name(o.name, tool.name);
            // insert() reports false for a name that is already there. Offered names must be
            // unique across all servers because the model picks a tool by that name alone.
            if (!offered.insert(name).second) {
                tolm::base::log::warn(kManagerLog, "MCP server {}: tool {} left out, its name {} is taken",
                                      o.name, tool.name, name);
                continue;
            }
            // The names are moved only here, after the warning above has had its chance to print
            // them.
            next.tool_entries.push_back(McpToolEntry{o.name, std::move(tool.name), std::move(name),
                                                     std::move(tool.description),
                                                     std::move(tool.input_schema)});
        }
        next.clients[o.name] =
            std::make_shared<const McpClient>(McpClient{o.session, o.session->server().instructions});
    }
    std::unique_lock lock(mu_);
    state_ = std::move(next);
}

// Takes the clients out under the lock and closes them after releasing it, because closing can
// wait on a server; an HTTP transport may spend up to five seconds on its DELETE. A second call
// finds no clients and does nothing, so connect and the destructor can call it freely.
void McpManager::disconnect() {
    ManagerState old;
    {
        std::unique_lock lock(mu_);
        old.clients.swap(state_.clients);
        old.tool_entries.swap(state_.tool_entries);
        // Only servers that had a client change status; one that is already Failed or NotConnected
        // without a client keeps its own error. Attempts start at 0 because a disconnect is not a
        // failed try, so a later mark_failed counts 1.
        for (auto& [name, status] : state_.statuses)
            if (old.clients.count(name))
                status = McpServerStatus{McpServerStatus::Failed{
                    "disconnected", 0, static_cast<std::uint64_t>(tolm::base::now_ms())}};
    }
    // A caller that fetched a client earlier still holds it through its shared pointer, so the
    // object outlives this loop although its session is closed. Clients built without a session
    // are skipped.
    for (auto& [name, client] : old.clients)
        if (client->session)
            client->session->close();
}

void McpManager::set_state(ManagerState state) {
    std::unique_lock lock(mu_);
    state_ = std::move(state);
}

std::optional<McpServerStatus> McpManager::server_status(const std::string& server_name) const {
    std::shared_lock lock(mu_);
    auto it = state_.statuses.find(server_name);
    if (it == state_.statuses.end())
        return std::nullopt;
    return it->second;
}

// Returns a snapshot: the shared pointers keep the clients alive even if disconnect runs while the
// caller walks the list.
std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> McpManager::clients_sorted() const {
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> out;
    {
        std::shared_lock lock(mu_);
        out.assign(state_.clients.begin(), state_.clients.end());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::shared_ptr<const McpClient> McpManager::client(const std::string& server_name) const {
    std::shared_lock lock(mu_);
    auto it = state_.clients.find(server_name);
    return it == state_.clients.end() ? nullptr : it->second;
}

std::vector<McpToolEntry> McpManager::all_tool_definitions() const {
    std::shared_lock lock(mu_);
    return state_.tool_entries;
}

// Changes the status only; the client stays registered, so later calls still reach its session.
// Attempts count failures in a row: Connected becomes Failed with 1, the next failure makes it 2.
// An unknown name gets a new entry.
void McpManager::mark_failed(const std::string& server_name, const McpError& error) {
    std::unique_lock lock(mu_);
    auto& status = state_.statuses[server_name];
    std::uint32_t attempts = 1;
    // The pointer looks into the status that is replaced below, so attempts has to be read before
    // the assignment.
    if (auto* failed = std::get_if<McpServerStatus::Failed>(&status.state))
        attempts = failed->attempts + 1;
    status = McpServerStatus{
        McpServerStatus::Failed{error.display(), attempts, static_cast<std::uint64_t>(tolm::base::now_ms())}};
}

// Holds the client and its session by shared pointer, not by lock, for the whole call, which may
// last as long as the tool time-out. Other runs can use the registry meanwhile, and a disconnect
// cannot destroy the session under the call.
tolm::base::Result<CallToolResult, McpError> McpManager::call_tool(
    const std::string& server_name, const std::string& tool_name, const nlohmann::json& arguments,
    const tolm::base::CancellationToken& cancel) {
    auto c = client(server_name);
    if (!c)
        return tolm::base::err(
            McpError{McpErrorKind::Closed,
                     fmt::format("MCP server '{}' not found or not connected", server_name),
                     {},
                     {},
                     0});
    auto backend = c->backend();
    if (!backend)
        return tolm::base::err(McpError{McpErrorKind::Closed, backend.error(), {}, {}, 0});
    auto result = (*backend)->call_tool(tool_name, arguments, cancel);
    // An Rpc error means the server answered and is alive, so its status is left alone. The error
    // goes back to the caller in either case.
    if (!result && server_is_gone(result.error())) {
        tolm::base::log::warn(kManagerLog, "MCP server {} failed during a call of {}: {}", server_name,
                              tool_name, result.error().display());
        mark_failed(server_name, result.error());
    }
    return result;
}

// Reduces errors to their display text and, unlike call_tool, leaves the server's status unchanged
// when the read fails.
tolm::base::Result<std::vector<ResourceContents>, std::string> McpManager::read_resource(
    const std::string& server_name, const std::string& uri, const tolm::base::CancellationToken& cancel) {
    auto c = client(server_name);
    if (!c)
        return tolm::base::err(fmt::format("MCP server '{}' not found or not connected", server_name));
    auto backend = c->backend();
    if (!backend)
        return tolm::base::err(std::move(backend.error()));
    auto contents = (*backend)->read_resource(uri, cancel);
    if (!contents)
        return tolm::base::err(contents.error().display());
    return std::move(*contents);
}

// Asks the connected servers one after another, in name order. A server that cannot list its
// resources is logged and skipped, so the caller gets the others' entries; with no servers, or a
// filter that matches none, the result is an empty array and not null.
nlohmann::json McpManager::list_all_resources(const std::optional<std::string>& server_filter,
                                              const tolm::base::CancellationToken& cancel) const {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [name, client] : clients_sorted()) {
        if (server_filter && name != *server_filter)
            continue;
        auto fail = [&name = name](const std::string& error) {
            tolm::base::log::warn(kManagerLog, "Failed to list resources server={} error={}", name, error);
        };
        auto backend = client->backend();
        if (!backend) {
            fail(backend.error());
            continue;
        }
        auto resources = (*backend)->list_resources(cancel);
        if (!resources) {
            fail(resources.error().display());
            continue;
        }
        // Must run before the entries are built, since it can rewrite the descriptions that are
        // copied below.
        apply_resource_templates(*resources);
        for (const auto& r : *resources) {
            // An absent description or MIME type is written as JSON null, so every entry has the
            // same five keys.
            entries.push_back({{"description", r.description ? nlohmann::json(*r.description) : nullptr},
                               {"mimeType", r.mime_type ? nlohmann::json(*r.mime_type) : nullptr},
                               {"name", r.name},
                               {"server", name},
                               {"uri", r.uri}});
        }
    }
    return entries;
}

// Looks the server up among the configured ones, not the connected ones, because a server that
// wants a sign-in has no client yet. The url is copied under the lock and the flow runs after its
// release. An unknown server and one without a url, such as a stdio server, give different errors.
tolm::base::Result<oauth::McpAuthResult, std::string> McpManager::authenticate(
    const std::string& server_name, const tolm::base::CancellationToken& cancel,
    const oauth::CallbackLimits& limits) const {
    std::optional<std::string> url;
    bool known = false;
    {
        std::shared_lock lock(mu_);
        for (const auto& c : state_.configured)
            if (c.name == server_name) {
                known = true;
                url = c.url;
                break;
            }
    }
    if (!known)
        return tolm::base::err(fmt::format("Unknown MCP server: {}", server_name));
    if (!url)
        return tolm::base::err(
            fmt::format("MCP server '{}' has no URL configured (required for OAuth)", server_name));
    return oauth::run_mcp_auth_flow(server_name, *url, cancel, limits);
}

std::optional<std::string> McpManager::instructions_prompt_section(
    const std::vector<std::string>& run_tools) const {
    // Held to the end because the tool entries are read in place. The list is sorted here and not
    // fetched from clients_sorted, which would lock mu_ a second time on the same thread;
    // std::shared_mutex does not allow that.
    std::shared_lock lock(mu_);
    std::vector<std::pair<std::string, std::shared_ptr<const McpClient>>> clients(state_.clients.begin(),
                                                                                  state_.clients.end());
    std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> blocks;
    for (const auto& [name, client] : clients) {
        if (!client || !client->instructions)
            continue;
        const std::string_view text = tolm::base::utf8::trim(*client->instructions);
        if (text.empty())
            continue;
        const std::string& server = name;
        // Tools are matched by offered name and by owner: a run with "mcp__b__go" brings in the
        // instructions of server "b", provided that entry belongs to "b".
        const bool serves_the_run =
            std::any_of(state_.tool_entries.begin(), state_.tool_entries.end(), [&](const McpToolEntry& e) {
                return e.server_name == server &&
                       std::find(run_tools.begin(), run_tools.end(), e.offered_name) != run_tools.end();
            });
        if (!serves_the_run)
            continue;
        // The server's text is escaped, so a "</server-instructions>" inside it cannot end the
        // block early and pass for the prompt's own text.
        blocks.push_back(fmt::format("## {}\n<server-instructions>\n{}\n</server-instructions>", name,
                                     core::escape_markup(text)));
    }
    // Without any block the caller gets nothing, not a heading with an empty list under it.
    if (blocks.empty())
        return std::nullopt;
    return fmt::format(
        "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use "
        "their tools and resources:\n\n{}",
        fmt::join(blocks, "\n\n"));
}

}  // namespace ostrel::mcp
