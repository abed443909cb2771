// chat_delete over a real tolm.db, the top-up checkout opening, and the node-agent upgrade against a
// scripted agent.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/app_commands/agent_test_support.hpp"
#include "src/app_commands/chat_delete.hpp"
#include "src/app_commands/request_slots.hpp"
#include "src/app_commands/topup.hpp"
#include "src/app_commands/upgrade.hpp"
#include "src/store/chat.hpp"

namespace tolm::app_commands {
namespace {

using nlohmann::json;

// A success yields "<ok>", so a wrong outcome shows up as a failed comparison and error() is never
// read on a value.
std::string reason_of(const errors::CommandResult& r) {
    return r ? "<ok>" : r.error()["details"]["reason"].get<std::string>();
}

// One session passes through three calls whose order matters: refused while busy, deleted, then
// unknown. Each call starts from the state the one before it left.
TEST(ChatDelete, BusyMissingAndTwice) {
    // Must come before chat_delete, which reads the global store that this first call sets.
    auto& s = test::stores();
    {
        auto conn = s.store->conn();
        ASSERT_TRUE(store::chat::append_message(*conn, store::chat::new_message_id(), "chat-1", "user",
                                                "你好", std::nullopt));
    }
    auto slots = std::make_shared<RequestSlots>();
    std::vector<std::string> dropped, cleaned;
    const ChatForget forget{[&](const std::string& id) { dropped.push_back(id); },
                            [&](const std::string& id) { cleaned.push_back(id); }};
    // Takes a connection for each count and releases it on return, so the test holds none while
    // chat_delete takes its own.
    const auto messages = [&] {
        auto conn = s.store->conn();
        return store::chat::messages(*conn, "chat-1").value().size();
    };
    {
        ASSERT_TRUE(slots->reserve_request("req_1", "chat-1"));
        // Looks after the slot reserved above. The delete after this block can succeed only if the
        // slot is free again by then.
        RequestSlotGuard guard(slots, "req_1");
        auto busy = chat_delete(*slots, "chat-1", forget);
        EXPECT_EQ(busy.error()["code"], "PRECONDITION_FAILED");
        EXPECT_EQ(reason_of(busy), "active_request");
        // The refusal came before the store was touched: the message is still there.
        EXPECT_EQ(messages(), 1u);
    }
    auto deleted = chat_delete(*slots, "chat-1", forget);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, json({{"ok", true}}));
    EXPECT_EQ(messages(), 0u);
    EXPECT_EQ(dropped, std::vector<std::string>{"chat-1"});

