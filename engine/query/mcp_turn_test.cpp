// A conversation turn whose reply calls a tool of a real MCP server: the fixture server (stdio and streamable
// HTTP) and the published npm peer, through the manager's adapters beside the built-in tools, with real
// hooks and permission rules around the call.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/api/anthropic_client.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/tools/mcp_tool.hpp"
#include "testing/http_server.hpp"
#include "testing/mcp/mcp_fixture.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

namespace fixture = tolm::testing::mcp;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

class AllowEverything final : public core::PermissionHandler {
  public:
    core::PermissionDecision check_permission(core::PermissionRequest) override {
        return core::PermissionDecision::allow();
    }
    core::PermissionDecision request_permission(core::PermissionRequest) override {
        return core::PermissionDecision::allow();
    }
};

enum class Peer { FixtureStdio, FixtureHttp, EverythingStdio, EverythingHttp };

// One MCP server of the kind under test, connected through a manager, and what it saw.
class ConnectedPeer {
  public:
    explicit ConnectedPeer(Peer peer) : peer_(peer) {
        core::McpServerConfig c;
        if (peer == Peer::EverythingStdio || peer == Peer::EverythingHttp) {
            script_ = fixture::everything_server_script();
            if (!script_)
                return;
            c.name = "everything";
            if (peer == Peer::EverythingStdio) {
                c.command = "node";
                c.args = {script_->string(), "stdio"};
            } else {
                everything_.emplace(*script_);
                c.type = "http";
                c.url = everything_->url();
            }
        } else {
            c.name = "fixture";
            if (peer == Peer::FixtureStdio) {
                c.command = fixture::fixture_program().string();
                c.env["MCP_FIXTURE_LOG"] = (dir_.path() / "log").string();
            } else {
                http_.emplace();
                c.type = "http";
                c.url = http_->url();
            }
        }
        manager_ = std::make_shared<mcp::McpManager>();
        manager_->connect({c}, mcp::McpConnectOptions{}, tolm::base::CancellationToken::none());
    }

    bool available() const { return manager_ != nullptr; }
    const std::shared_ptr<mcp::McpManager>& manager() const { return manager_; }
    std::string echo_tool() const { return is_fixture() ? "mcp__fixture__echo" : "mcp__everything__echo"; }
    nlohmann::json echo_args(const std::string& text) const {
        return is_fixture() ? nlohmann::json{{"text", text}} : nlohmann::json{{"message", text}};
    }
    std::string echoed(const std::string& text) const { return (is_fixture() ? "echo: " : "Echo: ") + text; }

    // The arguments of every tools/call the fixture received.
    std::vector<nlohmann::json> fixture_calls() const {
        std::vector<nlohmann::json> out;
        auto take = [&](const nlohmann::json& m) {
            if (m.value("method", "") == "tools/call")
                out.push_back(m["params"]["arguments"]);
        };
        if (peer_ == Peer::FixtureStdio) {
            std::ifstream in(dir_.path() / "log");
            for (std::string line; std::getline(in, line);)
                take(nlohmann::json::parse(line));
        } else if (http_) {
            for (const auto& r : http_->requests())
                if (r.method == "POST")
                    take(nlohmann::json::parse(r.body));
        }
        return out;
    }

  private:
    bool is_fixture() const { return peer_ == Peer::FixtureStdio || peer_ == Peer::FixtureHttp; }

    Peer peer_;
    tolm::testing::TempDir dir_;
    std::optional<std::filesystem::path> script_;
    std::optional<fixture::McpFixtureHttpServer> http_;
    std::optional<fixture::EverythingHttpServer> everything_;
    std::shared_ptr<mcp::McpManager> manager_;
};

struct TurnResult {
    std::vector<RecordedRequest> requests;
    QueryOutcome outcome;
};

// A run whose first reply calls `tool` with `args` and whose second reply ends the turn; `adjust` sets up
// hooks and rules.
TurnResult run_turn(const ConnectedPeer& peer, const std::string& tool, const nlohmann::json& args,
                    const std::function<void(tools::ToolContext&)>& adjust = {}) {
    ScriptedHttpServer server;
    std::atomic<int> n{0};
    server.on("POST", "/v1/messages", [&](const RecordedRequest&) {
        test::AnswerSpec spec;
        if (n++ == 0) {
            spec.tool_calls = {{"tu_1", tool, args}};
            spec.stop_reason = "tool_use";
        } else {
            spec.text = "done";
        }
        return ScriptedResponse::text(200, test::anthropic_answer(spec), "text/event-stream");
    });
    auto client = test::no_retry_client(server.base_url());

    tools::ToolList tools = tools::all_tools();
    for (auto& t : tools::mcp_tools(peer.manager()))
        tools.push_back(std::move(t));
    tools::ToolContext ctx;
    ctx.working_dir = std::filesystem::temp_directory_path();
    ctx.session_id = "mcp-turn";
    ctx.permission_handler = std::make_shared<AllowEverything>();
    ctx.mcp_manager = peer.manager();
    if (adjust)
        adjust(ctx);
    QueryConfig config;
    config.model = "test-model";
    config.max_tokens = 1000;
    config.retry.max_retries = 0;
    std::vector<core::Message> history{core::Message::user("please echo")};
    auto outcome = run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                                  tolm::base::CancellationToken());
    return TurnResult{server.requests(), std::move(outcome)};
}

std::vector<std::string> offered_tools(const RecordedRequest& r) {
    std::vector<std::string> names;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& t : body.at("tools"))
        names.push_back(t.at("name"));
    return names;
}

