// RemoteTrigger against a loopback HTTPS server that trusts only a test certificate authority.
#include "engine/tools/tasks/remote_trigger.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::tools::tasks {
namespace {

using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedResponse;

class RemoteTriggerTest : public test::ToolFixture {
  protected:
    RemoteTriggerTest() : server_(ca_) {
        ctx_.session_id = "source-1";
        ctx_.config.remote_trigger_host = "127.0.0.1:" + std::to_string(server_.port());
    }
    ToolResult trigger(const nlohmann::json& input) {
        tolm::base::HttpClientOptions transport;
        transport.ca_file = ca_.ca_file().string();
        return RemoteTriggerTool(transport).execute(input, ctx_);
    }

    tolm::testing::TestCa ca_;
    tolm::testing::ScriptedHttpServer server_;
    ToolContext ctx_ = context();
};

TEST_F(RemoteTriggerTest, PostsTheEventAndReadsTheAnswer) {
    struct Case {
        ScriptedResponse response;
        const char* session;
        bool error;
        std::string text;
    };
    const Case cases[] = {
        {ScriptedResponse::json(200, R"({"delivered":true,"session_status":"running"})"), "sess_0123456789",
         false, "Event 'task_complete' delivered to session sess_012 (status: running)"},
        {ScriptedResponse::json(200, R"({"delivered":"yes"})"), "abcde", false,
         "Event 'task_complete' queued to session abcde (status: unknown)"},
        {ScriptedResponse::json(200, "[1]"), "abcde", false,
         "Event 'task_complete' queued to session abcde (status: unknown)"},
        {ScriptedResponse::text(200, ""), "abcde", false, "Event 'task_complete' sent to session abcde"},
        {ScriptedResponse::text(204, ""), "abcde", false, "Event 'task_complete' sent to session abcde"},
        {ScriptedResponse::text(200, "<html>"), "abcde", false,
         "Event 'task_complete' sent to session abcde"},
        {ScriptedResponse::text(404, "no"), "sess_0123456789", true,
         "Trigger failed: HTTP 404 Not Found \u2014 is session sess_012 active?"},
        {ScriptedResponse::text(599, ""), "a/b", true,
         "Trigger failed: HTTP 599 <unknown status code> \u2014 is session a/b active?"},
    };
    for (const auto& c : cases) {
        server_.on("POST", "*", c.response);
        auto r = trigger({{"session_id", c.session}, {"event_name", "task_complete"}});
        EXPECT_EQ(r.is_error, c.error) << c.text;
        EXPECT_EQ(r.content, c.text);
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].path, "/api/sessions/sess_0123456789/trigger");
    EXPECT_EQ(requests.back().target, "/api/sessions/a%2Fb/trigger");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"event_name":"task_complete","payload":null,"source_session_id":"source-1"})");

    auto r = trigger(nlohmann::json::array({"abcde", "done", {{"n", 1}}}));
    EXPECT_EQ(server_.requests().back().body,
              R"({"event_name":"done","payload":{"n":1},"source_session_id":"source-1"})");
    const auto asked = handler().requests().back();
    EXPECT_EQ(asked.description, "Send event 'done' to session abcde on " + *ctx_.config.remote_trigger_host +
                                     " (7 bytes of payload)");
}

TEST_F(RemoteTriggerTest, RefusalsAndBadInputSendNothing) {
    server_.on("POST", "*", ScriptedResponse::json(200, "{}"));
    handler().answer(core::PermissionDecision::deny());
    EXPECT_EQ(trigger({{"session_id", "s"}, {"event_name", "e"}}).content,
              "Permission denied: Permission denied for tool 'RemoteTrigger'");
    handler().answer(core::PermissionDecision::allow());
    EXPECT_EQ(trigger({{"event_name", "e"}}).content, "Invalid input: missing field `session_id`");
    EXPECT_EQ(trigger({{"session_id", nullptr}, {"event_name", "e"}}).content,
              "Invalid input: invalid type: null, expected a string");
    for (const char* bad : {"", ".", ".."})
        EXPECT_EQ(trigger({{"session_id", bad}, {"event_name", "e"}}).content,
                  "Invalid input: session_id must not be empty, \".\" or \"..\"");
    ctx_.config.remote_trigger_host.reset();
    EXPECT_EQ(trigger({{"session_id", "s"}, {"event_name", "e"}}).content, "remote_trigger_host is not set");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RemoteTriggerTest, AStalledServiceIsLeftWhenTheCallIsCancelled) {
    server_.on("POST", "*", ScriptedResponse::stall());
    std::jthread cancel([&] {
        ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
        ctx_.cancel_token.cancel();
    });
    auto r = trigger({{"session_id", "s"}, {"event_name", "e"}});
    cancel.join();
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("HTTP error: ")) << r.content;
}

TEST_F(RemoteTriggerTest, AnUntrustedCertificateIsAnHttpError) {
    auto r = RemoteTriggerTool().execute({{"session_id", "s"}, {"event_name", "e"}}, ctx_);
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(r.content.starts_with("HTTP error: ")) << r.content;
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace ostrel::tools::tasks
