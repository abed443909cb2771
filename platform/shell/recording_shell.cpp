/*
 * Keeps the whole shell as in-memory state behind one mutex: calls from the application append to
 * lists or change sets, and the test reads back copies. Hooks are copied out under mu_ and called
 * after it is released, so a hook can call the shell again without deadlocking on the
 * non-recursive mutex. Recording a dialog, event or exit notifies cv_, which the waiting methods
 * sleep on while other threads act. Posted tasks queue up until drain_main() runs them, and run()
 * is just the setup hook followed by one drain.
 */
#include "platform/shell/recording_shell.hpp"

#include <future>

#include "base/runtime.hpp"

namespace tolm::shell {

RecordingShell::RecordingShell(std::vector<std::string> windows) {
    for (auto& w : windows) {
        // Windows start out visible; the label is copied here because the next line moves it away.
        visible_.insert(w);
        windows_.insert(std::move(w));
    }
}

// The claim succeeds at once; a second launch is played through second_instance() instead.
ShellResult<InstanceRole> RecordingShell::claim_single_instance() {
    return InstanceRole::Primary;
}

// There is one slot, so registering again replaces the earlier hook; menu handlers, by contrast,
// add up.
void RecordingShell::on_setup(std::function<void()> setup) {
    std::lock_guard lock(mu_);
    setup_ = std::move(setup);
}
void RecordingShell::on_close_requested(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    close_handler_ = std::move(handler);
}
void RecordingShell::on_exit_requested(std::function<bool(int)> handler) {
    std::lock_guard lock(mu_);
    exit_handler_ = std::move(handler);
}
void RecordingShell::on_second_instance(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    second_handler_ = std::move(handler);
}
void RecordingShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(mu_);
    invoke_handler_ = std::move(handler);
}
void RecordingShell::add_menu_handler(MenuHandler handler) {
    std::lock_guard lock(mu_);
    menu_handlers_.push_back(std::move(handler));
}

int RecordingShell::run(ShellContext) {
    // Setup goes first, so that tasks it posts are run by the drain in the same call.
    run_setup();
    drain_main();
    // Codes recorded before run() count too, and the last one wins: exits of 0 then 3 return 3. A
    // cancelled exit leaves no code behind.
    const auto all = exits();
    return all.empty() ? 0 : all.back();
}

void RecordingShell::exit(int code) {
    request_exit(code);
}

// Nothing runs until drain_main() is called, so a caller that blocks on its task needs another
// thread to drain.
bool RecordingShell::post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        main_tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
}

bool RecordingShell::has_window(const std::string& label) {
    std::lock_guard lock(mu_);
    return windows_.count(label) > 0;
}

namespace {
ShellResult<void> no_window(const std::string& label) {
    return base::err("no window labelled " + label);
}
}  // namespace

ShellResult<void> RecordingShell::show_window(const std::string& label) {
    std::lock_guard lock(mu_);
    if (!windows_.count(label))
        return no_window(label);
    // Showing a window that is already visible is logged again, while the set keeps a single
    // entry.
    window_calls_.push_back("show " + label);
    visible_.insert(label);
    return {};
}

ShellResult<void> RecordingShell::hide_window(const std::string& label) {
    std::lock_guard lock(mu_);
    if (!windows_.count(label))
        return no_window(label);
    window_calls_.push_back("hide " + label);
    visible_.erase(label);
    return {};
}

// Leaves visible_ alone, as focus_window() does: on a hidden window the call succeeds and is
// logged, but visible() still returns false.
ShellResult<void> RecordingShell::unminimize_window(const std::string& label) {
    std::lock_guard lock(mu_);
    if (!windows_.count(label))
        return no_window(label);
    window_calls_.push_back("unminimize " + label);
    return {};
}

ShellResult<void> RecordingShell::focus_window(const std::string& label) {
    std::lock_guard lock(mu_);
    if (!windows_.count(label))
        return no_window(label);
    window_calls_.push_back("focus " + label);
    return {};
}

ShellResult<void> RecordingShell::set_activation_policy(ActivationPolicy policy) {
    std::lock_guard lock(mu_);
    // A refusal returns before anything changes, so policy() and window_calls() stay as they were.
    if (fail_policy_)
        return base::err(std::string("activation policy refused"));
    policy_ = policy;
    window_calls_.push_back(policy == ActivationPolicy::Regular ? "policy regular" : "policy accessory");
    return {};
}

ShellResult<void> RecordingShell::set_app_menu(std::vector<Submenu> menu) {
    std::lock_guard lock(mu_);
    if (fail_menu_)
        return base::err(std::string("menu refused"));
    menu_ = std::move(menu);
    return {};
}

