/*
 * Runs whole sessions against a fixture MCP server, reached as a child process over stdio and as a
 * server over HTTP, and checks both what the client returns and what the server received.
 * exercise_fixture holds the steps that both transports must pass; the tests around it add what is
 * particular to each, such as the stdio log or the HTTP headers. Further tests cover time-outs,
 * cancellation, crashes and refused connections, then McpManager with several servers at once,
 * then a peer from npm. Log checks poll, because the fixture program writes its log in its own
 * time.
 */
#include "engine/mcp/mcp_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "engine/mcp/http_transport.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/mcp/stdio_transport.hpp"
#include "testing/mcp/mcp_fixture.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::mcp {
namespace {

using tolm::base::CancellationToken;
namespace fixture = tolm::testing::mcp;

// The messages the stdio fixture received, one JSON value per line of its log.
std::vector<nlohmann::json> fixture_log(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    // A log that does not exist yet reads as no messages, so log_shows can start polling before
    // the fixture has written anything.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

// Waits until the fixture's log holds a message for which `match` holds.
bool log_shows(const std::filesystem::path& path, const std::function<bool(const nlohmann::json&)>& match) {
    // Reads the whole log again on each of up to 200 rounds, 25 ms apart, so a message that never
    // comes costs about 5 s before the check fails.
    for (int i = 0; i < 200; ++i) {
        for (const auto& m : fixture_log(path))
            if (match(m))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::unique_ptr<McpTransport> stdio_fixture(const std::filesystem::path& log) {
    auto t = StdioTransport::start(StdioServerSpec{"fixture",
                                                   fixture::fixture_program().string(),
                                                   {},
                                                   {{"MCP_FIXTURE_LOG", log.string()}},
                                                   std::nullopt});
    EXPECT_TRUE(t) << t.error().display();
    return std::move(*t);
}

std::shared_ptr<McpSession> open_session(std::unique_ptr<McpTransport> transport, McpTimeouts timeouts = {}) {
    auto s =
        McpSession::initialize(std::move(transport), McpClientInfo{}, timeouts, CancellationToken::none());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions. After a failure the caller gets nullptr, which is why each test asserts the
    // session before using it.
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
}

std::string first_text(const CallToolResult& r) {
    // at() throws when there is no content or no "text", so a wrong shape fails the test with an
    // exception instead of reading past the end.
    return r.content.at(0).at("text").get<std::string>();
}

// What both transports must do against the fixture: the handshake, every page of the listings, a call whose
// answer comes after a notice, a call that first asks the client something, a failing tool, reads.
void exercise_fixture(McpSession& session) {
    EXPECT_EQ(session.server().server_name, "fixture");
    EXPECT_EQ(session.server().protocol_version, "2025-11-25");
    EXPECT_EQ(session.server().instructions, std::string(fixture::kFixtureInstructions));

    auto tools = session.list_tools(CancellationToken::none());
    ASSERT_TRUE(tools) << tools.error().display();
    std::vector<std::string> names;
    for (const auto& t : *tools)
        names.push_back(t.name);
    // Compares the order as well as the names, so pages joined in the wrong order or a lost page
    // would show. The next check relies on "echo" being first.
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "ask_back", "stall", "crash"}));
    EXPECT_EQ(tools->front().input_schema["required"], nlohmann::json::array({"text"}));

    auto echoed = session.call_tool("echo", {{"text", "héllo"}}, CancellationToken::none());
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(first_text(*echoed), "echo: héllo");
    EXPECT_FALSE(echoed->is_error);

    // The array stands for arguments that are not an object; the session sends {} in its place.
    // The tool also makes the fixture send a request of its own before it answers, and the client
    // must reply to that and still match the answer to this call.
    auto asked = session.call_tool("ask_back", nlohmann::json::array(), CancellationToken::none());
    ASSERT_TRUE(asked) << asked.error().display();
    EXPECT_EQ(first_text(*asked), "asked");

    // An empty brace pair is a JSON null here, which also goes out as {}. The failing tool gives a
    // result with is_error set, unlike the unknown tool below, which gives a JSON-RPC error and no
    // result.
    auto failed = session.call_tool("fail", {}, CancellationToken::none());
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is_error);

