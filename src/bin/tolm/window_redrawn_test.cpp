// The real window where what it shows must outlast the moment it was made: the start-up recovery notice after
// a crash, which must leave the console's state line and Connect button free; the quit question when the
// page's web process dies or the page is loaded anew while it is asked, and when the page cannot show it; and
// a confirmation card, a notice, the sign-in's refusal and the Reset dialog's unfinished steps, read after
// the language is switched and after the page is loaded again.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

class RealWindowRedrawn : public RealWindow {
  protected:
    // The page's box of the first element matching `css` ({x, y, width, height}), null when there is none.
    json box(const testing::WebSession& s, const std::string& css) const {
        auto found = s.execute(
            "const e = document.querySelector(arguments[0]); if (!e) return null; const r = "
            "e.getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height};",
            json::array({css}));
        return found ? *found : json();
    }

    static bool overlap(const json& a, const json& b) {
        const auto edge = [](const json& r, const char* at) { return r.at(at).get<double>(); };
        return edge(a, "x") < edge(b, "x") + edge(b, "width") &&
               edge(b, "x") < edge(a, "x") + edge(a, "width") &&
               edge(a, "y") < edge(b, "y") + edge(b, "height") &&
               edge(b, "y") < edge(a, "y") + edge(a, "height");
    }

    // The recovery notice shown with `status` covers neither the state line nor the primary button, and a
    // pointer click on the button's centre (the driver's, which fails when another element would take it)
    // reaches the button.
    void notice_leaves_the_console_free(const testing::WebSession& s, const std::string& status) {
        SCOPED_TRACE(status);
        const std::string notice = "[data-testid=proxy-recovery][data-status=" + status + "]";
        ASSERT_TRUE(s.wait_for(notice, "", kSlowWindow)) << shown(s) << log_tail();
        ASSERT_TRUE(s.wait_for_exact(kPrimary, "连接", kSlowWindow)) << shown(s);
        const json shown_box = box(s, notice);
        ASSERT_TRUE(shown_box.is_object());
        for (const char* control : {kPrimary, kStateLine}) {
            const json under = box(s, control);
            ASSERT_TRUE(under.is_object()) << control;
            EXPECT_FALSE(overlap(shown_box, under))
                << control << " " << under << " under the notice " << shown_box;
        }
        auto button = s.find(kPrimary);
        ASSERT_TRUE(button);
        EXPECT_TRUE(s.click(*button)) << "the click on Connect did not reach it\n" << shown(s);
        EXPECT_TRUE(s.wait_for(kStateLine, "已连接", kSlowWindow)) << shown(s) << log_tail();
        EXPECT_TRUE(s.find(notice)) << "the notice went with the connect";
    }

