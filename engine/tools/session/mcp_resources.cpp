/*
 * Lists the resources of the run's MCP servers and reads one of them by URI. Both tools take the
 * same path: decode the input, ask a read-only permission, require the MCP manager, call it with
 * the run's cancel token and write the answer as JSON indented by two spaces. They share the
 * refusal helper and the text for a missing manager. An empty list is a success, while a read that
 * fails is an error naming the server and the URI.
 */
#include "engine/tools/session/mcp_resources.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

constexpr std::string_view kMcpResourcesLog = "ostrel_tools::mcp_resources";
// Used by both tools when the run has no MCP manager at all; a manager that lists nothing gets a
// success text instead.
constexpr std::string_view kNoMcpServers = "No MCP servers connected. Configure MCP servers in settings.";

// Nothing when allowed, else the refusal as an error result.
std::optional<ToolResult> refused_read(const ToolContext& ctx, const std::string& tool,
                                       const std::string& description) {
    // The final true marks the request as read-only. No path goes with it, so the description is
    // what tells the user which server or resource is meant.
    auto allowed = ctx.request_permission_inner(
        ctx.build_permission_request(tool, description, std::nullopt, std::nullopt, true));
    if (!allowed)
        return ToolResult::error(allowed.error().display());
    return std::nullopt;
}

// One read's contents with sorted keys, the optional members only when present.
nlohmann::json contents_json(const mcp::ResourceContents& c) {
    // Absent members are left out and not written as null, so a plain text part may be just
    // {"text": ..., "uri": ...}.
    nlohmann::json out = {{"uri", c.uri}};
    if (c.mime_type)
        out["mimeType"] = *c.mime_type;
    if (c.text)
        out["text"] = *c.text;
    if (c.blob)
        out["blob"] = *c.blob;
    return out;
}

}  // namespace

// The server may be left out, which leaves the filter empty and asks for the resources of all
// servers.
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ListMcpResourcesInput& out) {
    return tolm::base::JsonRecord("ListMcpResourcesInput").defaulted("server", out.server).read(node);
}

// Both members are required, since the read is addressed to one named server.
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ReadMcpResourceInput& out) {
    return tolm::base::JsonRecord("ReadMcpResourceInput")
        .required("server", out.server)
        .required("uri", out.uri)
        .read(node);
}

std::string ListMcpResourcesTool::description() const {
    return "List all resources available from connected MCP servers. Optionally filter by server name. "
           "Resources represent data that MCP servers expose (files, database records, etc.).";
}

nlohmann::json ListMcpResourcesTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"server", {{"type", "string"}, {"description", "Optional server name to filter resources by"}}}}},
    };
}

ToolResult ListMcpResourcesTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ListMcpResourcesInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // With the server "files" the user is asked about "List MCP resources for files"; without a
    // filter the text ends after "resources".
    const std::string description =
        "List MCP resources" + (parsed->server ? " for " + *parsed->server : std::string());
    // Asked before the manager is checked, so a refused call reports the refusal even when no
    // manager exists.
    if (auto refused = refused_read(ctx, "ListMcpResources", description))
        return std::move(*refused);
    if (!ctx.mcp_manager)
        return ToolResult::error(std::string(kNoMcpServers));
    // Already a JSON value, so it is counted and written out below without conversion.
    const auto entries = ctx.mcp_manager->list_all_resources(parsed->server, ctx.cancel_token);
    if (entries.empty())
        return ToolResult::success(
            "No resources found. MCP servers may still provide tools even if they have no resources.");
    tolm::base::log::debug(kMcpResourcesLog, "Listed MCP resources count={}", entries.size());
    // Resource names and descriptions come from the servers, so invalid UTF-8 is replaced; the
    // default handler would throw while writing.
    return ToolResult::success(entries.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string ReadMcpResourceTool::description() const {
    return "Read a specific resource from an MCP server by URI. Use ListMcpResources to discover available "
           "resource URIs.";
}

nlohmann::json ReadMcpResourceTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"server", {{"type", "string"}, {"description", "The MCP server name"}}},
          {"uri", {{"type", "string"}, {"description", "The resource URI to read"}}}}},
        {"required", {"server", "uri"}},
    };
}

ToolResult ReadMcpResourceTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ReadMcpResourceInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // The request shows server and URI joined by a colon, so the user sees exactly which resource
    // would be read.
    if (auto refused = refused_read(ctx, "ReadMcpResource",
                                    fmt::format("Read MCP resource {}:{}", parsed->server, parsed->uri)))
        return std::move(*refused);
    if (!ctx.mcp_manager)
        return ToolResult::error(std::string(kNoMcpServers));
    tolm::base::log::debug(kMcpResourcesLog, "Reading MCP resource server={} uri={}", parsed->server,
                           parsed->uri);
    // The URI is passed on as given, without being compared with the listed resources.
    auto contents = ctx.mcp_manager->read_resource(parsed->server, parsed->uri, ctx.cancel_token);
    if (!contents)
        return ToolResult::error(fmt::format("Failed to read resource '{}' from server '{}': {}", parsed->uri,
                                             parsed->server, contents.error()));
    // A server may answer with several parts; one part is written as the object itself.
    nlohmann::json value;
    // One part gives {...}, two give [{...}, {...}], and an answer with no parts gives the empty
    // array [], which is still a success.
    if (contents->size() == 1) {
        value = contents_json(contents->front());
    } else {
        // Set to an array before the loop; otherwise an answer without parts would be written as
        // null.
        value = nlohmann::json::array();
        for (const auto& part : *contents)
            value.push_back(contents_json(part));
    }
    // Replaces invalid UTF-8 in the text a server returned, so one bad byte does not lose the
    // whole read.
    return ToolResult::success(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ostrel::tools::session