ShellResult<void> RecordingShell::create_tray(TraySpec spec) {
    std::lock_guard lock(mu_);
    if (fail_tray_)
        return base::err(std::string("no menu bar"));
    const std::string id = spec.id;
    // A second spec with the same id replaces the first; images already recorded under that id
    // stay in tray_images_.
    trays_[id] = std::move(spec);
    return {};
}

bool RecordingShell::has_tray(const std::string& id) {
    std::lock_guard lock(mu_);
    return trays_.count(id) > 0;
}

// The template flag is dropped, and the spec that tray() returns keeps the image it was created
// with.
ShellResult<void> RecordingShell::set_tray_image(const std::string& id, std::string png, bool) {
    {
        std::lock_guard lock(mu_);
        if (!trays_.count(id))
            return base::err("no menu-bar icon " + id);
        tray_images_[id].push_back(std::move(png));
    }
    cv_.notify_all();
    return {};
}

void RecordingShell::show_message_dialog(MessageDialog dialog, DialogAnswer answer) {
    {
        std::lock_guard lock(mu_);
        dialogs_.push_back(Dialog{std::move(dialog), std::move(answer)});
    }
    cv_.notify_all();
}

ShellResult<void> RecordingShell::emit(const std::string& event, const nlohmann::json& payload) {
    {
        std::lock_guard lock(mu_);
        // A failed emit is not recorded, so wait_for_event() does not count it.
        if (fail_emit_)
            return base::err(std::string("the page is gone"));
        events_.push_back(Event{event, payload});
    }
    cv_.notify_all();
    return {};
}

// The event name plays no part: the page listens to everything or to nothing. A window removed by
// request_close() no longer listens.
bool RecordingShell::page_listens(const std::string& label, const std::string&) {
    std::lock_guard lock(mu_);
    return page_listening_ && windows_.count(label) > 0;
}

// One load stands for all windows, so the label is ignored.
PageLoad RecordingShell::page_load(const std::string&) {
    std::lock_guard lock(mu_);
    return page_load_;
}

std::optional<std::filesystem::path> RecordingShell::resource_dir() {
    std::lock_guard lock(mu_);
    return resource_dir_;
}

std::vector<std::string> RecordingShell::window_calls() const {
    std::lock_guard lock(mu_);
    return window_calls_;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<std::string> RecordingShell::event_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& e : events_)
        names.push_back(e.name);
    return names;
}

std::optional<std::vector<Submenu>> RecordingShell::app_menu() const {
    std::lock_guard lock(mu_);
    return menu_;
}

std::optional<TraySpec> RecordingShell::tray(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = trays_.find(id);
    if (it == trays_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> RecordingShell::tray_images(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = tray_images_.find(id);
    return it == tray_images_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<int> RecordingShell::exits() const {
    std::lock_guard lock(mu_);
    return exits_;
}

bool RecordingShell::visible(const std::string& label) const {
    std::lock_guard lock(mu_);
    return visible_.count(label) > 0;
}

ActivationPolicy RecordingShell::policy() const {
    std::lock_guard lock(mu_);
    return policy_;
}

// The count is a total since the start, beginning at one, not a number of new dialogs. With three
// shown, a count of 2 returns at once with dialogs_[1], whether or not it was answered.
std::optional<MessageDialog> RecordingShell::wait_for_dialog(std::size_t count,
                                                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return dialogs_.size() >= count; }))
        return std::nullopt;
    return dialogs_[count - 1].dialog;
}

std::size_t RecordingShell::dialog_count() const {
    std::lock_guard lock(mu_);
    return dialogs_.size();
}

bool RecordingShell::answer_dialog(std::optional<std::string> button) {
    DialogAnswer answer;
    {
        std::lock_guard lock(mu_);
        if (answered_ >= dialogs_.size())
            return false;
        // Answered dialogs stay in the list; answered_ is the index of the next one to answer.
        // After one answer out of two dialogs it is 1, so the second comes next. Moving it on
        // under the lock keeps two callers from taking the same dialog.
        answer = dialogs_[answered_++].answer;
    }
    // The answer runs without mu_ held, so it can call the shell; waiting for it lets the test
    // check its direct effects right afterwards.
    base::spawn_blocking([answer, button] { answer(button); }).wait();
    return true;
}

bool RecordingShell::wait_for_event(const std::string& name, std::size_t count,
                                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Counts over the whole history, so events "a", "b", "a" satisfy a count of 2 for "a" without
    // any wait.
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            n += e.name == name ? 1 : 0;
        return n >= count;
    });
}

