/*
 * Turns JSON that an MCP server sent into plain records, and turns those records or errors back
 * into JSON or text. The parse functions share one path: they refuse a value that is not an
 * object, read string members through required_text and optional_text, and return the first
 * failure as a Protocol error made by bad_answer. Members a parser does not look up are ignored.
 * apply_resource_templates is a separate pass over resources already parsed, because it needs
 * their stored metadata. Nothing here keeps state between calls.
 */
#include "engine/mcp/mcp_types.hpp"

#include <fmt/format.h>

#include "engine/core/mcp_templates.hpp"

namespace ostrel::mcp {

namespace {

// The texts passed in start with the record's name, for example "tool lacks "name"", since
// display() puts "unexpected MCP answer: " in front of a Protocol message.
McpError bad_answer(std::string what) {
    return McpError::make(McpErrorKind::Protocol, std::move(what));
}

// A string member: absent or null gives nothing, another type is an error.
tolm::base::Result<std::optional<std::string>, McpError> optional_text(const nlohmann::json& object,
                                                                       const char* key, const char* record) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return tolm::base::err(bad_answer(fmt::format("{} member \"{}\" is not a string", record, key)));
    return std::optional<std::string>{it->get<std::string>()};
}

// Builds on optional_text, so a wrong type keeps that function's error, while an absent member and
// a null one both end as "lacks". An empty string counts as present and passes.
tolm::base::Result<std::string, McpError> required_text(const nlohmann::json& object, const char* key,
                                                        const char* record) {
    auto value = optional_text(object, key, record);
    if (!value)
        return tolm::base::err(std::move(value.error()));
    if (!*value)
        return tolm::base::err(bad_answer(fmt::format("{} lacks \"{}\"", record, key)));
    return std::move(**value);
}

}  // namespace

std::string McpError::display() const {
    // Timeout, Cancelled and Closed messages are shown bare, so whoever makes such an error must
    // write a full sentence. An Rpc error without a code prints as 0. The return after the switch
    // covers a value that matches no enumerator.
    switch (kind) {
        case McpErrorKind::Spawn:
            return "failed to start MCP server: " + message;
        case McpErrorKind::Transport:
            return "MCP transport error: " + message;
        case McpErrorKind::Rpc:
            return fmt::format("MCP error {}: {}", rpc_code.value_or(0), message);
        case McpErrorKind::Timeout:
        case McpErrorKind::Cancelled:
        case McpErrorKind::Closed:
            return message;
        case McpErrorKind::Protocol:
            return "unexpected MCP answer: " + message;
    }
    return message;
}

// Presence decides, not content: an empty but present text is still written as "text": "". The
// ordered JSON type keeps insertion order, where the plain one would sort the keys.
nlohmann::ordered_json to_json(const ResourceContents& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["uri"] = c.uri;
    if (c.mime_type)
        j["mimeType"] = *c.mime_type;
    if (c.text)
        j["text"] = *c.text;
    if (c.blob)
        j["blob"] = *c.blob;
    return j;
}

tolm::base::Result<InitializeResult, McpError> parse_initialize_result(const nlohmann::json& result) {
    if (!result.is_object())
        return tolm::base::err(bad_answer("initialize result is not an object"));
    InitializeResult out;
    auto version = required_text(result, "protocolVersion", "initialize result");
    if (!version)
        return tolm::base::err(std::move(version.error()));
    out.protocol_version = std::move(*version);
    // serverInfo is read leniently: if it is missing or not an object, or a member is not a
    // string, the field stays empty and parsing goes on. A wrong type for instructions further
    // down does fail the whole result.
    if (auto info = result.find("serverInfo"); info != result.end() && info->is_object()) {
        for (auto [key, slot] :
             {std::pair{"name", &out.server_name}, std::pair{"version", &out.server_version}})
            if (auto it = info->find(key); it != info->end() && it->is_string())
                *slot = it->get<std::string>();
    }
    auto instructions = optional_text(result, "instructions", "initialize result");
    if (!instructions)
        return tolm::base::err(std::move(instructions.error()));
    out.instructions = std::move(*instructions);
    // Anything but an object leaves the default empty object, so readers of capabilities can look
    // up keys without testing its type first.
    if (auto caps = result.find("capabilities"); caps != result.end() && caps->is_object())
        out.capabilities = *caps;
    return out;
}

