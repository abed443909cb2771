// The desktop web-view application shell as the application sees it: one window per label, the activation
// policy, the application menu and the menu-bar icon, message dialogs, events to the page, the hooks the
// application registers (setup, window close, exit request, second launch, named commands) and the event
// loop. Two implementations: the GTK 3 + WebKitGTK host (gtk_shell.hpp) and a recording fake for tests
// (recording_shell.hpp).
//
// Every operation may be called from any thread unless it says otherwise; window, menu and icon changes are
// carried out on the shell's main thread. Callbacks registered here run on the main thread, except dialog
// answers and named commands, which run on worker threads of the task runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::shell {

struct ShellContext;

inline constexpr const char* kMainWindow = "main";

// A shell operation's failure, as text.
using ShellError = std::string;
template <class T>
using ShellResult = base::Result<T, ShellError>;

// ---- Named commands from the page

// The one answer of a named command: a success value, or a rejection carrying an error object or a text. The
// first answer counts; later ones are ignored. Copies share the answer, so a task may hold one while the
// caller keeps another. When the last copy goes without an answer the call is rejected with
// "Command {} answered nothing".
class Responder {
  public:
    using Deliver = std::function<void(bool ok, nlohmann::json value)>;

    Responder() = default;
    Responder(std::string command, Deliver deliver);

    void resolve(nlohmann::json value) const;
    void reject(nlohmann::json error) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call from the page: the command's name, its argument object and where the answer goes.
struct Invocation {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    Responder responder;
};

// The handler of the application's named commands (every command whose name does not begin with "plugin:").
// Returns whether it knows the name; the shell rejects an unknown one with "Command {} not found". Runs on a
// worker thread of the task runtime.
using InvokeHandler = std::function<bool(Invocation)>;

// "Command {} not found".
std::string command_not_found_text(std::string_view command);

// ---- Menus

enum class PredefinedItem { CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuItem {
    enum class Kind { Custom, Predefined, Separator };
    Kind kind = Kind::Custom;
    std::string id;
    std::string label;
    bool enabled = true;
    // "CmdOrCtrl+Q" style; Cmd and CmdOrCtrl mean the Control key here.
    std::optional<std::string> accelerator;
    PredefinedItem predefined = PredefinedItem::CloseWindow;

    static MenuItem custom(std::string id, std::string label, bool enabled = true,
                           std::optional<std::string> accelerator = std::nullopt);
    static MenuItem predefined_item(PredefinedItem item);
    static MenuItem separator();
};

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
};

// Called with the id of every menu item chosen, from the application menu and the menu-bar icon's menu alike.
using MenuHandler = std::function<void(const std::string& id)>;

// ---- Menu-bar icon

struct TraySpec {
    std::string id;
    std::string png;  // the image, PNG bytes
    bool template_image = false;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
};

// ---- Dialogs

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    // The two custom buttons: the affirmative one first, then the cancelling one.
    std::string ok_label;
    std::string cancel_label;
    // The window the dialog belongs to, when it exists; none shows it on its own.
    std::optional<std::string> parent;
};

// The label of the button pressed; nothing when the dialog ended any other way or could not be shown. Runs
// on a worker thread, never on the main thread.
using DialogAnswer = std::function<void(std::optional<std::string> button)>;

// ---- The shell

// The document a window shows, one load at a time: the number grows with each new document and with each
// death of the web process of the one shown, so that a question sent to one load is known to be lost once
// the number has moved on. `has_page` holds while the window shows a page or loads one (again after a
// death among them, also while that page has begun to listen but not to everything yet); it is false before
// the first document and while the window shows its notice in place of a page that died again soon after.
struct PageLoad {
    std::uint64_t number = 0;
    bool has_page = false;
};

// Regular: the window shows in the task bar. Accessory: it does not (the menu-bar icon remains).
enum class ActivationPolicy { Regular, Accessory };

// What a second launch of the program found.
enum class InstanceRole {
    Primary,    // this process is the one instance
    HandedOver  // another instance runs; it was asked to show itself, and this process should end
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Claims the single-instance name, or hands over to the instance that holds it. Call once, on the main
    // thread, before anything changes files.
    virtual ShellResult<InstanceRole> claim_single_instance() = 0;

    // Registrations, before run().
    // The setup hook runs once on the running event loop, as soon as the first shown window is on the screen
    // (so that nothing it does delays the window), or after a short wait when no window shows.
    virtual void on_setup(std::function<void()> setup) = 0;
    // Called when the window of this label is asked to close; true keeps it open.
    virtual void on_close_requested(std::function<bool(const std::string& label)> handler) = 0;
    // Called when the shell is asked to end (the exported "quit" action, the end of the session, exit());
    // true cancels the exit.
    virtual void on_exit_requested(std::function<bool(int code)> handler) = 0;
    // Called in the running instance when the program is started again.
    virtual void on_second_instance(std::function<void()> handler) = 0;
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    virtual void add_menu_handler(MenuHandler handler) = 0;

    // Builds the windows from the context, calls the setup hook once and runs the event loop on the calling
    // (main) thread until exit. Returns the exit code.
    virtual int run(ShellContext context) = 0;
    // Asks the shell to end with `code`, through the exit-request hook.
    virtual void exit(int code) = 0;
    // Runs `task` on the main thread, later; false when the event loop no longer takes tasks.
    virtual bool post_to_main(std::function<void()> task) = 0;

    // Windows by label. Unknown labels fail.
    virtual bool has_window(const std::string& label) = 0;
    virtual ShellResult<void> show_window(const std::string& label) = 0;
    virtual ShellResult<void> hide_window(const std::string& label) = 0;
    virtual ShellResult<void> unminimize_window(const std::string& label) = 0;
    virtual ShellResult<void> focus_window(const std::string& label) = 0;
    virtual ShellResult<void> set_activation_policy(ActivationPolicy policy) = 0;

    virtual ShellResult<void> set_app_menu(std::vector<Submenu> menu) = 0;
    virtual ShellResult<void> create_tray(TraySpec spec) = 0;
    virtual bool has_tray(const std::string& id) = 0;
    // Replaces the icon's image on the main thread and waits for it.
    virtual ShellResult<void> set_tray_image(const std::string& id, std::string png, bool template_image) = 0;

    // Shows a message dialog without waiting; `answer` is called once.
    virtual void show_message_dialog(MessageDialog dialog, DialogAnswer answer) = 0;

    // Sends a named event with its payload to every page. Fails while the main window's page is gone (its
    // web process ended and no new page listens yet): nobody could receive it.
    virtual ShellResult<void> emit(const std::string& event, const nlohmann::json& payload) = 0;
    // Whether the page of the window listens to the event now: a page that can answer it.
    virtual bool page_listens(const std::string& label, const std::string& event) = 0;
    // Which page load the window shows now, and whether it is being loaded again after its web process died.
    virtual PageLoad page_load(const std::string& label) = 0;

    // The directory of the files shipped with the program, when it can be found.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace tolm::shell
