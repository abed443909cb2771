// SendMessage and the process's inboxes.
#include "engine/tools/tasks/send_message.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {
namespace {

ToolResult send(std::string_view input, std::string session = "s-1") {
    ToolContext ctx;
    ctx.session_id = std::move(session);
    return SendMessageTool().execute(tolm::base::parse_json(input).value(), ctx);
}

TEST(SendMessage, DirectMessagesMakeInboxesThatBroadcastsReach) {
    auto r = send(R"({"to":"alpha-sm","message":")" + std::string(100, 'm') + R"("})");
    EXPECT_EQ(r.content, "Message sent to 'alpha-sm': " + std::string(60, 'm'));
    EXPECT_FALSE(r.is_error);
    r = send(R"(["Alpha-sm","hi","short"])", "s-2");
    EXPECT_EQ(r.content, "Message sent to 'Alpha-sm': short");

    r = send(R"({"to":"*","message":"all hands","summary":"status update"})", "s-3");
    const std::string text = r.content;
    ASSERT_TRUE(text.starts_with("Broadcast to ")) << text;
    EXPECT_TRUE(text.ends_with(" agent(s): status update"));

    const auto alpha = inbox_messages("alpha-sm");
    ASSERT_EQ(alpha.size(), 2u);
    EXPECT_EQ(alpha[0].sender, "s-1");
    EXPECT_EQ(alpha[0].recipient, "alpha-sm");
    EXPECT_GT(alpha[0].sent_at, 0u);
    EXPECT_EQ(alpha[1].recipient, "*");
    EXPECT_EQ(alpha[1].text, "all hands");
    EXPECT_EQ(inbox_messages("Alpha-sm").size(), 2u);
    // Only the lone "*" broadcasts.
    EXPECT_EQ(send(R"({"to":" *","message":"x"})").content, "Message sent to ' *': x");
    EXPECT_EQ(inbox_messages(" *").size(), 1u);
}

TEST(SendMessage, RefusesEmptyAndMalformedMessagesWithoutStoring) {
    auto r = send(R"({"to":"empty-box","message":""})");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Message cannot be empty.");
    EXPECT_TRUE(inbox_messages("empty-box").empty());
    EXPECT_EQ(send(R"({})").content, "Invalid input: missing field `to`");
    EXPECT_EQ(send(R"({"to":"a","message":3})").content,
              "Invalid input: invalid type: integer `3`, expected a string");
    EXPECT_EQ(send(R"({"to":"a","message":"  "})").content, "Message sent to 'a':   ");
    // A multi-byte character across the 60-byte cut is left out whole.
    EXPECT_EQ(send(R"({"to":"a","message":")" + std::string(59, 'x') + "\u00e9\"}").content,
              "Message sent to 'a': " + std::string(59, 'x'));
}

}  // namespace
}  // namespace ostrel::tools::tasks