tolm::base::Result<McpTool, McpError> parse_tool(const nlohmann::json& value) {
    if (!value.is_object())
        return tolm::base::err(bad_answer("tool is not an object"));
    McpTool tool;
    auto name = required_text(value, "name", "tool");
    if (!name)
        return tolm::base::err(std::move(name.error()));
    tool.name = std::move(*name);
    auto description = optional_text(value, "description", "tool");
    if (!description)
        return tolm::base::err(std::move(description.error()));
    // McpTool holds a plain string here, so an absent description and an empty one look the same
    // afterwards.
    tool.description = description->value_or("");
    auto schema = value.find("inputSchema");
    if (schema != value.end() && schema->is_object())
        tool.input_schema = *schema;
    return tool;
}

tolm::base::Result<CallToolResult, McpError> parse_call_tool_result(const nlohmann::json& result) {
    if (!result.is_object())
        return tolm::base::err(bad_answer("tools/call result is not an object"));
    CallToolResult out;
    // An absent or null content leaves the default empty array, so out.content is an array
    // whichever way this goes. The items are copied without a look at their types; code that walks
    // them must check for itself.
    if (auto content = result.find("content"); content != result.end() && !content->is_null()) {
        if (!content->is_array())
            return tolm::base::err(bad_answer("tools/call result member \"content\" is not an array"));
        out.content = *content;
    }
    if (auto structured = result.find("structuredContent");
        structured != result.end() && !structured->is_null())
        out.structured_content = *structured;
    // The type test comes before get<bool>, which throws on other types. A string "true" or a
    // number 1 is therefore refused, and an absent or null flag means no failure.
    if (auto flag = result.find("isError"); flag != result.end() && !flag->is_null()) {
        if (!flag->is_boolean())
            return tolm::base::err(bad_answer("tools/call result member \"isError\" is not a boolean"));
        out.is_error = flag->get<bool>();
    }
    return out;
}

tolm::base::Result<McpResource, McpError> parse_resource(const nlohmann::json& value) {
    if (!value.is_object())
        return tolm::base::err(bad_answer("resource is not an object"));
    McpResource r;
    auto uri = required_text(value, "uri", "resource");
    if (!uri)
        return tolm::base::err(std::move(uri.error()));
    r.uri = std::move(*uri);
    auto name = optional_text(value, "name", "resource");
    if (!name)
        return tolm::base::err(std::move(name.error()));
    // The URI stands in for a missing name, so r.uri must be filled before this line. An empty
    // name that the server did send is kept.
    r.name = name->value_or(r.uri);
    auto description = optional_text(value, "description", "resource");
    if (!description)
        return tolm::base::err(std::move(description.error()));
    r.description = std::move(*description);
    auto mime = optional_text(value, "mimeType", "resource");
    if (!mime)
        return tolm::base::err(std::move(mime.error()));
    r.mime_type = std::move(*mime);
    // Metadata of whatever type is kept as sent; apply_resource_templates tests for an object
    // before it looks inside.
    if (auto meta = value.find("_meta"); meta != value.end() && !meta->is_null())
        r.meta = *meta;
    return r;
}

tolm::base::Result<ResourceContents, McpError> parse_resource_contents(const nlohmann::json& value) {
    if (!value.is_object())
        return tolm::base::err(bad_answer("resource contents are not an object"));
    ResourceContents c;
    auto uri = required_text(value, "uri", "resource contents");
    if (!uri)
        return tolm::base::err(std::move(uri.error()));
    c.uri = std::move(*uri);
    // The pairs hold pointers into c, so one loop fills the three optional fields. Contents with
    // neither text nor blob pass, as do contents with both; the caller has to handle either case.
    for (auto [key, slot] :
         {std::pair{"mimeType", &c.mime_type}, std::pair{"text", &c.text}, std::pair{"blob", &c.blob}}) {
        auto text = optional_text(value, key, "resource contents");
        if (!text)
            return tolm::base::err(std::move(text.error()));
        *slot = std::move(*text);
    }
    return c;
}

// Meant to run once per list. The template can use the description, so a second call would render
// it over the result of the first.
void apply_resource_templates(std::vector<McpResource>& resources) {
    for (auto& r : resources) {
        if (!r.meta || !r.meta->is_object())
            continue;
        auto prompt = r.meta->find("prompt");
        if (prompt == r.meta->end() || !prompt->is_string())
            continue;
        // The context holds copies taken before r.description is replaced, so the template sees
        // the server's own description. Absent optional fields become JSON null instead of being
        // left out, which keeps the four keys present for every template.
        nlohmann::json context = {{"uri", r.uri},
                                  {"name", r.name},
                                  {"description", r.description ? nlohmann::json(*r.description) : nullptr},
                                  {"mimeType", r.mime_type ? nlohmann::json(*r.mime_type) : nullptr}};
        r.description =
            core::mcp_templates::TemplateRenderer::render(prompt->get_ref<const std::string&>(), context);
    }
}

}  // namespace ostrel::mcp