bool RecordingShell::wait_for_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !exits_.empty(); });
}

void RecordingShell::choose_menu(const std::string& id) {
    std::vector<MenuHandler> handlers;
    {
        std::lock_guard lock(mu_);
        // Works on a copy: a handler added during the calls first hears the next choice.
        handlers = menu_handlers_;
    }
    for (const auto& h : handlers)
        h(id);
}

bool RecordingShell::request_close(const std::string& label) {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(mu_);
        handler = close_handler_;
    }
    // With no handler the close goes ahead. The window is then forgotten, and a later
    // show_window() for its label fails.
    const bool kept = handler && handler(label);
    if (!kept) {
        std::lock_guard lock(mu_);
        windows_.erase(label);
        visible_.erase(label);
    }
    return kept;
}

bool RecordingShell::request_exit(int code) {
    std::function<bool(int)> handler;
    {
        std::lock_guard lock(mu_);
        handler = exit_handler_;
    }
    // A cancelled exit is not recorded and wakes nobody, so wait_for_exit() goes on waiting.
    if (handler && handler(code))
        return true;
    {
        std::lock_guard lock(mu_);
        exits_.push_back(code);
    }
    cv_.notify_all();
    return false;
}

void RecordingShell::second_instance() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mu_);
        handler = second_handler_;
    }
    if (handler)
        handler();
}

void RecordingShell::run_setup() {
    std::function<void()> setup;
    {
        std::lock_guard lock(mu_);
        // The hook is copied, not taken, so calling run_setup() and then run() runs it twice.
        setup = setup_;
    }
    if (setup)
        setup();
}

std::size_t RecordingShell::drain_main() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            if (main_tasks_.empty())
                return ran;
            // Each task is taken out under the lock but run without it, so it can post more. If A
            // posts C while B waits, the order is A, B, C and the result is 3.
            task = std::move(main_tasks_.front());
            main_tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

nlohmann::json RecordingShell::invoke(const std::string& command, nlohmann::json args,
                                      std::chrono::milliseconds timeout) {
    // Shared with the deliver callback, so an answer that comes after the time-out still has a
    // live promise to set. A promise takes one value only, which holds because Responder passes on
    // just the first answer.
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto future = promise->get_future();
    Responder responder(command, [promise](bool ok, nlohmann::json value) {
        promise->set_value(nlohmann::json{{"ok", ok}, {ok ? "value" : "error", std::move(value)}});
    });
    InvokeHandler handler;
    {
        std::lock_guard lock(mu_);
        handler = invoke_handler_;
    }
    base::spawn([handler, invocation = Invocation{command, std::move(args), responder}]() mutable {
        // Copied first because the call below moves the invocation away. The rejection has no
        // effect if the handler had already answered.
        const Responder r = invocation.responder;
        const std::string name = invocation.command;
        if (!handler || !handler(std::move(invocation)))
            r.reject(command_not_found_text(name));
    });
    // Gives up this copy, so that the call is rejected as soon as the task and the handler have
    // dropped theirs unanswered. Kept here, it would hold the state alive and the wait would run
    // to its time-out.
    responder = Responder();
    if (future.wait_for(timeout) != std::future_status::ready)
        return nlohmann::json{{"ok", false}, {"error", "no answer"}};
    return future.get();
}

void RecordingShell::fail_emit(bool fail) {
    std::lock_guard lock(mu_);
    fail_emit_ = fail;
}
void RecordingShell::set_page_listening(bool listening) {
    std::lock_guard lock(mu_);
    page_listening_ = listening;
    // Only one direction is implied: a page that stops listening leaves has_page as it was.
    if (listening)
        page_load_.has_page = true;
}
// From the initial {0, true}, end_page(false) gives {1, false}; set_page_listening(true) then
// makes it {1, true}, with the number unchanged.
void RecordingShell::end_page(bool loaded_again) {
    std::lock_guard lock(mu_);
    page_listening_ = false;
    ++page_load_.number;
    page_load_.has_page = loaded_again;
}
void RecordingShell::fail_policy(bool fail) {
    std::lock_guard lock(mu_);
    fail_policy_ = fail;
}
void RecordingShell::fail_menu(bool fail) {
    std::lock_guard lock(mu_);
    fail_menu_ = fail;
}
void RecordingShell::fail_tray(bool fail) {
    std::lock_guard lock(mu_);
    fail_tray_ = fail;
}
void RecordingShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mu_);
    resource_dir_ = std::move(dir);
}

}  // namespace tolm::shell
