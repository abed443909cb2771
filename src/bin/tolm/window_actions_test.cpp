// What a user does to the things the window lists, in the real window against the real backend: deleting a
// conversation, removing a node and deleting a subscription, each asked in the page's own dialog and each
// gone from the window and from tolm.db; a refused capture-mode switch that says why; a message sent while
// the last reply is still coming, which keeps the typed text.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// W3C WebDriver key codes, sent as text to the focused element.
constexpr const char* kEnter = "\xEE\x80\x87";   // U+E007
constexpr const char* kEscape = "\xEE\x80\x8C";  // U+E00C

const std::string kDialog = "[data-testid=confirm-dialog]";

TEST_F(RealWindow, DeletesAConversationANodeAndASubscriptionAskingFirst) {
    if (!enter())
        return;
    testing::ScriptedHttpServer model;
    model.on("POST", "*", [](const testing::RecordedRequest&) {
        return testing::ScriptedResponse::sse(model_answer({"好的。"}), {}, 0ms);
    });
    seed_assistant(model.base_url());
    const std::string sub = seed_subscription(
        "Office feed",
        {community_nodes::test::ss_link("Feed node A", "192.0.2.31", 8388, "feed-password-a"),
         community_nodes::test::ss_link("Feed node B", "192.0.2.32", 8388, "feed-password-b")});
    if (HasFatalFailure() || sub.empty())
        return;
    const char* const sub_rows = "SELECT COUNT(*) FROM subscriptions WHERE id = ?";
    const char* const sub_nodes = "SELECT COUNT(*) FROM subscription_nodes WHERE subscription_id = ?";
    ASSERT_EQ(db_count(sub_rows, sub), 1);
    ASSERT_EQ(db_count(sub_nodes, sub), 2);

    auto s = launch();
    ASSERT_TRUE(s);

    // A conversation, stored by the backend.
    open_panel(*s);
    say(*s, "你好");
    ASSERT_TRUE(s->wait_for("[data-role=assistant]", "好的。", kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=chat-list]"));
    auto item = s->wait_for(".chat-item[data-session-id]", "", kSlowWindow);
    ASSERT_TRUE(item) << shown(*s);
    const auto chat =
        s->execute("return document.querySelector('.chat-item[data-session-id]').dataset.sessionId");
    ASSERT_TRUE(chat && chat->is_string()) << shown(*s);
    const std::string chat_id = chat->get<std::string>();
    const std::string chat_row = ".chat-item[data-session-id=\"" + chat_id + "\"]";
    const char* const chat_rows = "SELECT COUNT(*) FROM chat_sessions WHERE id = ?";
    const char* const chat_messages = "SELECT COUNT(*) FROM chat_messages WHERE session_id = ?";
    ASSERT_EQ(db_count(chat_rows, chat_id), 1);
    ASSERT_GT(db_count(chat_messages, chat_id), 0);

    // Delete asks first; Escape on its focused Cancel keeps the conversation.
    ASSERT_TRUE(click(*s, chat_row + " .link.danger", "删除"));
    ASSERT_TRUE(s->wait_for(kDialog + " h2", "删除这段对话？", kSlowWindow)) << shown(*s);
    // Focus moves onto Cancel once the dialog has opened (the page's layer takes it after drawing).
    auto cancel = s->wait_for(kDialog + " [data-testid=confirm-cancel]:focus", "", kSlowWindow);
    ASSERT_TRUE(cancel) << "Cancel never took the focus\n" << shown(*s);
    ASSERT_TRUE(s->type(*cancel, kEscape));
    ASSERT_TRUE(s->wait_gone(kDialog, kSlowWindow));
    EXPECT_TRUE(s->find(chat_row));
    EXPECT_EQ(db_count(chat_rows, chat_id), 1);
    // Asked again and confirmed: gone from the list and from tolm.db with its messages.
    ASSERT_TRUE(click(*s, chat_row + " .link.danger", "删除"));
    ASSERT_TRUE(click(*s, kDialog + " [data-testid=confirm-yes]", "删除"));
    // The row goes once the backend answered the delete.
    EXPECT_TRUE(s->wait_gone(chat_row, kSlowWindow)) << shown(*s);
    EXPECT_EQ(db_count(chat_rows, chat_id), 0) << log_tail();
    EXPECT_EQ(db_count(chat_messages, chat_id), 0);

    // Two nodes added by hand; the spare one is removed.
    add_node(*s, "Spare node", "127.0.0.1", testing::free_port(), "aes-256-gcm", "spare-node-password");
    const std::string kept = add_and_pick_real_node(*s);
    const std::string spare = row_of(*s, "Spare node");
    const auto spare_node =
        s->execute("return document.querySelector(arguments[0]).dataset.nodeId", json::array({spare}));
    ASSERT_TRUE(spare_node && spare_node->is_string());
    const std::string spare_id = spare_node->get<std::string>();
    const char* const node_rows = "SELECT COUNT(*) FROM nodes WHERE id = ?";
    const char* const profile_nodes = "SELECT COUNT(*) FROM config_nodes WHERE node_id = ?";
    ASSERT_EQ(db_count(node_rows, spare_id), 1);
    ASSERT_TRUE(click(*s, spare + " .node-name"));
    ASSERT_TRUE(click(*s, spare + " .row-actions .link.danger", "删除"));
    ASSERT_TRUE(s->wait_for(kDialog + " h2", "删除节点“Spare node”？", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, kDialog + " [data-testid=confirm-yes]", "删除"));
    EXPECT_TRUE(s->wait_gone(spare, kSlowWindow)) << shown(*s);
    EXPECT_EQ(db_count(node_rows, spare_id), 0) << log_tail();
    EXPECT_EQ(db_count(profile_nodes, spare_id), 0);
    EXPECT_TRUE(s->find(kept));

    // The subscription, under the custom nodes: deleted with its nodes.
    const std::string sub_row = ".sub-row[data-subscription-id=\"" + sub + "\"]";
    ASSERT_TRUE(s->wait_for(sub_row, "Office feed", kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, sub_row + " .link.danger", "删除"));
    ASSERT_TRUE(s->wait_for(kDialog + " h2", "删除订阅“Office feed”？", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, kDialog + " [data-testid=confirm-yes]", "删除"));
    EXPECT_TRUE(s->wait_gone(sub_row, kSlowWindow)) << shown(*s);
    EXPECT_TRUE(s->wait_for(".sources", "已删除订阅：移除 2 个节点", kSlowWindow)) << shown(*s);
    EXPECT_EQ(db_count(sub_rows, sub), 0) << log_tail();
    EXPECT_EQ(db_count(sub_nodes, sub), 0);
    EXPECT_EQ(db_count("SELECT COUNT(*) FROM nodes WHERE name LIKE ?", "Feed node %"), 0);
}

TEST_F(RealWindow, ARefusedModeSwitchSaysWhyAndASendWhileTheReplyComesKeepsTheText) {
    if (!enter())
        return;
    // The first answer stalls after its first words; the next one ends.
    testing::ScriptedHttpServer model;
    std::atomic<std::size_t> asked{0};
    model.on("POST", "*", [&](const testing::RecordedRequest&) {
        if (asked++ == 0) {
            auto stalled =
                testing::ScriptedResponse::sse(model_answer({"开始写一段很长的"}, nullptr, false), {}, 0ms);
            stalled.stall_after = true;
            return stalled;
        }
        return testing::ScriptedResponse::sse(model_answer({"好的。"}), {}, 0ms);
    });
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;
    auto s = launch_connected();
    ASSERT_TRUE(s);

    // Tun mode cannot come up in this build (no helper ships with it): the backend stops the connection,
    // fails to start Tun mode and connects in Proxy mode again; the note says so, with the reason's text.
    const std::string modes = ".switches [role=radiogroup][aria-label=接管方式] ";
    const std::string note = ".switches [data-testid=mode-note]";
    ASSERT_TRUE(click(*s, modes + "button:not([disabled]):nth-child(2)", "Tun 模式"));
    EXPECT_TRUE(
        s->wait_for_exact(note, "切换没有成功，已换回Proxy 模式。开发版本没有附带后台助手。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for_exact(modes + "button[aria-checked=true]", "Proxy 模式", kSlowWindow))
        << shown(*s);
    EXPECT_EQ(stored_mode(), "system_proxy");
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();

    // Enter while the answer is still coming: nothing is sent, the text stays in the box.
    open_panel(*s);
    say(*s, "写长一点");
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "开始写一段很长的", kSlowWindow))
        << shown(*s) << log_tail();
    auto input = s->find("[data-testid=chat-input]");
    ASSERT_TRUE(input && s->type(*input, std::string("再补一句") + kEnter));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-notice]", "上一条回复还没结束", kSlowWindow)) << shown(*s);
    const auto box = [&] {
        auto v = s->execute("return document.querySelector('[data-testid=chat-input]').value");
        return v && v->is_string() ? v->get<std::string>() : std::string("unreadable");
    };
    EXPECT_EQ(box(), "再补一句");
    EXPECT_EQ(model.request_count(), 1u);
    // Stopped, the notice goes with the reply; Enter now sends what was kept.
    ASSERT_TRUE(click(*s, "[data-testid=chat-stop]"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", "已停止", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_gone("[data-testid=chat-notice]", kSlowWindow)) << shown(*s);
    input = s->find("[data-testid=chat-input]");
    ASSERT_TRUE(input && s->type(*input, kEnter));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的。", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(box(), "");
    ASSERT_EQ(model.request_count(), 2u);
    EXPECT_NE(model.requests()[1].body.find("再补一句"), std::string::npos) << model.requests()[1].body;

    // The note under the switch goes with the next change of the connection: a disconnect.
    EXPECT_TRUE(s->find(note));
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "断开连接"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "未连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_gone(note, kSlowWindow)) << shown(*s);
}

}  // namespace
}  // namespace tolm