    // Ctrl+Q while the page cannot show the question because its web process is stopped: at the first
    // question, or (`asked_again`) when it is asked again into the page loaded again after the page that
    // showed it died, that page stopped while the question is held before it goes there. The native dialog
    // asks, the program keeps its connection until then, and the dialog's 退出 ends it with the user's proxy
    // given back.
    void hung_page_is_asked_natively(bool asked_again) {
        std::optional<testing::TempDir> holds;
        std::optional<testing::ScopedEnv> hold;
        if (!enter([&] {
                holds.emplace();
                hold.emplace("TOLM_TEST_HOLD_QUIT_ASK_AGAIN", (holds->path() / "held").c_str());
            }))
            return;
        const fs::path held = holds->path() / "held";
        const json before = desktop();
        auto s = launch_connected_through_the_proxy();
        ASSERT_TRUE(s);
        const json connected = desktop();
        if (asked_again) {
            press_ctrl_q();
            ASSERT_TRUE(s->wait_for("[data-testid=quit-dialog]", "", kSlowWindow)) << shown(*s) << log_tail();
            const auto first = web_process();
            ASSERT_TRUE(first) << log_tail();
            kill_web_process(*first);
            for (const auto deadline = Clock::now() + kSlowWindow;
                 !fs::exists(held) && Clock::now() < deadline;)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(held)) << "the question was not asked again\n" << log_tail();
        }
        const auto page = web_process();
        ASSERT_TRUE(page) << log_tail();
        ASSERT_EQ(::kill(*page, SIGSTOP), 0);
        // Let go of also when the test fails here.
        const struct Resumed {
            pid_t pid;
            ~Resumed() { ::kill(pid, SIGCONT); }
        } resumed{*page};
        if (asked_again)
            fs::remove(held);
        else
            press_ctrl_q();
        const auto dialogs = scene->desktop.wait_for_window("^退出 Tolm$", kSlowWindow);
        ASSERT_FALSE(dialogs.empty()) << "no native question\n" << log_tail();
        EXPECT_EQ(log_lines("页面没有显示退出确认").size(), 1u) << log_tail();
        EXPECT_TRUE(log_lines("没有决策").empty()) << log_tail();
        EXPECT_EQ(desktop(), connected) << "the program let go of the connection by itself";
        EXPECT_FALSE(cores().empty());
        ::kill(*page, SIGCONT);
        ASSERT_TRUE(press_button("退出")) << "no 退出 in the native question";
        ends_after_quit();
        EXPECT_EQ(desktop(), before) << log_tail();
        EXPECT_TRUE(cores().empty());
    }

    // Ctrl+Q asks in the page, and `go` ends that page before an answer: the page that follows it asks once
    // more, in the page and not natively, and its Quit ends the program with the user's proxy given back.
    void asked_again_after(const std::function<void(std::optional<testing::WebSession>&)>& go) {
        if (!enter())
            return;
        const json before = desktop();
        auto s = launch_connected_through_the_proxy();
        ASSERT_TRUE(s);
        press_ctrl_q();
        ASSERT_TRUE(s->wait_for("[data-testid=quit-dialog]", "", kSlowWindow)) << shown(*s) << log_tail();

        go(s);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(s->wait_for("[data-testid=quit-dialog]", "", kSlowWindow))
            << "the page that followed did not ask\n"
            << shown(*s) << log_tail();
        EXPECT_TRUE(log_lines("没有决策").empty()) << log_tail();
        EXPECT_TRUE(log_lines("回落到原生退出确认").empty()) << log_tail();
        EXPECT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s);
        quit_in_page(*s);
        EXPECT_EQ(desktop(), before) << log_tail();
    }

    // Settings › Advanced › "Reset network…", run once while the desktop refuses to take the user's proxy
    // back (so that a step that matters does not finish); answers the line that lists what did not finish
    // (empty when the reset says something else), and closes the dialog and the settings.
    std::string reset_unfinished(const testing::WebSession& s, const std::string& start,
                                 const std::string& close) {
        const json before = scene->standin.state();
        scene->standin.add_fault(
            {{"verb", "-setwebproxy"}, {"service", "Wi-Fi"}, {"action", "fail"}, {"message", "denied"}});
        open_advanced(s);
        EXPECT_TRUE(click(s, "[data-testid=open-reset]"));
        EXPECT_TRUE(click(s, "[data-testid=reset-start]", start));
        auto result = s.wait_for("[data-testid=reset-result]", "", kSlowWindow);
        EXPECT_TRUE(result) << shown(s) << log_tail();
        const auto lines = texts(s, "[data-testid=reset-result] p.muted.small");
        json state = scene->standin.state();
        state["faults"] = before.value("faults", json::array());
        scene->standin.write_state(state);
        EXPECT_TRUE(click(s, "[data-testid=reset-dialog] .dialog-actions .btn", close));
        EXPECT_TRUE(s.wait_gone("[data-testid=reset-dialog]", kSlowWindow));
        EXPECT_TRUE(click(s, ".layer-nav .btn", close));
        return lines.size() >= 2 ? lines.front() : std::string();
    }
};

// The recovery notice after a crash, restored and then failed (the larger one, with its repairs), stands
// above the console: the state line and the Connect button are free, and Connect connects at a click.
TEST_F(RealWindowRedrawn, TheRecoveryNoticeLeavesTheStateLineAndTheConnectButtonFree) {
    if (!enter())
        return;
    {
        auto s = launch_after_a_crash();
        ASSERT_TRUE(s);
        notice_leaves_the_console_free(*s, "restored");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(http_proxy_once_set()["server"], "127.0.0.1");
        // Killed while the settings cannot be put back: the next start's recovery fails.
        scene->standin.add_fault(
            {{"verb", "-setwebproxy"}, {"service", "Wi-Fi"}, {"action", "fail"}, {"message", "denied"}});
        kill_program();
        if (HasFatalFailure())
            return;
    }
    json state = scene->standin.state();
    auto s = launch();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("[data-testid=proxy-recovery][data-status=failed]", "", kSlowWindow))
        << shown(*s) << log_tail();
    state = scene->standin.state();
    state["faults"] = json::array();
    scene->standin.write_state(state);
    notice_leaves_the_console_free(*s, "failed");
}

// Ctrl+Q asks in the page; the page's web process dies before an answer. The page loaded again asks once more
// (the lost question is no answer: the program neither hides nor quits by itself), and its Quit ends the
// program with the user's proxy given back.
TEST_F(RealWindowRedrawn, AQuitQuestionWhosePageDiedIsAskedAgainByThePageLoadedAgain) {
    asked_again_after([&](std::optional<testing::WebSession>& s) { page_killed_and_back(s); });
}

// The same when the page is loaded anew (as a reload does) with the question up.
TEST_F(RealWindowRedrawn, AQuitQuestionWhosePageIsLoadedAnewIsAskedByThatPage) {
    asked_again_after([&](std::optional<testing::WebSession>& s) { load_anew(*s); });
}

// Ctrl+Q asked into a page up a while whose web process is stopped (a page that hangs): it cannot show the
// question, so the native dialog asks; its silence is not taken as "run in the background", and the dialog's
// 退出 ends the program with the user's proxy given back.
TEST_F(RealWindowRedrawn, AQuitQuestionAHungPageNeverShowedIsAskedInTheNativeDialog) {
    hung_page_is_asked_natively(false);
}