    auto unknown = session.call_tool("nope", {}, CancellationToken::none());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, McpErrorKind::Rpc);
    EXPECT_EQ(unknown.error().display(), "MCP error -32602: Unknown tool: nope");

    auto resources = session.list_resources(CancellationToken::none());
    ASSERT_TRUE(resources) << resources.error().display();
    ASSERT_EQ(resources->size(), 3u);
    // The template comes through with its {{name}} and {{uri}} marks unfilled; the session passes
    // the metadata on as it is.
    EXPECT_EQ((*resources)[1].meta, (nlohmann::json{{"prompt", "Resource {{name}} at {{uri}}"}}));

    auto read = session.read_resource("fixture://a", CancellationToken::none());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->at(0), (ResourceContents{"fixture://a", "text/plain", "alpha", std::nullopt}));
    auto missing = session.read_resource("fixture://zz", CancellationToken::none());
    ASSERT_FALSE(missing);
    // The server's own error code reaches the caller in rpc_code, so a missing resource can be
    // told from other failures without reading the message text.
    EXPECT_EQ(missing.error().rpc_code, -32002);
}

TEST(McpStdioTest, FullSessionAgainstTheFixtureProgram) {
    tolm::testing::TempDir home;
    const auto log = home.path() / "fixture.log";
    auto session = open_session(stdio_fixture(log));
    ASSERT_TRUE(session);
    exercise_fixture(*session);

    // The fixture saw the arguments, our refusal of its question, and the initialized notice.
    EXPECT_TRUE(log_shows(log, [](const nlohmann::json& m) {
        // The method is tested first because operator[] on a const json needs the key to exist,
        // and not every logged message has "params". value() supplies "" for messages without a
        // method, such as the client's replies.
        return m.value("method", "") == "tools/call" &&
               m["params"]["arguments"] == nlohmann::json{{"text", "héllo"}};
    }));
    EXPECT_TRUE(log_shows(log, [](const nlohmann::json& m) {
        // The fixture's question has a string id, while the session's own requests have numbers,
        // so this matches only the client's reply. -32601 is JSON-RPC's code for a method that is
        // not found.
        return m.value("id", nlohmann::json()) == "fixture-ask-1" && m["error"]["code"] == -32601;
    }));
    EXPECT_TRUE(log_shows(
        log, [](const nlohmann::json& m) { return m.value("method", "") == "notifications/initialized"; }));
    // The initialize request has to be the first line of the log. at(0) has something to read,
    // since the checks above have already waited for later messages.
    const auto first = fixture_log(log).at(0);
    EXPECT_EQ(first["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(first["params"]["clientInfo"], (nlohmann::json{{"name", "ostrel"}, {"version", "1.0"}}));
    EXPECT_EQ(first["params"]["capabilities"], nlohmann::json::object());
}

// One session goes through all three endings, and the order matters: a time-out and a cancellation
// leave it usable, while the crash closes the connection and so comes last.
TEST(McpStdioTest, ServerKilledMidCallStalledOrCancelledEndsTheRequest) {
    tolm::testing::TempDir home;
    const auto log = home.path() / "fixture.log";
    {
        McpTimeouts timeouts;
        // Only tool calls are shortened. The handshake keeps its 30 s, so a slow start of the
        // fixture does not fail the test.
        timeouts.tool_call = std::chrono::milliseconds(300);
        auto session = open_session(stdio_fixture(log), timeouts);
        ASSERT_TRUE(session);
        auto stalled = session->call_tool("stall", {}, CancellationToken::none());
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().kind, McpErrorKind::Timeout);
        EXPECT_EQ(stalled.error().display(), "MCP request 'tools/call' timed out after 300 ms");
        // The request is withdrawn.
        EXPECT_TRUE(log_shows(log, [](const nlohmann::json& m) {
            return m.value("method", "") == "notifications/cancelled" && m["params"]["reason"] == "timed out";
        }));

        CancellationToken cancel;
        // Cancels 100 ms after the thread starts, well inside the 300 ms limit, so the call should
        // end as Cancelled and not as Timeout. The thread is declared after the token it refers
        // to, so it would be joined before the token is destroyed.
        std::jthread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel.cancel();
        });
        auto cancelled = session->call_tool("stall", {}, cancel);
        canceller.join();
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().kind, McpErrorKind::Cancelled);

        auto crashed = session->call_tool("crash", {}, CancellationToken::none());
        ASSERT_FALSE(crashed);
        // The end of the process is noticed as such: the call reports Closed rather than waiting
        // out its 300 ms and reporting Timeout.
        EXPECT_EQ(crashed.error().kind, McpErrorKind::Closed);
        EXPECT_EQ(crashed.error().display(), "MCP server 'fixture' closed the connection");
        // Everything after that fails at once.
        EXPECT_EQ(session->list_tools(CancellationToken::none()).error().kind, McpErrorKind::Closed);
    }

    // A program that cannot be found is reported by start itself, before there is a transport to
    // run a handshake on.
    auto missing =
        StdioTransport::start(StdioServerSpec{"gone", "no-such-mcp-server-program", {}, {}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, McpErrorKind::Spawn);
}

