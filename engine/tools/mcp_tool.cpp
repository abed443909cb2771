#include "engine/tools/mcp_tool.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace {

// One content item of an MCP answer: a text, an image block, or (anything else) its JSON as text.
void add_mcp_content(const nlohmann::json& item, std::vector<std::string>& texts,
                     std::vector<core::ContentBlock>& blocks) {
    const std::string type = item.is_object() ? item.value("type", std::string()) : std::string();
    if (type == "text" && item.contains("text") && item["text"].is_string()) {
        texts.push_back(item["text"].get<std::string>());
        return;
    }
    if (type == "image" && item.contains("data") && item["data"].is_string()) {
        core::ImageSource source;
        source.type = "base64";
        source.data = item["data"].get<std::string>();
        if (item.contains("mimeType") && item["mimeType"].is_string())
            source.media_type = item["mimeType"].get<std::string>();
        blocks.emplace_back(core::ContentBlock::Image{std::move(source)});
        return;
    }
    if (type == "resource" && item.contains("resource") && item["resource"].is_object() &&
        item["resource"].contains("text") && item["resource"]["text"].is_string()) {
        texts.push_back(item["resource"]["text"].get<std::string>());
        return;
    }
    texts.push_back(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string McpTool::description() const {
    if (!tolm::base::utf8::trim(entry_.description).empty())
        return entry_.description;
    return fmt::format("The tool {} of the MCP server {}.", entry_.tool_name, entry_.server_name);
}

nlohmann::json McpTool::input_schema() const {
    if (entry_.input_schema.is_object() && entry_.input_schema.value("type", std::string()) == "object")
        return entry_.input_schema;
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

ToolResult McpTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto answer = manager_->call_tool(entry_.server_name, entry_.tool_name, input, ctx.cancel_token);
    if (!answer)
        return ToolResult::error(
            fmt::format("MCP tool {} failed: {}", entry_.offered_name, answer.error().display()));
    std::vector<std::string> texts;
    ToolResult result;
    for (const auto& item : answer->content)
        add_mcp_content(item, texts, result.blocks);
    if (texts.empty() && answer->structured_content)
        texts.push_back(
            answer->structured_content->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    result.content = fmt::format("{}", fmt::join(texts, "\n"));
    result.is_error = answer->is_error;
    return result;
}

ToolList mcp_tools(const std::shared_ptr<mcp::McpManager>& manager) {
    ToolList tools;
    if (!manager)
        return tools;
    for (auto& entry : manager->all_tool_definitions())
        tools.push_back(std::make_unique<McpTool>(manager, std::move(entry)));
    return tools;
}

}  // namespace ostrel::tools
