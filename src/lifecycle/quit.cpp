#include "src/lifecycle/quit.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/test_hold.hpp"
#include "base/ui_event.hpp"
#include "src/lifecycle/shutdown.hpp"

namespace tolm::lifecycle {

const char* const kQuitDialogMessage =
    "想让连接保持，请选择「后台运行」；App 会留在后台，后台组件继续工作。\n"
    "选择「退出」会先断开连接并恢复网络，后台组件随后自动退出。";

namespace {

// How often a question put to the page looks whether the page can still answer it.
constexpr std::chrono::milliseconds kPageLookStep{500};
// How long a question whose page went waits for the page loaded again to listen, and how often it looks.
constexpr std::chrono::seconds kPageReturnWait{15};
constexpr std::chrono::milliseconds kPageReturnStep{100};

// Test builds: with TOLM_TEST_HOLD_QUIT_ASK_AGAIN naming a file, the question is held before it goes to the
// page loaded again (which listens by then) until the test removes the file, so that a test can stop that
// page first. Release builds do not wait.
void hold_before_asking_again() {
#ifdef TOLM_LIFECYCLE_TEST_HOOKS
    base::hold_for_test("TOLM_TEST_HOLD_QUIT_ASK_AGAIN", "again");
#endif
}

void recover_from_panic(const AppHandle& app) {
    base::log::error(kTarget, "退出确认流程 panic，保持后台运行");
    QUITTING.store(false);
    EXIT_PROMPT_OPEN.store(false);
    quit_prompt().close();
    emit_quit_dismissed(app);
    hide_main_window(app);
}

}  // namespace

void request_quit(AppHandle app, Parts parts, QuitRoute route) {
    if (QUITTING.load() || EXIT_PROMPT_OPEN.exchange(true))
        return;
    base::log::info(kTarget, "开始退出流程 route={}", name(route));
    if (route != QuitRoute::Menu) {
        start_shutdown_with(std::move(app), std::move(parts), std::nullopt, ExitIntent::Quit, nullptr);
        return;
    }
    (void)base::spawn([app = std::move(app), parts = std::move(parts)]() mutable {
        try {
            ask_exit_in_app(app, std::move(parts));
        } catch (...) {
            recover_from_panic(app);
        }
    });
}

void on_exit_requested(AppHandle app, Parts parts) {
    base::log::info(kTarget, "ExitRequested 收到，quitting={}", QUITTING.load() ? "true" : "false");
    request_quit(std::move(app), std::move(parts), QuitRoute::System);
}

void apply_quit_decision(AppHandle app, Parts parts, bool quit) {
    if (!quit) {
        EXIT_PROMPT_OPEN.store(false);
        hide_main_window(app);
        return;
    }
    start_shutdown_with(std::move(app), std::move(parts), std::nullopt, ExitIntent::Quit, nullptr);
}

void fall_back_to_native(AppHandle app, Parts parts) {
    show_main_window(app);
    shell::MessageDialog dialog;
    dialog.title = kQuitDialogTitle;
    dialog.message = kQuitDialogMessage;
    dialog.kind = shell::DialogKind::Warning;
    dialog.ok_label = kBackgroundButton;
    dialog.cancel_label = kQuitButton;
    if (app->has_window(shell::kMainWindow))
        dialog.parent = shell::kMainWindow;
    app->show_message_dialog(std::move(dialog),
                             dialog_answer(app, [parts](AppHandle app, std::optional<std::string> button) {
                                 apply_quit_decision(std::move(app), parts, button == kQuitButton);
                             }));
}

void ask_exit_in_app(AppHandle app, Parts parts, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds shown_within) {
    show_main_window(app);
    auto receiver = quit_prompt().open();
    if (!receiver)
        return;
    const auto ask_natively = [&] {
        quit_prompt().close();
        emit_quit_dismissed(app);
        fall_back_to_native(std::move(app), std::move(parts));
    };
    // A page that once ran may be gone now (its web process died; the window shows its notice, or a page
    // loaded anew has not listened yet): it could never answer.
    const auto page_can_answer = [&] {
        return app->page_listens(shell::kMainWindow, std::string(base::UiEvents::kQuitRequested.name()));
    };
    if (!FRONTEND_ALIVE.load() || !app->has_window(shell::kMainWindow) || !page_can_answer()) {
        base::log::warn(kTarget, "前端未就绪或没有主窗口，回落到原生退出确认");
        ask_natively();
        return;
    }
    // Waits up to `step` for the answer; true when the flow has ended (answered, or taken over by whoever
    // closed the question).
    const auto answered = [&](std::chrono::milliseconds step) {
        auto decision = receiver->recv(step);
        if (decision) {
            apply_quit_decision(app, parts, *decision == QuitDecision::Quit);
            return true;
        }
        return decision.error().kind != base::RecvErrorKind::timed_out;
    };
    // Waits on the page load `asked` for at most `limit`, until `done` holds or the flow ends.
    enum class Waited { Done, Ended, PageWent, PageGone, TimedOut };
    const auto wait_on_page = [&](std::uint64_t asked, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds step, const auto& done) {
        const auto deadline = base::deadline_after(limit);
        for (;;) {
            if (done())
                return Waited::Done;
            if (answered(std::min<std::chrono::milliseconds>(base::remaining_until(deadline), step)))
                return Waited::Ended;
            // The question belongs to the page load it went to: once that load has ended (the page was
            // loaded anew, or its web process died), the question went with it and is asked again.
            if (app->page_load(shell::kMainWindow).number != asked)
                return Waited::PageWent;
            if (base::remaining_until(deadline) <= std::chrono::milliseconds::zero())
                return Waited::TimedOut;
            if (!page_can_answer())
                return Waited::PageGone;
        }
    };
    for (bool again = false;; again = true) {
        if (again)
            hold_before_asking_again();
        const std::uint64_t asked = app->page_load(shell::kMainWindow).number;
        quit_prompt().sent();
        if (auto sent = app->emit(base::UiEvents::kQuitRequested, quit_event_payload()); !sent) {
            base::log::warn(kTarget, "quit-requested 发送失败，回落到原生退出确认：{}", sent.error());
            ask_natively();
            return;
        }
        // The wait for an answer begins once the page shows the question: a page that is still starting
        // shows it when its frame is up, and only a question the user saw can be left unanswered. A page
        // that never shows it (it hangs) has the native dialog ask.
        Waited waited =
            wait_on_page(asked, shown_within, kPageReturnStep, [] { return quit_prompt().taken(); });
        if (waited == Waited::TimedOut) {
            base::log::warn(kTarget, "页面没有显示退出确认，回落到原生退出确认");
            ask_natively();
            return;
        }
        if (waited == Waited::Done)
            waited = wait_on_page(asked, timeout, kPageLookStep, [] { return false; });
        switch (waited) {
            case Waited::Done:
            case Waited::Ended:
                return;
            case Waited::TimedOut:
                emit_quit_dismissed(app);
                base::log::info(kTarget, "退出确认 {} 秒没有决策，按后台运行处理",
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
                quit_prompt().close();
                EXIT_PROMPT_OPEN.store(false);
                hide_main_window(app);
                return;
            case Waited::PageGone:
                base::log::warn(kTarget, "页面在退出确认期间不能再回答，回落到原生退出确认");
                ask_natively();
                return;
            case Waited::PageWent:
                break;
        }
        // The time that page was silent is no answer.
        base::log::warn(kTarget, "退出确认发往的页面已经结束，没有回答；再问一次");
        // The page loaded again gets the question once it listens; without one coming back, the native
        // dialog asks.
        const auto back_by = base::deadline_after(kPageReturnWait);
        while (!page_can_answer()) {
            if (!app->page_load(shell::kMainWindow).has_page ||
                base::remaining_until(back_by) <= std::chrono::milliseconds::zero()) {
                base::log::warn(kTarget, "没有页面能再回答退出确认，回落到原生退出确认");
                ask_natively();
                return;
            }
            if (answered(kPageReturnStep))
                return;
        }
    }
}

std::optional<nlohmann::json> quit_action_refusal(std::string_view action) {
    if (std::find(kQuitActions.begin(), kQuitActions.end(), action) != kQuitActions.end())
        return std::nullopt;
    return app_commands::errors::command_error("INVALID_ARGUMENT", "action 只能是 background 或 quit",
                                               nlohmann::json{{"reason", "invalid_action"}});
}

app_commands::commands::CommandResult quit_decision(const std::string& action) {
    if (auto refused = quit_action_refusal(action))
        return base::err(std::move(*refused));
    const bool accepted =
        quit_prompt().decide(action == "quit" ? QuitDecision::Quit : QuitDecision::Background);
    return nlohmann::json{{"accepted", accepted}};
}

app_commands::commands::CommandResult quit_prompt_shown() {
    return nlohmann::json{{"accepted", quit_prompt().take()}};
}

}  // namespace tolm::lifecycle
