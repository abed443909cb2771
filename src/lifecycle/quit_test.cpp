// The quit question on the recording shell: who is asked (the page or the native dialog), what each answer
// and silence do, the command body, and the menu-bar icon's state rule. The roads that really shut down are
// proven end to end by the program's window tests (src/bin/tolm).
#include "src/lifecycle/quit.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/shell/recording_shell.hpp"
#include "src/lifecycle/tray.hpp"

namespace tolm::lifecycle {
namespace {

using namespace std::chrono_literals;

class Quit : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        quit_prompt().close();
        QUITTING.store(false);
        EXIT_PROMPT_OPEN.store(false);
        FRONTEND_ALIVE.store(false);
    }

    // The Menu route's question, run as request_quit runs it (with a short wait for the page). The flow is
    // joined when the thread goes out of scope, also when an assertion ends the test early.
    std::jthread ask(std::chrono::milliseconds wait, std::chrono::milliseconds shown_within = 10s) {
        EXIT_PROMPT_OPEN.store(true);
        return std::jthread(
            [app = shell, wait, shown_within] { ask_exit_in_app(app, Parts{}, wait, shown_within); });
    }
    // The page draws the question it was sent, and says so.
    static void show() { EXPECT_EQ(*quit_prompt_shown(), (nlohmann::json{{"accepted", true}})); }

    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
};

