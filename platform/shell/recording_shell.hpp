// A shell for tests: it records what the application asks of it (windows shown and hidden, the activation
// policy, menus, icons and their images, dialogs, events, exits, tasks posted to the main thread) and lets
// the test play the user and the system (answer a dialog, choose a menu item, close a window, ask to exit,
// start a second instance, send a command). There is no event loop: posted tasks run when the test drains
// them, on the test's thread, which stands for the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/context.hpp"
#include "platform/shell/shell.hpp"

namespace tolm::shell {

class RecordingShell final : public Shell {
  public:
    // Windows that exist from the start ("main" unless told otherwise).
    explicit RecordingShell(std::vector<std::string> windows = {kMainWindow});

    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    struct Dialog {
        MessageDialog dialog;
        DialogAnswer answer;
    };

    // ---- Shell
    ShellResult<InstanceRole> claim_single_instance() override;
    void on_setup(std::function<void()> setup) override;
    void on_close_requested(std::function<bool(const std::string&)> handler) override;
    void on_exit_requested(std::function<bool(int)> handler) override;
    void on_second_instance(std::function<void()> handler) override;
    void set_invoke_handler(InvokeHandler handler) override;
    void add_menu_handler(MenuHandler handler) override;
    int run(ShellContext context) override;
    void exit(int code) override;
    bool post_to_main(std::function<void()> task) override;
    bool has_window(const std::string& label) override;
    ShellResult<void> show_window(const std::string& label) override;
    ShellResult<void> hide_window(const std::string& label) override;
    ShellResult<void> unminimize_window(const std::string& label) override;
    ShellResult<void> focus_window(const std::string& label) override;
    ShellResult<void> set_activation_policy(ActivationPolicy policy) override;
    ShellResult<void> set_app_menu(std::vector<Submenu> menu) override;
    ShellResult<void> create_tray(TraySpec spec) override;
    bool has_tray(const std::string& id) override;
    ShellResult<void> set_tray_image(const std::string& id, std::string png, bool template_image) override;
    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override;
    ShellResult<void> emit(const std::string& event, const nlohmann::json& payload) override;
    bool page_listens(const std::string& label, const std::string& event) override;
    PageLoad page_load(const std::string& label) override;
    std::optional<std::filesystem::path> resource_dir() override;

    // ---- What was asked, in order
    // "show main", "hide main", "unminimize main", "focus main", "policy regular", "policy accessory".
    std::vector<std::string> window_calls() const;
    std::vector<Event> events() const;
    std::vector<std::string> event_names() const;
    std::optional<std::vector<Submenu>> app_menu() const;
    std::optional<TraySpec> tray(const std::string& id) const;
    // Images set after creation, in order.
    std::vector<std::string> tray_images(const std::string& id) const;
    std::vector<int> exits() const;
    bool visible(const std::string& label) const;
    ActivationPolicy policy() const;

    // ---- Playing the user and the system
    // Waits until `count` dialogs have been shown (false on time-out) and returns the last one.
    std::optional<MessageDialog> wait_for_dialog(std::size_t count, std::chrono::milliseconds timeout);
    std::size_t dialog_count() const;
    // Answers the oldest unanswered dialog (as the dialog service does, on a worker thread).
    bool answer_dialog(std::optional<std::string> button);
    bool wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_exit(std::chrono::milliseconds timeout);
    void choose_menu(const std::string& id);
    // Returns whether the close was kept from happening.
    bool request_close(const std::string& label);
    // Returns whether the exit was cancelled.
    bool request_exit(int code);
    void second_instance();
    void run_setup();
    // Runs the tasks posted to the main thread, including those they post; returns how many ran.
    std::size_t drain_main();
    // Sends a named command as the page would and waits for the answer: {ok, value or error}.
    nlohmann::json invoke(const std::string& command, nlohmann::json args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Failures to stage.
    void fail_emit(bool fail);
    // The page listens to every event unless told it no longer does (its process died, say); a page that
    // listens is a page the window has.
    void set_page_listening(bool listening);
    // The page's web process died: a new page load, which listens to nothing yet; `loaded_again` when the
    // page is being loaded again (else the window shows its notice).
    void end_page(bool loaded_again);
    void fail_policy(bool fail);
    void fail_menu(bool fail);
    void fail_tray(bool fail);
    void set_resource_dir(std::optional<std::filesystem::path> dir);

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> windows_;
    std::set<std::string> visible_;
    std::vector<std::string> window_calls_;
    std::vector<Event> events_;
    std::optional<std::vector<Submenu>> menu_;
    std::map<std::string, TraySpec> trays_;
    std::map<std::string, std::vector<std::string>> tray_images_;
    std::vector<Dialog> dialogs_;
    std::size_t answered_ = 0;
    std::vector<int> exits_;
    std::deque<std::function<void()>> main_tasks_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    bool fail_emit_ = false;
    bool page_listening_ = true;
    PageLoad page_load_{0, true};
    bool fail_policy_ = false;
    bool fail_menu_ = false;
    bool fail_tray_ = false;
    std::optional<std::filesystem::path> resource_dir_;

    std::function<void()> setup_;
    std::function<bool(const std::string&)> close_handler_;
    std::function<bool(int)> exit_handler_;
    std::function<void()> second_handler_;
    InvokeHandler invoke_handler_;
    std::vector<MenuHandler> menu_handlers_;
};

}  // namespace tolm::shell
