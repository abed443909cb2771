// The MCP resource tools and mcp__auth through a real manager: the fixture server in its stdio and HTTP
// forms (one of them gone by the time of the listing), and a loopback authorisation server whose sign-in
// the test completes by following the URL the `open` stand-in was given.
#include <gtest/gtest.h>

#include <future>

#include "engine/mcp/mcp_manager.hpp"
#include "engine/mcp/oauth_test_support.hpp"
#include "engine/tools/session/mcp_auth_tool.hpp"
#include "engine/tools/session/mcp_resources.hpp"
#include "engine/tools/session/session_test_support.hpp"
#include "testing/mcp/mcp_fixture.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::session {
namespace {

using nlohmann::json;
namespace fixture = tolm::testing::mcp;

// ordered_json keeps keys as they stand in the text. Plain nlohmann::json sorts them while
// parsing, so a check through it would pass whatever order the tool had written.
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    return keys;
}

TEST(McpResourceToolsTest, ListAndReadThroughTheFixtureServers) {
    tolm::testing::TempDir dir;
    fixture::McpFixtureHttpServer http_b;
    fixture::McpFixtureHttpServer http_gone;
    // The configuration order is b, a, c, so the sorted order expected below cannot come from
    // simply echoing the configuration.
    std::vector<core::McpServerConfig> servers(3);
    servers[0].name = "b";
    servers[0].type = "http";
    servers[0].url = http_b.url();
    servers[1].name = "a";
    servers[1].command = fixture::fixture_program().string();
    servers[2].name = "c";
    servers[2].type = "http";
    servers[2].url = http_gone.url();
    auto manager = std::make_shared<mcp::McpManager>();
    manager->connect(servers, {}, tolm::base::CancellationToken::none());
    // Stopping c after the connect leaves a server the manager has met but which can no longer
    // answer. The listing has to succeed without it: three resources from a and three from b make
    // the six entries.
    http_gone.stop();

    auto handler = test::allowing();
    auto ctx = test::context_in(dir.path(), handler);
    ctx.mcp_manager = manager;
    ListMcpResourcesTool list;
    const auto listed = list.execute(json::object(), ctx);
    ASSERT_FALSE(listed.is_error) << listed.content;
    const auto entries = json::parse(listed.content);
    ASSERT_EQ(entries.size(), 6u) << listed.content;
    std::vector<std::string> order;
    for (const auto& e : entries)
        order.push_back(e["server"].get<std::string>() + ":" + e["name"].get<std::string>());
    // Entries are grouped by server name and then by resource name, although b was configured
    // before a.
    EXPECT_EQ(order, (std::vector<std::string>{"a:a", "a:b", "a:c", "b:a", "b:b", "b:c"}));
    EXPECT_EQ(entries[1]["description"], "Resource b at fixture://b");
    // A missing description is written as null rather than left out. `entries` is const, and
    // indexing a const json object needs the key to be present.
    EXPECT_EQ(entries[2]["description"], nullptr);
    EXPECT_EQ(entries[2]["mimeType"], "application/octet-stream");
    // The slice runs from the first opening brace to the first closing one. That is the whole
    // first entry, because an entry holds no nested object.
    EXPECT_EQ(keys_in_order(listed.content.substr(listed.content.find('{'),
                                                  listed.content.find('}') - listed.content.find('{') + 1)),
              (std::vector<std::string>{"description", "mimeType", "name", "server", "uri"}));
    EXPECT_TRUE(listed.content.starts_with("[\n  {\n    \"description\": \"The letter a.\",\n"));
    EXPECT_EQ(handler->asked().back().description, "List MCP resources");
    EXPECT_TRUE(handler->asked().back().read_only);

    EXPECT_EQ(json::parse(list.execute(json{{"server", "b"}}, ctx).content).size(), 3u);
    EXPECT_EQ(handler->asked().back().description, "List MCP resources for b");
    // An explicit null counts as no filter, so both live servers are listed again.
    EXPECT_EQ(json::parse(list.execute(json{{"server", nullptr}}, ctx).content).size(), 6u);
    // A name that matches no server is an ordinary empty result with a sentence for the model, not
    // an error.
    const auto nothing = list.execute(json{{"server", "nope"}}, ctx);
    EXPECT_FALSE(nothing.is_error);
    EXPECT_EQ(nothing.content,
              "No resources found. MCP servers may still provide tools even if they have no resources.");

    ReadMcpResourceTool read;
    const auto alpha = read.execute(json{{"server", "a"}, {"uri", "fixture://a"}}, ctx);
    ASSERT_FALSE(alpha.is_error) << alpha.content;
    EXPECT_EQ(alpha.content,
              "{\n  \"mimeType\": \"text/plain\",\n  \"text\": \"alpha\",\n  \"uri\": \"fixture://a\"\n}");
    EXPECT_EQ(handler->asked().back().description, "Read MCP resource a:fixture://a");
    // The array form fills the fields by position, server before uri. A binary resource answers
    // with `blob` in place of `text`, and here the absent mimeType is left out, where the listing
    // writes null for an absent description.
    EXPECT_EQ(keys_in_order(read.execute(json::array({"b", "fixture://c"}), ctx).content),
              (std::vector<std::string>{"blob", "uri"}));
    const auto ghost = read.execute(json{{"server", "ghost"}, {"uri", "file:///x"}}, ctx);
    EXPECT_TRUE(ghost.is_error);
    EXPECT_EQ(ghost.content,
              "Failed to read resource 'file:///x' from server 'ghost': MCP server 'ghost' not found or not "
              "connected");
    // Only the beginning is compared; the reason that follows it is not pinned by this test.
    EXPECT_TRUE(read.execute(json{{"server", "a"}, {"uri", "fixture://zz"}}, ctx)
                    .content.starts_with("Failed to read resource 'fixture://zz' from server 'a': "));

    // Bad input asks nothing; no manager answers after the permission; a refusal consults no manager.
    const std::size_t asked = handler->asked().size();
    EXPECT_EQ(read.execute(json{{"server", "a"}}, ctx).content, "Invalid input: missing field `uri`");
    // An unchanged count shows that the input is decoded before the permission is requested.
    EXPECT_EQ(handler->asked().size(), asked);
    auto bare = test::context_in(dir.path(), test::allowing());
    for (const Tool* tool : std::initializer_list<const Tool*>{&list, &read}) {
        // One input serves both tools, since the listing accepts the `uri` key it has no use for.
        const auto none = tool->execute(json{{"server", "a"}, {"uri", "x"}}, bare);
        EXPECT_TRUE(none.is_error);
        EXPECT_EQ(none.content, "No MCP servers connected. Configure MCP servers in settings.");
    }
    // This context does hold the working manager, so the missing resource text must come from the
    // refusal and not from a lack of servers.
    auto refusing = test::context_in(dir.path(), test::refusing());
    refusing.mcp_manager = manager;
    const auto refused = list.execute(json::object(), refusing);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.content.find("fixture://"), std::string::npos);
}