// The same when the question is asked again into the page loaded again after the first one died, that page
// stopped once it listens (the question held until then).
TEST_F(RealWindowRedrawn, AQuitQuestionAskedAgainIntoAHungPageLoadedAgainIsAskedInTheNativeDialog) {
    hung_page_is_asked_natively(true);
}

// A notice (the refused Connect in Tun mode), a confirmation card (the assistant's switch to Tun mode), the
// sign-in's refusal of an address and the Reset dialog's unfinished steps, made in the Chinese window: after
// a switch to English they read in English, and so do the card read from the pending list and the Reset
// dialog after the page is loaded again. A step is never listed by its id.
TEST_F(RealWindowRedrawn, ACardANoticeAndTheResetDialogReadInTheLanguageOfTheMoment) {
    if (!enter())
        return;
    auto model =
        seed_gpt_4o_mini({testing::Reply{{}, {{"call_mode", "ConfigSetMode", {{"mode", "tun"}}}}, 5, 3},
                          testing::Reply{{"好的，不切换了。"}, {}, 5, 3}});
    if (!model)
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    add_and_pick_real_node(*s);
    if (HasFatalFailure())
        return;
    const std::string modes = ".switches [role=radiogroup][aria-label=接管方式] ";
    const std::string notice = ".notices .notice.error span:first-child";
    ASSERT_TRUE(click(*s, modes + "button:not([disabled]):nth-child(2)", "Tun 模式"));
    ASSERT_TRUE(s->wait_for_exact(modes + "button[aria-checked=true]", "Tun 模式", kSlowWindow));
    ASSERT_TRUE(click(*s, kPrimary, "连接"));
    ASSERT_TRUE(s->wait_for_exact(notice, "开发版本没有附带后台助手。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, modes + "button:not([disabled]):nth-child(1)", "Proxy 模式"));
    ASSERT_TRUE(s->wait_for_exact(modes + "button[aria-checked=true]", "Proxy 模式", kSlowWindow));
    ASSERT_TRUE(click(*s, kPrimary, "连接"));
    ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();

    open_panel(*s);
    say(*s, "切到 Tun 模式");
    const std::string question = "[data-testid=question]";
    ASSERT_TRUE(s->wait_for(question + " p", "", kSlowWindow)) << shown(*s) << log_tail();
    const std::vector<std::string> zh_card{
        "把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？",
        "切换", "取消", "跳过"};
    const auto card = [&] { return texts(*s, question + " p, " + question + " .card-actions button"); };
    EXPECT_EQ(card(), zh_card);

    const std::string login_error = "[data-testid=login-error]";
    ASSERT_TRUE(click(*s, "[data-nav=account]"));
    auto email = s->wait_for("[data-testid=login-email]", "", kSlowWindow);
    ASSERT_TRUE(email && s->type(*email, "mei@example")) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=send-code]"));
    EXPECT_TRUE(s->wait_for_exact(login_error, "邮箱地址不对，请检查一下。", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, "[data-testid=account] .layer-nav .btn", "关闭"));

    const std::string zh_steps = reset_unfinished(*s, "开始重置", "关闭");
    EXPECT_EQ(zh_steps.rfind("没有完成的项目：", 0), 0u) << zh_steps;
    EXPECT_NE(zh_steps.find("复查直连网络"), std::string::npos) << zh_steps;
    EXPECT_FALSE(std::regex_search(zh_steps, std::regex("[a-z]+_[a-z]+|verify"))) << zh_steps;

    switch_to_english(*s);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));
    const std::vector<std::string> en_card{
        "Switch the takeover mode from “Proxy mode” to “Tun mode”? The current connection drops for a moment "
        "and reconnects after the switch.\nSwitch?",
        "Switch", "Cancel", "Skip"};
    EXPECT_EQ(card(), en_card);
    EXPECT_TRUE(
        s->wait_for_exact(notice, "Development builds come without the background helper.", kSlowWindow))
        << shown(*s);
    ASSERT_TRUE(click(*s, "[data-nav=account]"));
    EXPECT_TRUE(s->wait_for_exact(login_error, "That e-mail address doesn't look right.", kSlowWindow))
        << shown(*s);
    ASSERT_TRUE(click(*s, "[data-testid=account] .layer-nav .btn", "Close"));

    // The page loaded anew reads the card from the pending list.
    load_anew(*s);
    if (HasFatalFailure())
        return;
    open_panel(*s);
    ASSERT_TRUE(s->wait_for(question + " p", "", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(card(), en_card);
    const std::string en_steps = reset_unfinished(*s, "Reset", "Close");
    EXPECT_EQ(en_steps.rfind("Items that did not finish: ", 0), 0u) << en_steps;
    EXPECT_NE(en_steps.find("checking the direct connection"), std::string::npos) << en_steps;
    EXPECT_FALSE(std::regex_search(en_steps, std::regex("[a-z]+_[a-z]+|verify"))) << en_steps;

    // Cancel goes through as its option.
    ASSERT_TRUE(click(*s, question + " .btn:nth-child(2)", "Cancel"));
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的，不切换了。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(stored_mode(), "system_proxy");
}

}  // namespace
}  // namespace tolm