TEST(McpStdioTest, CloseEndsTheServersWholeProcessGroup) {
    // A server that ignores the end of its input and leaves a child behind: both go at close.
    tolm::testing::TempDir home;
    const auto pid_file = home.path() / "grandchild.pid";
    // The shell starts a background sleep, writes that child's pid, ignores TERM and then becomes
    // a second sleep through exec. Ignored signals stay ignored across exec, so the server
    // outlives a polite TERM, and neither sleep reads its input.
    auto t = StdioTransport::start(StdioServerSpec{
        "stubborn",
        "/bin/sh",
        {"-c", "sleep 300 & echo $! > '" + pid_file.string() + "'; trap '' TERM; exec sleep 300"},
        {},
        std::nullopt});
    ASSERT_TRUE(t);
    for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text;
    // The shell creates the file when it opens the redirection, before echo writes to it, so
    // existing does not mean filled. This waits up to 2 s more for the pid, without which
    // std::stoi would throw.
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::ifstream(pid_file) >> text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t grandchild = std::stoi(text);
    (*t)->close();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 sends nothing and only asks whether the process exists. A killed process keeps
        // its pid until its parent collects it, so the check is repeated for up to 2 s.
        gone = ::kill(grandchild, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// The parameter picks how the fixture answers: true for an event stream, false for a plain JSON
// body. The same test runs once for each.
class McpHttpTest : public ::testing::TestWithParam<bool> {};

TEST_P(McpHttpTest, FullSessionAgainstTheFixtureServer) {
    fixture::McpFixtureHttpServer server({GetParam(), "tok-123"});
    auto transport = HttpTransport::create(
        HttpServerSpec{"fixture", server.url(), std::nullopt, "tok-123", {{"X-Team", "blue"}}});
    ASSERT_TRUE(transport);
    // Taken before the transport moves into the session, to read the session id later. The session
    // owns the transport, so the pointer is good only while the session lives.
    auto* http = transport->get();
    auto session = open_session(std::move(*transport));
    ASSERT_TRUE(session);
    exercise_fixture(*session);
    const auto id = http->session_id();
    ASSERT_TRUE(id);
    // Closed by hand, since the DELETE has to be among the requests copied on the next line; the
    // destructor would send it too late.
    session->close();

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("X-Team"), "blue");
        // The first request is initialize, sent before the server has given out a session id.
        // Every later one, the closing DELETE included, must carry the id and the agreed revision.
        if (i == 0) {
            EXPECT_EQ(r.header("Mcp-Session-Id"), std::nullopt);
            continue;
        }
        EXPECT_EQ(r.header("Mcp-Session-Id"), id);
        EXPECT_EQ(r.header("MCP-Protocol-Version"), "2025-11-25");
    }
    EXPECT_EQ(requests.front().header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests.back().method, "DELETE");
    // In an event stream the fixture's question came first; our refusal went back as its own POST.
    if (GetParam()) {
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const fixture::RecordedMcpRequest& r) {
            return r.body.find(R"("id":"fixture-ask-1")") != std::string::npos &&
                   r.body.find("-32601") != std::string::npos;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(AnswerForms, McpHttpTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "EventStream" : "JsonBody"; });

TEST(McpHttpFaultsTest, ExpiredSessionRefusedTokenStallAndBadHeaders) {
    fixture::McpFixtureHttpServer server;
    {
        McpTimeouts timeouts;
        timeouts.tool_call = std::chrono::milliseconds(300);
        auto session = open_session(
            std::move(*HttpTransport::create(HttpServerSpec{"fixture", server.url(), {}, {}, {}})), timeouts);
        ASSERT_TRUE(session);
        auto stalled = session->call_tool("stall", {}, CancellationToken::none());
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().kind, McpErrorKind::Timeout);

        // The server no longer knows the id that the client keeps sending, so it answers 404. The
        // client reports this as Closed, as it does when a stdio server exits, and not as a plain
        // transport error.
        server.forget_sessions();
        auto expired = session->call_tool("echo", {{"text", "x"}}, CancellationToken::none());
        ASSERT_FALSE(expired);
        EXPECT_EQ(expired.error().kind, McpErrorKind::Closed);
        EXPECT_EQ(expired.error().http_status, 404);
        EXPECT_EQ(expired.error().display(), "MCP server 'fixture' session expired (HTTP 404)");
    }

    // The server wants one token and the client sends another, so initialize itself fails and no
    // session is handed out. The status and the body's text both reach the caller.
    fixture::McpFixtureHttpServer guarded({true, "right"});
    auto refused = McpSession::initialize(
        std::move(*HttpTransport::create(HttpServerSpec{"guarded", guarded.url(), {}, "wrong", {}})),
        McpClientInfo{}, {}, CancellationToken::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, McpErrorKind::Transport);
    EXPECT_EQ(refused.error().http_status, 401);
    EXPECT_EQ(refused.error().display(),
              "MCP transport error: HTTP 401 Unauthorized: refused by the fixture");

    // A CR LF inside a value would end the header line and start another one. create refuses such
    // a value, in a configured header as in the token below, before anything is sent.
    EXPECT_FALSE(
        HttpTransport::create(HttpServerSpec{"x", server.url(), {}, {}, {{"X-Bad", "a\r\nInjected: 1"}}}));
    EXPECT_FALSE(HttpTransport::create(HttpServerSpec{"x", server.url(), {}, "t\nk", {}}));
    EXPECT_FALSE(HttpTransport::create(HttpServerSpec{"x", "ftp://127.0.0.1/mcp", {}, {}, {}}));

    // Nothing listens: a transport error naming the connection.
    server.stop();
    auto unreachable = McpSession::initialize(
        std::move(*HttpTransport::create(HttpServerSpec{"fixture", server.url(), {}, {}, {}})),
        McpClientInfo{}, {}, CancellationToken::none());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, McpErrorKind::Transport);
    // No HTTP answer exists in this case, so the cause is found in http_code and not in
    // http_status.
    EXPECT_EQ(unreachable.error().http_code, tolm::base::HttpErrorCode::connect_failed);
}

