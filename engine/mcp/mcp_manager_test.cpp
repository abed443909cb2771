#include "engine/mcp/mcp_manager.hpp"

#include <gtest/gtest.h>

namespace ostrel::mcp {
namespace {

McpToolEntry tool(std::string server, std::string offered) {
    return McpToolEntry{std::move(server), "t", std::move(offered), "d", nlohmann::json::object()};
}

TEST(McpManagerTest, InstructionsSectionListsTheServersOfTheRunsToolsByName) {
    ManagerState state;
    state.clients["b"] = std::make_shared<McpClient>(McpClient{"Use <b> & be quick."});
    state.clients["a"] = std::make_shared<McpClient>(McpClient{"  Call a_list first.\n"});
    state.clients["blank"] = std::make_shared<McpClient>(McpClient{" \n\t"});
    state.clients["silent"] = std::make_shared<McpClient>(McpClient{std::nullopt});
    state.clients["elsewhere"] = std::make_shared<McpClient>(McpClient{"not for this run"});
    state.tool_entries = {tool("b", "mcp__b__go"), tool("a", "mcp__a__list"), tool("blank", "mcp__blank__x"),
                          tool("silent", "mcp__silent__x"), tool("elsewhere", "mcp__elsewhere__x")};
    McpManager manager(std::move(state));
    const std::vector<std::string> run = {"Read", "mcp__b__go", "mcp__a__list", "mcp__blank__x",
                                          "mcp__silent__x"};
    EXPECT_EQ(
        manager.instructions_prompt_section(run),
        "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to use "
        "their tools and resources:\n\n## a\n<server-instructions>\nCall a_list "
        "first.\n</server-instructions>"
        "\n\n## b\n<server-instructions>\nUse &lt;b&gt; &amp; be quick.\n</server-instructions>");
    EXPECT_EQ(manager.instructions_prompt_section({"Read", "mcp__blank__x"}), std::nullopt);

    EXPECT_EQ(manager.clients_sorted().front().first, "a");
    EXPECT_EQ(manager.client("nobody"), nullptr);
    EXPECT_EQ(manager.all_tool_definitions().size(), 5u);
    manager.set_state({});
    EXPECT_EQ(manager.instructions_prompt_section(run), std::nullopt);
}

}  // namespace
}  // namespace ostrel::mcp