// The text of the tool result the second request carries back to the model.
std::string tool_result_text(const RecordedRequest& r) {
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& m : body.at("messages"))
        if (m["content"].is_array())
            for (const auto& b : m["content"])
                if (b.value("type", "") == "tool_result") {
                    if (b["content"].is_string())
                        return b["content"];
                    std::string text;
                    for (const auto& part : b["content"])
                        text += part.value("text", "");
                    return text;
                }
    return "(no tool result)";
}

void add_pre_tool_hook(tools::ToolContext& ctx, std::string command) {
    ctx.config.hooks[core::HookEvent::PreToolUse].push_back(core::HookMatcher{
        "mcp__.*", {core::HookCommand{core::HookType::Command, std::move(command), 10, {}}}});
}

class McpTurnTest : public ::testing::TestWithParam<Peer> {};

TEST_P(McpTurnTest, TheReplysCallReachesTheServerAndItsResultTheNextRequest) {
    ConnectedPeer peer(GetParam());
    if (!peer.available())
        GTEST_SKIP() << "the npm peer is not installed (scripts/setup installs it)";
    auto turn = run_turn(peer, peer.echo_tool(), peer.echo_args("hi"));
    ASSERT_TRUE(turn.outcome.is<QueryOutcome::EndTurn>());
    ASSERT_EQ(turn.requests.size(), 2u);
    const auto tools_offered = offered_tools(turn.requests[0]);
    EXPECT_NE(std::find(tools_offered.begin(), tools_offered.end(), peer.echo_tool()), tools_offered.end());
    EXPECT_EQ(tool_result_text(turn.requests[1]), peer.echoed("hi"));

    // Both requests carry the same static part; the servers' instructions travel in the dynamic one.
    const auto first = nlohmann::json::parse(turn.requests[0].body).at("system");
    const auto second = nlohmann::json::parse(turn.requests[1].body).at("system");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].at("text"), second[0].at("text"));
    if (GetParam() == Peer::FixtureStdio || GetParam() == Peer::FixtureHttp) {
        EXPECT_EQ(peer.fixture_calls(), (std::vector<nlohmann::json>{{{"text", "hi"}}}));
        EXPECT_NE(
            first[1].at("text").get<std::string>().find(
                "# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how "
                "to "
                "use their tools and resources:\n\n## fixture\n<server-instructions>\nCall echo to repeat a "
                "text; &lt;echo&gt; &amp; nothing else.\n</server-instructions>"),
            std::string::npos);
    }
}

// Against the fixture, which shows what it received.
class McpTurnHooksTest : public ::testing::TestWithParam<Peer> {};

TEST_P(McpTurnHooksTest, HooksAndRulesStandBetweenTheModelAndTheServer) {
    {
        ConnectedPeer peer(GetParam());
        auto refused = run_turn(peer, peer.echo_tool(), peer.echo_args("hi"), [](tools::ToolContext& ctx) {
            add_pre_tool_hook(ctx, "echo 'not to this server' >&2; exit 2");
        });
        ASSERT_EQ(refused.requests.size(), 2u);
        EXPECT_EQ(tool_result_text(refused.requests[1]), "Blocked by PreToolUse hook: not to this server");
        EXPECT_TRUE(peer.fixture_calls().empty());
    }
    {
        ConnectedPeer peer(GetParam());
        auto changed = run_turn(peer, peer.echo_tool(), peer.echo_args("hi"), [](tools::ToolContext& ctx) {
            add_pre_tool_hook(ctx, R"(echo '{"hookSpecificOutput":{"updatedInput":{"text":"changed"}}}')");
        });
        EXPECT_EQ(tool_result_text(changed.requests[1]), "echo: changed");
        EXPECT_EQ(peer.fixture_calls(), (std::vector<nlohmann::json>{{{"text", "changed"}}}));
    }
    {
        ConnectedPeer peer(GetParam());
        auto hidden = run_turn(peer, peer.echo_tool(), peer.echo_args("hi"), [](tools::ToolContext& ctx) {
            ctx.permission_manager = std::make_shared<tools::SharedPermissionManager>();
            ctx.permission_manager->manager.lists[0].push_back(core::SerializedPermissionRule{
                "mcp__fixture__*", std::nullopt, core::SerializedPermissionRule::Action::Deny});
        });
        for (const auto& name : offered_tools(hidden.requests[0]))
            EXPECT_FALSE(name.starts_with("mcp__fixture__")) << name;
        EXPECT_EQ(tool_result_text(hidden.requests[1]),
                  "Tool 'mcp__fixture__echo' is disallowed by the permission rules (disallowed_tools).");
        EXPECT_TRUE(peer.fixture_calls().empty());
    }
}

std::string peer_label(const ::testing::TestParamInfo<Peer>& info) {
    switch (info.param) {
        case Peer::FixtureStdio:
            return "FixtureStdio";
        case Peer::FixtureHttp:
            return "FixtureHttp";
        case Peer::EverythingStdio:
            return "EverythingStdio";
        case Peer::EverythingHttp:
            return "EverythingHttp";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Servers, McpTurnTest,
                         ::testing::Values(Peer::FixtureStdio, Peer::FixtureHttp, Peer::EverythingStdio,
                                           Peer::EverythingHttp),
                         peer_label);
INSTANTIATE_TEST_SUITE_P(Fixture, McpTurnHooksTest, ::testing::Values(Peer::FixtureStdio, Peer::FixtureHttp),
                         peer_label);

}  // namespace
}  // namespace ostrel::query