// The manager is built from a hand-made state instead of by connecting, which fixes each server's
// status: `remote` has failed, `busy` is still connecting and `local` has neither a URL nor a
// status. The loopback server then plays the authorisation side of a real sign-in.
TEST(McpAuthToolTest, SignsInSetsUpAndWaits) {
    mcp::oauth::test::BrowserStandIn browser;
    mcp::oauth::test::AuthorizationServer auth;
    mcp::ManagerState state;
    core::McpServerConfig remote;
    remote.name = "remote";
    remote.type = "http";
    remote.url = auth.server.base_url() + "/";
    core::McpServerConfig local;
    local.name = "local";
    local.command = "some-mcp-server";
    // Copied from `remote`, so it has a usable URL as well; only its status sets it apart from a
    // server that can sign in.
    core::McpServerConfig busy = remote;
    busy.name = "busy";
    state.configured = {remote, local, busy};
    state.statuses["remote"] = mcp::McpServerStatus{mcp::McpServerStatus::Failed{"HTTP 401", 1, 0}};
    state.statuses["busy"] = mcp::McpServerStatus{mcp::McpServerStatus::Connecting{}};
    auto handler = test::allowing();
    auto ctx = test::context_in(browser.home.path(), handler);
    ctx.mcp_manager = std::make_shared<mcp::McpManager>(std::move(state));
    McpAuthTool tool;

    // The tool returns only after the sign-in has finished, and this thread has to complete that
    // sign-in. Run inline, the call would wait for a step that could never come.
    auto done = std::async(std::launch::async, [&] {
        return tool.execute(json{{"server_name", "remote"}}, ctx);
    });
    const auto page = browser.follow_opened_url();
    // The streamed message is evaluated only on failure, and the assertion then leaves the test.
    // The future's single permitted get() is therefore still available to the line after next.
    ASSERT_TRUE(page) << done.get().content;
    EXPECT_EQ(page->status, 200);
    const auto result = done.get();
    ASSERT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(keys_in_order(result.content),
              (std::vector<std::string>{"auth_url", "message", "redirect_uri", "server_name", "status",
                                        "token_path"}));
    // The record is compact JSON, unlike the resource tools' output. The line breaks inside
    // `message` are escaped, so no raw newline may appear.
    EXPECT_EQ(result.content.find('\n'), std::string::npos);
    const auto record = json::parse(result.content);
    const std::string token_path = (browser.home.path() / "mcp-tokens" / "remote.json").string();
    EXPECT_EQ(record["status"], "authenticated");
    EXPECT_EQ(record["server_name"], "remote");
    EXPECT_EQ(record["token_path"], token_path);
    EXPECT_TRUE(
        record["auth_url"].get<std::string>().starts_with(auth.server.url("/authorize?client_id=ostrel&")));
    // The callback port is left open; only the loopback host and the path are fixed.
    EXPECT_TRUE(record["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(record["redirect_uri"].get<std::string>().ends_with("/callback"));
    EXPECT_EQ(
        record["message"],
        "Completed OAuth authentication for \"remote\" and saved the token.\nToken path: " + token_path +
            "\nYou can now run /mcp connect remote or press r in the MCP panel to reconnect.");
    EXPECT_TRUE(std::filesystem::exists(token_path));
    EXPECT_EQ(handler->asked().back().description, "Authenticate MCP server remote");
    // Signing in stores a token file, so the request must not be presented as read-only.
    EXPECT_FALSE(handler->asked().back().read_only);

    // Both failures below share this wrapping and differ only in the server name and the inner
    // error.
    const auto setup = [](const std::string& name, const std::string& error) {
        return "Could not complete OAuth for \"" + name + "\": " + error +
               "\n\nThis may mean the server is a stdio server (uses env-var auth) or its URL is not "
               "configured. "
               "Run /mcp auth " +
               name + " in the Ostrel interface for detailed instructions.";
    };
    const auto stdio = tool.execute(json{{"server_name", "local"}}, ctx);
    EXPECT_TRUE(stdio.is_error);
    EXPECT_EQ(stdio.content, setup("local", "MCP server 'local' has no URL configured (required for OAuth)"));
    // A name missing from the configuration gets the same wrapping as a server without a URL.
    EXPECT_EQ(tool.execute(json::array({"stranger"}), ctx).content,
              setup("stranger", "Unknown MCP server: stranger"));
    // A server in the middle of connecting is a reason to retry, so the answer is not flagged as
    // an error.
    const auto connecting = tool.execute(json{{"server_name", "busy"}}, ctx);
    EXPECT_FALSE(connecting.is_error);
    EXPECT_EQ(connecting.content, "MCP server \"busy\" is currently connecting. Try again in a moment.");

    auto bare = test::context_in(browser.home.path(), test::allowing());
    EXPECT_EQ(tool.execute(json{{"server_name", "remote"}}, bare).content,
              "No MCP manager configured. Cannot authenticate MCP servers.");
    // rfind with position 0 tests for a prefix. This context has no manager either, so the result
    // also shows that bad input is reported before the missing manager.
    EXPECT_EQ(tool.execute(json::array(), bare).content.rfind("Invalid input: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::tools::session
