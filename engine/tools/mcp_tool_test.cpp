#include "engine/tools/mcp_tool.hpp"

#include <gtest/gtest.h>

#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {
namespace {

// A server that answers every call with a fixed result (or error) and remembers the arguments.
class CannedBackend final : public mcp::McpClientBackend {
  public:
    tolm::base::Result<mcp::CallToolResult, mcp::McpError> answer;
    nlohmann::json seen;

    explicit CannedBackend(tolm::base::Result<mcp::CallToolResult, mcp::McpError> a) : answer(std::move(a)) {}
    tolm::base::Result<std::vector<mcp::McpTool>, mcp::McpError> list_tools(
        const tolm::base::CancellationToken&) override {
        return std::vector<mcp::McpTool>{};
    }
    tolm::base::Result<mcp::CallToolResult, mcp::McpError> call_tool(
        const std::string&, const nlohmann::json& arguments, const tolm::base::CancellationToken&) override {
        seen = arguments;
        return answer;
    }
    tolm::base::Result<std::vector<mcp::McpResource>, mcp::McpError> list_resources(
        const tolm::base::CancellationToken&) override {
        return std::vector<mcp::McpResource>{};
    }
    tolm::base::Result<std::vector<mcp::ResourceContents>, mcp::McpError> read_resource(
        const std::string&, const tolm::base::CancellationToken&) override {
        return std::vector<mcp::ResourceContents>{};
    }
};

std::shared_ptr<mcp::McpManager> manager_with(std::shared_ptr<CannedBackend> backend, nlohmann::json schema) {
    mcp::ManagerState state;
    state.clients["srv"] = std::make_shared<mcp::McpClient>(mcp::McpClient{backend, std::nullopt});
    state.tool_entries.push_back(mcp::McpToolEntry{"srv", "look", "mcp__srv__look", "", std::move(schema)});
    return std::make_shared<mcp::McpManager>(std::move(state));
}

TEST(McpToolTest, AnswersBecomeToolResults) {
    mcp::CallToolResult answer;
    answer.content = nlohmann::json::parse(R"([
        {"type": "text", "text": "first"},
        {"type": "image", "data": "iVBO", "mimeType": "image/png"},
        {"type": "resource", "resource": {"uri": "x://r", "text": "inline"}},
        {"type": "resource_link", "uri": "x://l", "name": "l"}])");
    answer.is_error = true;
    auto backend = std::make_shared<CannedBackend>(answer);
    auto tools = mcp_tools(manager_with(backend, nlohmann::json::array()));
    ASSERT_EQ(tools.size(), 1u);
    const Tool& tool = *tools[0];
    EXPECT_EQ(tool.name(), "mcp__srv__look");
    EXPECT_EQ(tool.description(), "The tool look of the MCP server srv.");
    EXPECT_EQ(tool.permission_level(), PermissionLevel::Execute);
    EXPECT_FALSE(tool.self_gates());
    EXPECT_EQ(tool.input_schema(),
              (nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}));

    ToolContext ctx;
    auto result = tool.execute({{"q", 1}}, ctx);
    EXPECT_EQ(backend->seen, (nlohmann::json{{"q", 1}}));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content,
              "first\ninline\n"
              R"({"name":"l","type":"resource_link","uri":"x://l"})");
    ASSERT_EQ(result.blocks.size(), 1u);
    EXPECT_EQ(result.blocks[0].get_if<core::ContentBlock::Image>()->source.data, "iVBO");

    mcp::CallToolResult structured;
    structured.structured_content = nlohmann::json{{"n", 2}};
    EXPECT_EQ(
        mcp_tools(manager_with(std::make_shared<CannedBackend>(structured), {}))[0]->execute({}, ctx).content,
        R"({"n":2})");

    auto gone = std::make_shared<CannedBackend>(tolm::base::err(
        mcp::McpError{mcp::McpErrorKind::Closed, "MCP server 'srv' closed the connection", {}, {}, 0}));
    auto manager = manager_with(gone, {});
    auto failed = mcp_tools(manager)[0]->execute({}, ctx);
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.content, "MCP tool mcp__srv__look failed: MCP server 'srv' closed the connection");
    EXPECT_TRUE(std::holds_alternative<mcp::McpServerStatus::Failed>(manager->server_status("srv")->state));
}

}  // namespace
}  // namespace ostrel::tools
