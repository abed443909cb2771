/*
 * Checks the parts of the manager that need no live server, by handing it a ready-made state in
 * place of a connect. The clients have no session, so the tests cover lookups, prompt text, name
 * building and error texts, along with the resource helpers the manager relies on.
 */
#include "engine/mcp/mcp_manager.hpp"

#include <gtest/gtest.h>

namespace ostrel::mcp {
namespace {

McpToolEntry tool(std::string server, std::string offered) {
    return McpToolEntry{std::move(server), "t", std::move(offered), "d", nlohmann::json::object()};
}

// The null session is enough for the prompt section, which reads only the instructions, and it
// lets the test reach the "backend missing" error.
std::shared_ptr<const McpClient> client_with(std::optional<std::string> instructions) {
    return std::make_shared<McpClient>(McpClient{nullptr, std::move(instructions)});
}

TEST(McpManagerTest, InstructionsSectionListsTheServersOfTheRunsToolsByName) {
    ManagerState state;
    // Five servers, one per case: two that must appear, added out of name order and with markup
    // and outer blanks to clean up, one with blank instructions, one with none, and one whose tool
    // is not in the run.
    state.clients["b"] = client_with("Use <b> & be quick.");
    state.clients["a"] = client_with("  Call a_list first.\n");
    state.clients["blank"] = client_with(" \n\t");
    state.clients["silent"] = client_with(std::nullopt);
    state.clients["elsewhere"] = client_with("not for this run");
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
    // The only server this run uses has blank instructions, so there is no section at all.
    EXPECT_EQ(manager.instructions_prompt_section({"Read", "mcp__blank__x"}), std::nullopt);

    EXPECT_EQ(manager.clients_sorted().front().first, "a");
    EXPECT_EQ(manager.client("nobody"), nullptr);
    EXPECT_EQ(manager.server_status("nobody"), std::nullopt);
    // All entries are listed, including the one the run does not use.
    EXPECT_EQ(manager.all_tool_definitions().size(), 5u);
    // A client without a session says so instead of failing later.
    EXPECT_EQ(manager.client("a")->backend().error(), "MCP client backend missing");
    EXPECT_EQ(manager.read_resource("nobody", "x://y", tolm::base::CancellationToken::none()).error(),
              "MCP server 'nobody' not found or not connected");
    // An empty state replaces the old one completely, so the same run now finds no instructions.
    manager.set_state({});
    EXPECT_EQ(manager.instructions_prompt_section(run), std::nullopt);
}

TEST(McpManagerTest, ResourceTemplatesAndContentsForm) {
    // The first resource has a prompt template but no MIME type, the second a prompt that is not a
    // string, the third no template.
    std::vector<McpResource> resources = {
        {"file:///a", "a", "old", std::nullopt, nlohmann::json{{"prompt", "See {{uri}} ({{mimeType}})"}}},
        {"file:///b", "b", "kept", std::nullopt, nlohmann::json{{"prompt", 7}}},
        {"file:///c", "c", std::nullopt, "text/plain", std::nullopt},
    };
    apply_resource_templates(resources);
    // The template replaces the old description, and the missing MIME type is filled in as "null".
    EXPECT_EQ(resources[0].description, "See file:///a (null)");
    // A prompt of 7 is no usable template, so the description stays as it was.
    EXPECT_EQ(resources[1].description, "kept");
    EXPECT_EQ(resources[2].description, std::nullopt);

    // Absent members are left out of the JSON here, not written as null, and the keys keep a fixed
    // order.
    EXPECT_EQ(to_json(ResourceContents{"x://y", std::nullopt, "hi", std::nullopt}).dump(),
              R"({"uri":"x://y","text":"hi"})");
    EXPECT_EQ(to_json(ResourceContents{"x://y", "a/b", std::nullopt, "AA=="}).dump(),
              R"({"uri":"x://y","mimeType":"a/b","blob":"AA=="})");
}

TEST(McpManagerTest, OfferedNamesKeepOnlyWhatModelServicesAccept) {
    EXPECT_EQ(offered_tool_name("fixture", "echo"), "mcp__fixture__echo");
    // The space, the dot and the slash each become "_", while the hyphen is allowed and stays.
    EXPECT_EQ(offered_tool_name("my server", "a.b/c-d"), "mcp__my_server__a_b_c-d");
}

}  // namespace
}  // namespace ostrel::mcp