TEST_F(Quit, APageThatNeverSpokeIsReplacedByTheNativeDialog) {
    auto flow = ask(30s);
    flow.join();
    const auto dialog = shell->wait_for_dialog(1, 10s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "退出 Tolm");
    EXPECT_EQ(dialog->ok_label, "后台运行");
    EXPECT_EQ(dialog->cancel_label, "退出");
    EXPECT_EQ(dialog->parent, std::optional<std::string>("main"));
    EXPECT_EQ(shell->event_names(), std::vector<std::string>{"quit-dismissed"});

    ASSERT_TRUE(shell->answer_dialog("后台运行"));
    // The answer arrives on a worker thread; the menu-bar mode is the last thing it sets.
    for (int i = 0; i < 200 && shell->policy() != shell::ActivationPolicy::Accessory; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(EXIT_PROMPT_OPEN.load());
    EXPECT_FALSE(QUITTING.load());
    EXPECT_FALSE(shell->visible("main"));
    EXPECT_EQ(shell->policy(), shell::ActivationPolicy::Accessory);
}

TEST_F(Quit, ThePageAnswersBackgroundThroughTheCommand) {
    FRONTEND_ALIVE.store(true);
    auto flow = ask(30s);
    ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
    const auto payload = shell->events().front().payload;
    EXPECT_EQ(payload["contract_version"], "2.32.0");
    EXPECT_TRUE(payload["emitted_at"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(shell->visible("main"));

    const auto answer = quit_decision("background");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (nlohmann::json{{"accepted", true}}));
    flow.join();
    EXPECT_FALSE(EXIT_PROMPT_OPEN.load());
    EXPECT_FALSE(shell->visible("main"));
    EXPECT_EQ(shell->dialog_count(), 0u);

    // Nobody waits any more.
    EXPECT_EQ(*quit_decision("quit"), (nlohmann::json{{"accepted", false}}));
}

TEST_F(Quit, SilenceKeepsTheProgramInTheBackground) {
    FRONTEND_ALIVE.store(true);
    auto flow = ask(200ms);
    ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
    show();
    flow.join();
    EXPECT_EQ(shell->event_names(), (std::vector<std::string>{"quit-requested", "quit-dismissed"}));
    EXPECT_FALSE(EXIT_PROMPT_OPEN.load());
    EXPECT_FALSE(QUITTING.load());
    EXPECT_FALSE(shell->visible("main"));
    EXPECT_TRUE(shell->exits().empty());
}

// The wait for an answer begins when the page shows the question: a page that is slow to show it (a page
// loaded anew, still starting) has the whole wait from then on, and one that never shows it (it hangs) has
// the native dialog ask. Its silence is never taken as "background"; nor is the silence of the page loaded
// again after one that showed the question died.
TEST_F(Quit, OnlyAQuestionThePageShowedCanGoUnanswered) {
    FRONTEND_ALIVE.store(true);
    {
        SCOPED_TRACE("shown late");
        auto flow = ask(300ms);
        ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(shell->event_names(), std::vector<std::string>{"quit-requested"});
        show();
        flow.join();
        EXPECT_EQ(shell->event_names(), (std::vector<std::string>{"quit-requested", "quit-dismissed"}));
        EXPECT_EQ(shell->dialog_count(), 0u);
        EXPECT_FALSE(shell->visible("main"));
    }
    for (const bool shown_before_it_died : {false, true}) {
        SCOPED_TRACE(shown_before_it_died ? "the page loaded again never shows it" : "never shown");
        reset();
        FRONTEND_ALIVE.store(true);
        shell = std::make_shared<shell::RecordingShell>();
        auto flow = ask(30s, 500ms);
        ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
        if (shown_before_it_died) {
            show();
            shell->end_page(true);
            shell->set_page_listening(true);
            ASSERT_TRUE(shell->wait_for_event("quit-requested", 2, 10s));
        }
        flow.join();
        const auto dialog = shell->wait_for_dialog(1, 10s);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "退出 Tolm");
        EXPECT_EQ(shell->event_names().back(), "quit-dismissed");
        EXPECT_TRUE(EXIT_PROMPT_OPEN.load()) << "the question was taken as answered";
        EXPECT_TRUE(shell->visible("main"));
        // Shown too late, answered too late: no answer.
        EXPECT_EQ(*quit_prompt_shown(), (nlohmann::json{{"accepted", false}}));
        EXPECT_EQ(*quit_decision("background"), (nlohmann::json{{"accepted", false}}));
        ASSERT_TRUE(shell->answer_dialog("后台运行"));
    }
}

TEST_F(Quit, AnEventThatCannotBeSentFallsBackToTheDialog) {
    FRONTEND_ALIVE.store(true);
    shell->fail_emit(true);
    auto flow = ask(30s);
    flow.join();
    EXPECT_TRUE(shell->wait_for_dialog(1, 10s));
}

// A page that ran once but is gone now (its web process died: the window shows its notice, or the page
// loaded anew does not listen yet) is never waited for: the native dialog asks, at once or as soon as the
// page goes during the question.
TEST_F(Quit, APageThatIsGoneIsReplacedByTheNativeDialog) {
    FRONTEND_ALIVE.store(true);
    for (const bool gone_before : {true, false}) {
        SCOPED_TRACE(gone_before ? "gone before the question" : "gone during the question");
        shell->set_page_listening(!gone_before);
        auto flow = ask(30s);
        if (!gone_before) {
            ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
            shell->set_page_listening(false);
        }
        flow.join();
        const auto dialog = shell->wait_for_dialog(1, 10s);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, "退出 Tolm");
        EXPECT_EQ(shell->event_names().back(), "quit-dismissed");
        // The page's late answer is no answer; the dialog's is.
        EXPECT_EQ(*quit_decision("background"), (nlohmann::json{{"accepted", false}}));
        ASSERT_TRUE(shell->answer_dialog("后台运行"));
        for (int i = 0; i < 200 && EXIT_PROMPT_OPEN.load(); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(EXIT_PROMPT_OPEN.load());
        shell = std::make_shared<shell::RecordingShell>();
    }
}

// The question belongs to the page load it went to. The page's web process dies with the question up: the
// page loaded again is asked once it listens, also when that takes longer than the whole wait (the lost
// question's silence is no answer), and its answer is taken; a window that shows its notice instead has the
// native dialog ask.
TEST_F(Quit, AQuestionWhosePageWentIsAskedAgain) {
    FRONTEND_ALIVE.store(true);
    {
        SCOPED_TRACE("the page is loaded again");
        auto flow = ask(1s);
        ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
        shell->end_page(true);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(shell->event_names(), std::vector<std::string>{"quit-requested"});
        shell->set_page_listening(true);
        ASSERT_TRUE(shell->wait_for_event("quit-requested", 2, 10s))
            << ::testing::PrintToString(shell->event_names());
        EXPECT_EQ(*quit_decision("background"), (nlohmann::json{{"accepted", true}}));
        flow.join();
        EXPECT_EQ(shell->dialog_count(), 0u);
        EXPECT_FALSE(EXIT_PROMPT_OPEN.load());
        EXPECT_FALSE(shell->visible("main"));
    }
    reset();
    shell = std::make_shared<shell::RecordingShell>();
    FRONTEND_ALIVE.store(true);
    {
        SCOPED_TRACE("the window shows its notice");
        auto flow = ask(30s);
        ASSERT_TRUE(shell->wait_for_event("quit-requested", 1, 10s));
        shell->end_page(false);
        flow.join();
        ASSERT_TRUE(shell->wait_for_dialog(1, 10s));
        EXPECT_EQ(shell->event_names(), (std::vector<std::string>{"quit-requested", "quit-dismissed"}));
        ASSERT_TRUE(shell->answer_dialog("后台运行"));
    }
}

TEST_F(Quit, TheCommandTakesTwoWordsOnly) {
    for (const char* bad : {"", "Quit", "exit", " quit"}) {
        const auto answer = quit_decision(bad);
        ASSERT_FALSE(answer) << bad;
        EXPECT_EQ(answer.error()["code"], "INVALID_ARGUMENT");
        EXPECT_EQ(answer.error()["details"], (nlohmann::json{{"reason", "invalid_action"}}));
    }
    EXPECT_EQ(*quit_decision("background"), (nlohmann::json{{"accepted", false}}));
}

TEST(TrayState, FollowsTheTunnelThenTheSupervisor) {
    using runtime::RuntimeState;
    EXPECT_EQ(derive_tray_state(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(derive_tray_state(std::nullopt, true), TrayState::Connected);
    EXPECT_EQ(derive_tray_state(RuntimeState::Failed, true), TrayState::Connected);
    EXPECT_EQ(derive_tray_state(RuntimeState::Running, false), TrayState::Connected);
    EXPECT_EQ(derive_tray_state(RuntimeState::Degraded, std::nullopt), TrayState::Connected);
    EXPECT_EQ(derive_tray_state(RuntimeState::Failed, false), TrayState::Error);
    EXPECT_EQ(derive_tray_state(RuntimeState::Idle, false), TrayState::Idle);
    for (auto state : {TrayState::Idle, TrayState::Connected, TrayState::Error})
        EXPECT_EQ(tray_image(state).substr(1, 3), "PNG");
}

}  // namespace
}  // namespace tolm::lifecycle
