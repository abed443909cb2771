/*
 * Runs rotations and tool calls against a fake node agent and checks both the result and what the
 * agent saw, through its access log, session lists and rotation count. The AgentSessionTest cases
 * make single attempts with HttpMcpRunner and choose the trust mode themselves. The
 * AgentDriverTest cases go through with_ticket or call_agent_tool, which pick the mode, limit the
 * caller's wait and write the log lines that the capture reads. Tickets are built from the fake
 * agent and its test CA, then altered one field at a time to provoke a failure.
 */
#include "src/node_agent/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.hpp"
#include "src/node_agent/driver.hpp"
#include "testing/eventually.hpp"
#include "testing/node_agent.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::node_agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = AgentFailure::Kind;
using Fault = testing::FakeNodeAgent::Fault;

// The fingerprint is always filled in; the CA certificate is added only on request, so a default
// ticket can be used by pin alone.
AgentTicket ticket_for(const testing::FakeNodeAgent& agent, const testing::TestCa& ca, bool with_ca = false) {
    AgentTicket t;
    t.endpoint = agent.endpoint();
    t.token = agent.token();
    t.cert_fingerprint = ca.leaf_sha256();
    if (with_ca)
        t.ca_pem = ca.ca_pem();
    return t;
}

// Computed at the call, so every attempt starts with a fresh 30 seconds.
base::Deadline soon() {
    return base::deadline_after(30s);
}

// Hands out one prepared ticket and counts the fetches.
struct FixedTickets final : TicketSource {
    AgentTicket ticket;
    int fetches = 0;
    explicit FixedTickets(AgentTicket t) : ticket(std::move(t)) {}
    // The server id is ignored and the same ticket goes out on each fetch; tests change the ticket
    // before handing it over.
    base::Result<AgentTicket, AgentFailure> fetch(const std::string&) override {
        ++fetches;
        return ticket;
    }
};

TEST(AgentSessionTest, RotationRestartsTheServerOnOneSession) {
    testing::TestCa ca;
    // Both settings must give the same result and the same sequence of requests.
    for (const bool sse : {false, true}) {
        testing::FakeNodeAgent agent(ca, "tok-" + std::to_string(sse));
        agent.set_sse(sse);
        // Read before the rotation, because afterwards ss_server() reports the new port.
        const auto old_port = agent.ss_server().port();
        HttpMcpRunner runner;
        auto report = runner.rotate(ticket_for(agent, ca), true, soon());
        ASSERT_TRUE(report) << report.error().text;
        EXPECT_EQ(report->port, agent.ss_server().port());
        EXPECT_NE(report->port, old_port);
        EXPECT_EQ(agent.rotations(), 1);
        // Two "tools/list" entries show that the cursor of the first page was followed. There is a
        // single "DELETE" although the session code calls close() explicitly and again from its
        // scope guard.
        EXPECT_EQ(
            agent.access_log(),
            (std::vector<std::string>{"POST initialize", "POST notifications/initialized", "POST tools/list",
                                      "POST tools/list", "POST tools/call rotate_credentials", "DELETE"}));
        EXPECT_EQ(agent.ended_sessions(), agent.sessions());
    }
}

TEST(AgentSessionTest, TrustModes) {
    testing::TestCa ca({"agent.example"});  // names neither 127.0.0.1 nor localhost
    testing::TestCa good_name;
    testing::TestCa stranger;
    {
        // Pin accepts a leaf named otherwise; the CA refuses it for the name.
        testing::FakeNodeAgent agent(ca, "tok");
        HttpMcpRunner runner;
        EXPECT_TRUE(runner.rotate(ticket_for(agent, ca), true, soon()));
        // Same agent and leaf as above, but now judged by chain and name, which the pin mode
        // leaves out.
        auto by_ca = runner.rotate(ticket_for(agent, ca, true), false, soon());
        ASSERT_FALSE(by_ca);
        EXPECT_EQ(by_ca.error().kind, Kind::TlsUntrusted);
        // Still one: the attempt refused by the CA check never got as far as the tool.
        EXPECT_EQ(agent.rotations(), 1);
    }
    {
        // A wrong pin: the handshake fails, so the token never reached the agent.
        testing::FakeNodeAgent agent(good_name, "tok");
        auto ticket = ticket_for(agent, good_name);
        ticket.cert_fingerprint = stranger.leaf_sha256();
        auto wrong = HttpMcpRunner().rotate(ticket, true, soon());
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, Kind::TlsUntrusted);
        EXPECT_TRUE(agent.access_log().empty());
    }
}

TEST(AgentSessionTest, ScriptedFaults) {
    testing::TestCa ca;
    // `text` is the exact failure text expected and also labels the case in failed assertions.
    struct Case {
        Fault fault;
        Kind kind;
        std::string text;
    };
    // The three faults stop at different steps: an error answer in JSON is read by
    // interpret_rotate_value, prose fails in first_text_json, and a name differing in case is
    // missed by the exact search of the tool list.
    for (const auto& c : std::vector<Case>{
             {Fault::IsError, Kind::ToolFailed, "磁盘已满"},
             {Fault::Prose, Kind::BadResponse, "agent 回包不是 JSON"},
             {Fault::WrongCaseName, Kind::BadResponse, "agent 没有暴露 rotate_credentials"},
         }) {
        testing::FakeNodeAgent agent(ca, "tok");
        agent.set_fault(c.fault);
        auto got = HttpMcpRunner().rotate(ticket_for(agent, ca), true, soon());
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, c.kind) << c.text;
        EXPECT_EQ(got.error().text, c.text);
        // All three faults appear after initialize, so the session exists and has to be ended
        // exactly once even though the attempt failed.
        EXPECT_EQ(agent.ended_sessions().size(), 1u) << c.text;
        if (c.fault == Fault::WrongCaseName) {
            EXPECT_EQ(agent.access_log().back(), "DELETE");  // no call was made
        }
    }
    testing::FakeNodeAgent image(ca, "tok");
    // An item of another type ahead of the text item is passed over, so the port is still found.
    image.set_fault(Fault::ImageThenJson);
    auto port = HttpMcpRunner().rotate(ticket_for(image, ca), true, soon());
    ASSERT_TRUE(port) << port.error().text;
    EXPECT_EQ(port->port, image.ss_server().port());

    testing::FakeNodeAgent refusing(ca, "right");
    auto ticket = ticket_for(refusing, ca);
    ticket.token = "wrong";
    auto rejected = HttpMcpRunner().rotate(ticket, true, soon());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind, Kind::TokenRejected);
    // The first request is refused, so no session comes into being and no "DELETE" follows.
    EXPECT_EQ(refusing.access_log(), std::vector<std::string>{"401"});
}