TEST(McpManagerConnectTest, ConnectsConfiguredServersAndMarksTheOnesThatFail) {
    tolm::testing::TempDir home;
    fixture::McpFixtureHttpServer http;
    fixture::McpFixtureHttpServer guarded({true, "secret"});
    // Two servers that work, one on each transport, one that wants a token the configuration
    // lacks, and one whose program does not exist. connect returns no error for the whole; each
    // outcome is read from that server's status.
    std::vector<core::McpServerConfig> servers(4);
    servers[0].name = "fixture";
    servers[0].command = fixture::fixture_program().string();
    servers[0].env["MCP_FIXTURE_LOG"] = (home.path() / "log").string();
    servers[1].name = "web";
    servers[1].type = "http";
    servers[1].url = http.url();
    servers[2].name = "locked";
    servers[2].type = "http";
    servers[2].url = guarded.url();
    servers[3].name = "broken";
    servers[3].command = "no-such-mcp-server-program";

    McpManager manager;
    McpConnectOptions options;
    options.tool_call_timeout = std::chrono::milliseconds(500);
    manager.connect(servers, options, CancellationToken::none());

    // The 5 is the number of tools found, the same five that exercise_fixture lists by name.
    EXPECT_EQ(manager.server_status("fixture"), (McpServerStatus{McpServerStatus::Connected{5}}));
    EXPECT_EQ(manager.server_status("web"), (McpServerStatus{McpServerStatus::Connected{5}}));
    // A refused token leaves the server as NotConnected, while the program that cannot start is
    // Failed and keeps its error text.
    EXPECT_TRUE(
        std::holds_alternative<McpServerStatus::NotConnected>(manager.server_status("locked")->state));
    const auto broken = std::get<McpServerStatus::Failed>(manager.server_status("broken")->state);
    EXPECT_NE(broken.error.find("no-such-mcp-server-program"), std::string::npos);

    const auto entries = manager.all_tool_definitions();
    // 5 tools from each of the two connected servers make 10, in the order of the configuration,
    // so index 5 is the first tool of "web". The offered name joins server and tool, which keeps
    // the two "echo" tools apart.
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0].offered_name, "mcp__fixture__echo");
    EXPECT_EQ(entries[0].tool_name, "echo");
    EXPECT_EQ(entries[5].offered_name, "mcp__web__echo");
    // The server's instructions go into the section with <, > and & escaped, so that their text
    // cannot be taken for markup around it.
    EXPECT_NE(
        manager.instructions_prompt_section({"mcp__web__echo"})->find("&lt;echo&gt; &amp; nothing else."),
        std::string::npos);

    auto echoed = manager.call_tool("web", "echo", {{"text", "a"}}, CancellationToken::none());
    ASSERT_TRUE(echoed);
    EXPECT_EQ(first_text(*echoed), "echo: a");
    auto read = manager.read_resource("fixture", "fixture://c", CancellationToken::none());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at(0).blob, "AAEC");

    // A server that stalls or dies is marked failed; the others stay.
    EXPECT_FALSE(manager.call_tool("web", "stall", {}, CancellationToken::none()));
    // The stall runs into the 500 ms set above. The manager then marks the server as failed,
    // although a bare session stays usable after a time-out.
    EXPECT_TRUE(std::holds_alternative<McpServerStatus::Failed>(manager.server_status("web")->state));
    EXPECT_FALSE(manager.call_tool("fixture", "crash", {}, CancellationToken::none()));
    EXPECT_TRUE(std::holds_alternative<McpServerStatus::Failed>(manager.server_status("fixture")->state));
    EXPECT_FALSE(manager.call_tool("fixture", "echo", {{"text", "b"}}, CancellationToken::none()));

    manager.disconnect();
    EXPECT_EQ(manager.client("web"), nullptr);
    EXPECT_TRUE(http.requests().back().method == "DELETE");
}

