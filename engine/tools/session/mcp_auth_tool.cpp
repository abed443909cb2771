/*
 * Runs the sign-in for one named MCP server and reports where the token was saved. Permission is
 * asked first, then the run's MCP manager is required, then the server's current state is looked
 * at, and at last the manager carries out the whole flow under the run's cancel token. The state
 * can stop the call in one case only, while the server is still connecting; otherwise it just adds
 * to the log.
 */
#include "engine/tools/session/mcp_auth_tool.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/log.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

constexpr std::string_view kMcpAuthLog = "ostrel_tools::mcp_auth_tool";

}  // namespace

// The one member is required; whether such a server exists is left for the manager to find out.
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, McpAuthInput& out) {
    return tolm::base::JsonRecord("McpAuthInput").required("server_name", out.server_name).read(node);
}

std::string McpAuthTool::description() const {
    return "Start the OAuth 2.0 + PKCE authorization flow for an MCP server that requires authentication. "
           "Completes the browser flow and stores the resulting token locally. For stdio servers that use "
           "environment variables for auth, returns setup instructions instead.";
}

nlohmann::json McpAuthTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"server_name",
           {{"type", "string"}, {"description", "The MCP server name that needs authentication."}}}}},
        {"required", {"server_name"}},
    };
}

ToolResult McpAuthTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<McpAuthInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const std::string& server = parsed->server_name;
    // The request names the server but carries no path, and the final false marks it as not
    // read-only. A refusal ends the call before the manager is used.
    auto allowed = ctx.request_permission_inner(ctx.build_permission_request(
        "mcp__auth", "Authenticate MCP server " + server, std::nullopt, std::nullopt, false));
    if (!allowed)
        return ToolResult::error(allowed.error().display());
    if (!ctx.mcp_manager)
        return ToolResult::error("No MCP manager configured. Cannot authenticate MCP servers.");

    // A server the manager has no status for skips this block and goes on to authentication, where
    // the manager decides.
    if (const auto status = ctx.mcp_manager->server_status(server)) {
        using Status = mcp::McpServerStatus;
        // Being connected does not end the call: the user may be signing in again, so the tool
        // count is logged and the flow continues.
        if (const auto* connected = std::get_if<Status::Connected>(&status->state))
            tolm::base::log::debug(kMcpAuthLog,
                                   "McpAuthTool: server already connected; continuing with re-authentication "
                                   "server={} tool_count={}",
                                   server, connected->tool_count);
        else if (std::holds_alternative<Status::Connecting>(status->state))
            return ToolResult::success(
                fmt::format("MCP server \"{}\" is currently connecting. Try again in a moment.", server));
        else if (const auto* failed = std::get_if<Status::Failed>(&status->state))
            tolm::base::log::debug(
                kMcpAuthLog, "McpAuthTool: server failed; attempting to authenticate server={} error={}",
                server, failed->error);
    }

    // On failure the manager's own reason is put into a text that also names the likely causes, a
    // stdio server or a URL that is not configured.
    auto result = ctx.mcp_manager->authenticate(server, ctx.cancel_token);
    if (!result)
        return ToolResult::error(fmt::format(
            "Could not complete OAuth for \"{}\": {}\n\nThis may mean the server is a stdio server (uses "
            "env-var "
            "auth) or its URL is not configured. Run /mcp auth {} in the Ostrel interface for detailed "
            "instructions.",
            server, result.error(), server));
    // Holds the path of the token and not the token itself, since this text goes back to the
    // model. The keys come out sorted, as in any nlohmann::json object, whatever their order here.
    const nlohmann::json record = {
        {"auth_url", result->auth_url},
        {"message",
         fmt::format(
             "Completed OAuth authentication for \"{}\" and saved the token.\nToken path: {}\nYou can now "
             "run /mcp connect {} or press r in the MCP panel to reconnect.",
             result->server_name, result->token_path, result->server_name)},
        {"redirect_uri", result->redirect_uri},
        {"server_name", result->server_name},
        {"status", "authenticated"},
        {"token_path", result->token_path},
    };
    // An indent of -1 writes the record on one line. With the replace handler, invalid UTF-8
    // becomes the replacement character; the default handler would throw.
    return ToolResult::success(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ostrel::tools::session
