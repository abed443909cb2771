/*
 * Holds the state and small helpers that the quit roads share. A flow opens the one question slot
 * and waits on the receiver; decide takes the sender out and answers, while close drops it so the
 * waiter sees a closed channel. The slot's mutex covers the sender and the shown mark together,
 * and the window helpers switch between window mode and menu-bar mode.
 */
#include "src/lifecycle/state.hpp"

#include "base/log.hpp"
#include "base/ui_event.hpp"

namespace tolm::lifecycle {

std::atomic<bool> QUITTING{false};
std::atomic<bool> EXIT_PROMPT_OPEN{false};
std::atomic<bool> FRONTEND_ALIVE{false};

std::string_view name(QuitRoute route) {
    switch (route) {
        case QuitRoute::Menu:
            return "Menu";
        case QuitRoute::System:
            return "System";
        case QuitRoute::Tray:
            return "Tray";
    }
    // Reached only by a value outside the enumeration.
    return "Menu";
}

std::string_view name(ExitIntent intent) {
    return intent == ExitIntent::Restart ? "Restart" : "Quit";
}

namespace {

// Stopping succeeds at once, so the shutdown sequence needs no special case for a missing tunnel.
// Health is constant, with an empty check time.
class NoTun final : public TunSession {
  public:
    bool running() override { return false; }
    base::Result<void, std::string> stop_with_deadline(std::uint32_t) override { return {}; }
    std::optional<std::string> running_identity() override { return std::nullopt; }
    void begin_data_plane() override {}
    bool record_data_plane(bool) override { return false; }
    Health data_plane_health() override { return Health{true, {}}; }
};

}  // namespace

std::shared_ptr<TunSession> no_tun() {
    return std::make_shared<NoTun>();
}

std::optional<base::OneshotReceiver<QuitDecision>> QuitPrompt::open() {
    std::lock_guard lock(mu_);
    // A sender in the slot means a question is pending; the flow that opened it keeps its receiver
    // undisturbed.
    if (sender_)
        return std::nullopt;
    auto [tx, rx] = base::oneshot<QuitDecision>();
    sender_.emplace(std::move(tx));
    taken_ = false;
    return std::move(rx);
}

void QuitPrompt::close() {
    // Declared outside the locked block so that the sender is destroyed, and the waiter woken,
    // after the mutex is released.
    std::optional<base::OneshotSender<QuitDecision>> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(sender_);
    }
}

// Taking the sender out under the lock lets one answer win: a second call finds the slot empty and
// returns false. The send itself happens without the lock.
bool QuitPrompt::decide(QuitDecision decision) {
    std::optional<base::OneshotSender<QuitDecision>> sender;
    {
        std::lock_guard lock(mu_);
        sender.swap(sender_);
    }
    if (!sender)
        return false;
    return sender->send(decision);
}

void QuitPrompt::sent() {
    std::lock_guard lock(mu_);
    taken_ = false;
}

bool QuitPrompt::take() {
    std::lock_guard lock(mu_);
    // With no question pending this also clears the mark, so a late report from a page leaves
    // nothing behind.
    taken_ = sender_.has_value();
    return taken_;
}

bool QuitPrompt::taken() {
    std::lock_guard lock(mu_);
    // The mark alone is not enough: close and decide empty the slot without resetting it.
    return taken_ && sender_.has_value();
}

QuitPrompt& quit_prompt() {
    static QuitPrompt* prompt = new QuitPrompt();  // never destroyed: tasks may answer it during exit
    return *prompt;
}

nlohmann::json quit_event_payload() {
    return base::ui_event_payload(nlohmann::json::object());
}

void emit_quit_dismissed(const AppHandle& app) {
    if (auto sent = app->emit(base::UiEvents::kQuitDismissed, quit_event_payload()); !sent)
        base::log::warn(kTarget, "quit-dismissed 发送失败：{}", sent.error());
}

void show_main_window(const AppHandle& app) {
    if (auto set = app->set_activation_policy(shell::ActivationPolicy::Regular); !set)
        base::log::warn(kTarget, "恢复 Dock 图标失败：{}", set.error());
    // The activation policy above is restored even when there is no main window.
    if (!app->has_window(shell::kMainWindow))
        return;
    (void)app->show_window(shell::kMainWindow);
    (void)app->unminimize_window(shell::kMainWindow);
    (void)app->focus_window(shell::kMainWindow);
}

void hide_main_window(const AppHandle& app) {
    if (app->has_window(shell::kMainWindow))
        (void)app->hide_window(shell::kMainWindow);
    if (auto set = app->set_activation_policy(shell::ActivationPolicy::Accessory); !set)
        base::log::warn(kTarget, "切换为菜单栏模式失败：{}", set.error());
}

shell::DialogAnswer dialog_answer(const AppHandle& app,
                                  std::function<void(AppHandle, std::optional<std::string>)> act) {
    return
        [weak = std::weak_ptr<shell::Shell>(app), act = std::move(act)](std::optional<std::string> button) {
            // The lock holds the shell alive while `act` runs; if the shell is already gone, the
            // answer is dropped.
            if (auto app = weak.lock())
                act(std::move(app), std::move(button));
        };
}

}  // namespace tolm::lifecycle