TEST(AgentDriverTest, CaFallsBackToThePinOnce) {
    testing::TestCa ca;
    testing::TestCa stranger;
    testing::FakeNodeAgent agent(ca, "tok");
    base::log::ScopedCapture capture;
    HttpMcpRunner runner;
    // The driver decides `pin` and the deadline for each attempt; the lambda only passes them on.
    const auto rotate = [&](TicketSource& tickets) {
        return with_ticket<RotateReport>(
            tickets, "srv_a1", "node_rotate", 20s,
            [&](const AgentTicket& t, bool pin, base::Deadline d) { return runner.rotate(t, pin, d); });
    };
    FixedTickets by_ca(ticket_for(agent, ca, true));
    ASSERT_TRUE(rotate(by_ca));
    EXPECT_FALSE(capture.contains("fallback"));
    // One session means the CA attempt was enough and no second one was made by pin.
    EXPECT_EQ(agent.sessions().size(), 1u);

    // The pin is right and the CA is a stranger's, so the first attempt fails on trust and the
    // second succeeds.
    auto other_ca = ticket_for(agent, ca);
    other_ca.ca_pem = stranger.ca_pem();
    FixedTickets by_other(other_ca);
    ASSERT_TRUE(rotate(by_other));
    EXPECT_TRUE(capture.contains("[node_rotate] trust=ca_failed fallback=fingerprint"));
    // One rotation from `by_ca` and one from here; the failed CA attempt added none.
    EXPECT_EQ(agent.rotations(), 2);

    // Without a CA the pin is the only attempt; its failure is final.
    capture.sink().clear();
    auto wrong = ticket_for(agent, ca);
    wrong.cert_fingerprint = stranger.leaf_sha256();
    FixedTickets pin_only(wrong);
    auto refused = rotate(pin_only);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::TlsUntrusted);
    // Depends on the capture having been cleared, since the fallback line of the previous part
    // would still be in it.
    EXPECT_FALSE(capture.contains("fallback"));
}

TEST(AgentDriverTest, LateAndSilentAgents) {
    testing::TestCa ca;
    base::log::ScopedCapture capture;
    {
        testing::FakeNodeAgent late(ca, "tok");
        // The answer takes 1.5 s against a wait of 300 ms and a cap of 20 s: the caller gets
        // Timeout first, and the work goes on until its success is logged as late.
        late.set_fault(Fault::Delay, 1500ms);
        FixedTickets tickets(ticket_for(late, ca));
        auto got =
            call_agent_tool(tickets, "srv_a1", "upgrade_singbox", json::array(), "node_upgrade", 300ms, 20s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::Timeout);
        // The line is written after the call has returned, hence the polling; the agent has to
        // stay alive until then.
        EXPECT_TRUE(testing::eventually(
            [&] { return capture.contains("[node_upgrade] late result ok=true reason=-"); }, 10s));
    }
    {
        // An operation stuck past the cap: the caller's wait ends first, then the cap. The operation goes on
        // after both, so what it reads is its own.
        FixedTickets tickets(AgentTicket{"https://127.0.0.1:1/mcp", "tok", std::nullopt, {}});
        const auto release = std::make_shared<std::atomic<bool>>(false);
        auto got = with_ticket<int>(
            tickets, "srv_a1", "node_rotate", 200ms,
            [release](const AgentTicket&, bool, base::Deadline) -> base::Result<int, AgentFailure> {
                // The flag is set only after the last check, so the operation outlasts both the
                // 200 ms wait and the 800 ms cap. The 5 s limit ends it if an assertion leaves the
                // test before the flag is set.
                testing::eventually([&] { return release->load(); }, 5s);
                return 1;
            },
            800ms);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::Timeout);
        EXPECT_TRUE(testing::eventually(
            [&] { return capture.contains("[node_rotate] late result ok=false reason=agent_timeout"); },
            10s));
        EXPECT_TRUE(capture.contains("[node_rotate] task hard cap reached elapsed_ms="));
        *release = true;
    }
}

TEST(AgentDriverTest, CallsAToolAndSendsArgumentsAsAnObject) {
    testing::TestCa ca;
    testing::FakeNodeAgent agent(ca, "tok");
    agent.set_upgrade_answer(json{{"ok", true}, {"installed", "1"}, {"target", "2"}, {"upgraded", false}});
    FixedTickets tickets(ticket_for(agent, ca, true));
    // nullptr becomes a JSON null, which is not an object and therefore goes out as {}.
    auto got = call_agent_tool(tickets, "srv_a1", "upgrade_singbox", nullptr, "node_upgrade", 20s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->value["target"], "2");
    EXPECT_FALSE(got->is_error);
    // One ticket serves the whole operation: initialize, listing and call.
    EXPECT_EQ(tickets.fetches, 1);
}

}  // namespace
}  // namespace tolm::node_agent