    auto again = chat_delete(*slots, "chat-1", forget);
    EXPECT_EQ(again.error()["code"], "NOT_FOUND");
    EXPECT_EQ(reason_of(again), "session_gone");
    EXPECT_EQ(dropped.size(), 1u) << "an unknown session keeps its in-memory entry";
    // One entry from the successful delete and one from the unknown session; the busy call added
    // none.
    EXPECT_EQ(cleaned, (std::vector<std::string>{"chat-1", "chat-1"}));
}

// Runs open_and_finish with a fake opener, first over the URL forms it accepts or refuses, then
// with an opener that fails on an accepted URL.
TEST(Topup, OnlyHttpsReachesTheOpener) {
    std::vector<std::string> opened;
    std::optional<std::string> opener_failure;
    // Records each URL it is asked to open, unless opener_failure is set; then it fails and
    // records nothing.
    const topup::Opener opener = [&](const std::string& url) -> base::Result<void, std::string> {
        if (opener_failure)
            return base::err(*opener_failure);
        opened.push_back(url);
        return {};
    };
    const struct {
        std::optional<std::string> url;
        bool fails;
    } cases[] = {
        {"https://", false},
        {"https://pay.example/c/1", false},
        {"HTTPS://pay.example/c/1", true},
        {"http://pay.example/c/1", true},
        {"https:/", true},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the counts below belong to this case alone.
        opened.clear();
        auto answer = topup::open_and_finish(topup::MyServerTopup{"tu_1", c.url, 500}, opener);
        if (c.fails) {
            // Reading *c.url is fine here, since every failing case has a URL.
            ASSERT_FALSE(answer) << *c.url;
            EXPECT_EQ(answer.error()["code"], "INTERNAL");
            EXPECT_EQ(
                answer.error()["details"],
                json({{"checkout_url", *c.url}, {"reason", "checkout_open_failed"}, {"topup_id", "tu_1"}}));
            EXPECT_TRUE(opened.empty());
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, control_plane::servers::to_json(topup::MyServerTopup{"tu_1", c.url, 500}));
        // Without a URL the answer is still the top-up itself, and the opener is not called.
        EXPECT_EQ(opened.size(), c.url ? 1u : 0u);
    }
    opener_failure = "no browser";
    auto failed = topup::open_and_finish(topup::MyServerTopup{"tu_2", "https://pay.example", 100}, opener);
    ASSERT_FALSE(failed);
    // A failing opener gives the same reason as a refused scheme, so the caller handles both
    // alike.
    EXPECT_EQ(failed.error()["details"]["reason"], "checkout_open_failed");
}

TEST(NodeUpgrade, ServerIdRule) {
    // The length limit is probed from both sides: "srv_" plus 60 letters makes 64 characters and
    // passes, 65 fails. The prefix must be in lower case and followed by something; a dot, a
    // blank, a non-ASCII letter and a number in place of a string are refused.
    const std::pair<json, bool> cases[] = {
        {"srv_a", true},
        {"srv_" + std::string(60, 'a'), true},
        {"srv_" + std::string(61, 'a'), false},
        {"", false},
        {"srv_", false},
        {"SRV_a", false},
        {"srv_a.b", false},
        {"srv_a b", false},
        {"srv_é", false},
        {42, false},
    };
    for (const auto& [value, ok] : cases) {
        auto got = upgrade::parse_server_id(value);
        EXPECT_EQ(bool(got), ok) << value;
        if (!got) {
            EXPECT_EQ(got.error().to_json()["details"], json({{"reason", "invalid_server_id"}}));
        }
    }
    // An argument that is absent altogether is refused like a malformed one.
    EXPECT_FALSE(upgrade::parse_server_id(std::nullopt));
}

// Feeds one canned reply or failure per case through node_upgrade_singbox and compares the whole
// error object, so an extra or missing key in the details fails the test too.
TEST(NodeUpgrade, EachAnswerOfAScriptedAgent) {
    using upgrade::AgentFailure;
    using upgrade::AgentReply;
    using Kind = AgentFailure::Kind;
    // One character more than the 300 that still come back whole; the "long failure" case expects
    // it cut to 299 plus "…", 300 in all.
    const std::string long_message(301, 'x');
    struct Case {
        std::string name;
        base::Result<AgentReply, AgentFailure> reply;
        std::string code;  // empty: success
        json details;
        // The error's own top-level flag, checked apart from the "retryable" key that some cases
        // also carry inside details.
        bool retryable = false;
    };
    const auto cp =
        control_plane::CpError::make("NOT_FOUND", "找不到这台服务器", false, json{{"reason", "server_gone"}});
    std::vector<Case> cases;
    cases.push_back({"ok",
                     AgentReply{json{{"installed", "1.9"}, {"target", "1.10"}, {"upgraded", true}}, false},
                     "",
                     {}});
    // A reply needs no "ok" key to count as success, and "upgraded": false is a success as well.
    cases.push_back({"no ok key",
                     AgentReply{json{{"installed", "1.9"}, {"target", "1.9"}, {"upgraded", false}}, false},
                     "",
                     {}});
    // "ok": false is enough for a failure even with the reply's second field false; with no error
    // object given, a default text fills "detail".
    cases.push_back(
        {"ok false",
         AgentReply{json{{"ok", false}}, false},
         "INTERNAL",
         {{"detail", "节点没有说明原因"}, {"reason", "agent_tool_failed"}, {"retryable", false}}});
    // The agent's own reason replaces "agent_tool_failed", and its message "m" does not appear in
    // the details.
    cases.push_back(
        {"busy",
         AgentReply{json{{"ok", false}, {"error", {{"reason", "agent_busy"}, {"message", "m"}}}}, true},
         "INTERNAL",
         {{"reason", "agent_busy"}, {"retryable", true}},
         true});
    // No reason is given here, so the general one is used; the error's "kind" of "retryable" sets
    // both flags.
    cases.push_back(
        {"long failure",
         AgentReply{json{{"error", {{"message", long_message}, {"kind", "retryable"}}}}, true},
         "INTERNAL",
         {{"detail", std::string(299, 'x') + "…"}, {"reason", "agent_tool_failed"}, {"retryable", true}},
         true});
    // "yes" is a string, not a boolean, so the reply counts as malformed and is not retryable.
    cases.push_back({"bad upgraded",
                     AgentReply{json{{"installed", "1"}, {"target", "2"}, {"upgraded", "yes"}}, false},
                     "INTERNAL",
                     {{"detail", "agent 回包缺少 upgraded"}, {"reason", "agent_bad_response"}}});
    // An empty text in the failure leaves "detail" out; the cases with "pin" and "refused" show it
    // filled.
    cases.push_back({"timeout",
                     base::err(AgentFailure{Kind::Timeout, {}, false, std::nullopt}),
                     "TIMEOUT",
                     {{"reason", "agent_timeout"}},
                     true});
    // The control-plane error inside the failure decides code and details, so "server_gone"
    // reaches the caller unchanged.
    cases.push_back({"no ticket",
                     base::err(AgentFailure{Kind::TokenUnavailable, {}, false, cp}),
                     "NOT_FOUND",
                     {{"reason", "server_gone"}}});
    cases.push_back({"untrusted",
                     base::err(AgentFailure{Kind::TlsUntrusted, "pin", false, std::nullopt}),
                     "UPSTREAM_ERROR",
                     {{"detail", "pin"}, {"reason", "agent_tls_untrusted"}}});
    cases.push_back({"rejected",
                     base::err(AgentFailure{Kind::TokenRejected, {}, false, std::nullopt}),
                     "UPSTREAM_ERROR",
                     {{"reason", "agent_token_rejected"}}});
    cases.push_back({"unreachable",
                     base::err(AgentFailure{Kind::Unreachable, "refused", false, std::nullopt}),
                     "UPSTREAM_ERROR",
                     {{"detail", "refused"}, {"reason", "agent_unreachable"}},
                     true});
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        // Joins all the arguments into one string, so a single comparison checks the tool name,
        // the empty argument object, the label and the 180 seconds.
        const upgrade::CallAgentTool agent = [&](const std::string& server, const std::string& tool,
                                                 const json& args, const std::string& label,
                                                 std::chrono::seconds limit) {
            calls.push_back(server + " " + tool + " " + args.dump() + " " + label + " " +
                            std::to_string(limit.count()));
            return c.reply;
        };
        auto answer = upgrade::node_upgrade_singbox(json("srv_1"), agent);
        // Exactly one call is expected in every case: even a retryable failure is reported, not
        // tried again.
        EXPECT_EQ(calls, std::vector<std::string>{"srv_1 upgrade_singbox {} node_upgrade 180"}) << c.name;
        if (c.code.empty()) {
            ASSERT_TRUE(answer) << c.name << answer.error();
            // c.reply holds a value in the success cases, so -> is valid here. The answer must
            // consist of just these three keys.
            EXPECT_EQ(*answer, json({{"installed", c.reply->value["installed"]},
                                     {"target", c.reply->value["target"]},
                                     {"upgraded", c.reply->value["upgraded"]}}));
            continue;
        }
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error()["code"], c.code) << c.name;
        EXPECT_EQ(answer.error()["details"], c.details) << c.name;
        EXPECT_EQ(answer.error()["retryable"], c.retryable) << c.name;
        // The text stays empty in the answer; code and details say what happened.
        EXPECT_EQ(answer.error()["message"], "") << c.name;
    }
    // The agent's 300-character message comes back whole.
    auto whole =
        upgrade::upgrade_error(AgentFailure{Kind::ToolFailed, std::string(300, 'y'), false, std::nullopt});
    // Exactly 300 characters are not cut. upgrade_error itself fills the message, with a fixed
    // lead-in before the agent's text, unlike the answers checked above.
    EXPECT_EQ(whole.message, "节点没能完成升级：" + std::string(300, 'y'));
}

}  // namespace
}  // namespace tolm::app_commands