TEST(McpEverythingTest, EchoOverBothTransportsOfTheNpmPeer) {
    const auto script = fixture::everything_server_script();
    if (!script)
        GTEST_SKIP() << "the npm peer is not installed (scripts/setup installs it)";
    // The lambda returns void, so ASSERT may be used in it, but a failed one leaves only the
    // lambda and the second transport is still tried. The session ends with each call, before the
    // HTTP peer below goes away.
    auto check = [](std::unique_ptr<McpTransport> transport) {
        auto session = open_session(std::move(transport));
        ASSERT_TRUE(session);
        auto tools = session->list_tools(CancellationToken::none());
        ASSERT_TRUE(tools) << tools.error().display();
        // Looks only for "echo" and leaves the rest of the list open, since the peer's other tools
        // are not under this test's control.
        EXPECT_TRUE(
            std::any_of(tools->begin(), tools->end(), [](const McpTool& t) { return t.name == "echo"; }));
        auto echoed = session->call_tool("echo", {{"message", "hi"}}, CancellationToken::none());
        ASSERT_TRUE(echoed) << echoed.error().display();
        EXPECT_EQ(first_text(*echoed), "Echo: hi");
    };
    auto stdio = StdioTransport::start(
        StdioServerSpec{"everything", "node", {script->string(), "stdio"}, {}, std::nullopt});
    ASSERT_TRUE(stdio);
    check(std::move(*stdio));

    fixture::EverythingHttpServer peer(*script);
    check(std::move(*HttpTransport::create(HttpServerSpec{"everything", peer.url(), {}, {}, {}})));
}

}  // namespace
}  // namespace ostrel::mcp
