/*
 * Runs the desktop shell on GTK and WebKitGTK: windows that each hold a web view, menus, tray
 * icons, dialogs, and the message channel between the page and the backend. Calls from other
 * threads are posted to the main thread, which owns the widgets and windows_; the facts other
 * threads ask about are mirrored under mu_. A page's message enters at on_message, passes its
 * checks and goes either to run_plugin or to the invoke handler on a worker, and its answer comes
 * back through a PendingReply on the main thread. run() stores the context, and the first
 * activation builds the web context, then the windows, and then schedules the setup step.
 */
#include "platform/shell/gtk_shell.hpp"

// EGL's own types only: its X11 ones would bring Xlib's macros into this file.
#define EGL_NO_X11
#define MESA_EGL_NO_X11_HEADERS
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/guard.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/context_menu.hpp"
#include "platform/shell/ipc_script.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/page_call.hpp"
#include "platform/shell/page_notice.hpp"
#include "platform/shell/web_policy.hpp"

namespace tolm::shell {

namespace {

// Log target passed with every message logged here.
constexpr const char* kTarget = "tolm_shell";
// How long the setup step waits for the first window to be mapped before it runs anyway.
constexpr guint kSetupMapWaitMs = 3000;
// A page whose web process dies again this soon after the page was loaded anew is not loaded again by
// itself: the window shows a notice with a way to reload instead of going round a loop.
constexpr auto kDeathsTooClose = std::chrono::seconds(60);

using Task = std::function<void()>;

// One run per box: g_main_context_invoke_full calls its function again for as long as it returns
// TRUE, also when it runs it directly, so G_SOURCE_REMOVE is what ends it.
gboolean run_boxed_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib's destroy notification for the box. It frees the task after its run, and also when the
// source is destroyed without having run.
void delete_boxed_task(gpointer data) {
    delete static_cast<Task*>(data);
}

// Takes over the error: the text is copied out before g_error_free, and the caller must not use
// the pointer afterwards. A null error, or one without a message, gives "unknown error".
std::string gerror_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// The page's context menu without navigation: a reload or a step back would restart the application's page
// behind the user's back. Whatever else the menu offers stays (a text field's editing items among it).
void offer_desktop_context_menu(WebKitWebView* view) {
    // TRUE from a "context-menu" handler keeps WebKit from showing the menu, FALSE shows it as
    // strip_navigation left it.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return strip_navigation(menu) ? TRUE : FALSE; }),
                     nullptr);
}

// A reply the page waits for; answered and released on the main thread. Its message's place among those in
// flight goes with the answer.
struct PendingReply {
    // Both pointers hold a reference of their own from the constructor until release(), and are
    // null after that.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    IpcInFlight::Place place;

    // WebKit lends the reply for the length of its signal only, while the answer may come much
    // later from a worker. The reference keeps it usable, and the context is kept too because
    // answer() builds its string value in it.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // A copy would drop the same two references a second time, so the object is shared through a
    // shared_ptr instead.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Only the first answer counts: it releases the reply, and a later call finds a null pointer
    // and returns. A handler that answers and then throws therefore does not reply twice.
    void answer(bool ok, const nlohmann::json& value) {
        if (reply == nullptr)
            return;
        const std::string text = ipc_reply(ok, value);
        JSCValue* js = jsc_value_new_string(context, text.c_str());
        // The reply is given the value before our own reference to it is dropped, and the reply
        // itself is released last.
        webkit_script_message_reply_return_value(reply, js);
        g_object_unref(js);
        release();
    }
    // Drops each reference once and resets the pointers, so calling it again does nothing.
    void release() {
        if (reply != nullptr)
            webkit_script_message_reply_unref(reply);
        if (context != nullptr)
            g_object_unref(context);
        reply = nullptr;
        context = nullptr;
        // Assigning an empty place gives the held one back now, even while a Responder still
        // shares this object.
        place = {};
    }
};

// What the main thread knows about one window, stored in windows_ under its label from make_window
// until the widget's "destroy" signal. The widget pointers take no reference: GTK keeps the
// widgets alive, and forget_window drops the entry when the window goes.
struct WindowState {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Event names the page listens to, with the listeners' ids.
    std::map<std::string, std::set<std::int64_t>> listeners;
    // The page the window shows, loaded again when its web process dies.
    std::string url;
    // Holds the view and the notice shown in its place when the page cannot be loaded again by itself.
    GtkWidget* stack = nullptr;
    // Filled in by with_notice_place and given their words by show_page_notice each time the
    // notice appears.
    GtkWidget* notice_title = nullptr;
    GtkWidget* notice_text = nullptr;
    GtkWidget* notice_button = nullptr;
    // When the page was last loaded anew after its web process died (or from the notice).
    std::optional<std::chrono::steady_clock::time_point> reloaded_at;
};

class GtkShell;

// Signal data of one custom menu item. It is allocated when the item is made and deleted by the
// signal's destroy notification, so it lives as long as the connection. The id is what the menu
// handlers receive.
struct MenuAction {
    GtkShell* shell = nullptr;
    std::string id;
};

// The counterpart of MenuAction for built-in items, holding the kind of item instead of an id.
struct PredefinedAction {
    GtkShell* shell = nullptr;
    PredefinedItem item = PredefinedItem::CloseWindow;
};

// One menu-bar icon with its menu. dir is a temporary folder of its own for the icon's images, and
// is empty once that folder has been removed.
struct TrayState {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string dir;
};

// Main-thread work and calls from other threads meet in this class. Methods that only queue work
// report success before it is done, while those going through on_main_sync wait for the result.
// Members declared after mu_ may be touched from any thread with the lock held; windows_ and
// trays_ may not be touched off the main thread at all.
class GtkShell final : public Shell {
  public:
    // The constructing thread is remembered as the main thread, so the shell must be made on the
    // thread that will call run(). on_main_sync relies on this to decide whether it may wait.
    explicit GtkShell(GtkShellOptions options)
        : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}
    ~GtkShell() override = default;

    // ---- Shell

    ShellResult<InstanceRole> claim_single_instance() override {
        // Creates the application object that run() uses later; make_app does nothing on that
        // second call.
        if (auto made = make_app(); !made)
            return base::err(made.error());
        // The instance that holds the name may be one that has just ended (killed, say) and that the bus has
        // not seen go yet: asked for its actions, it leaves without an answer, and the name is free for the
        // next attempt (a few at most). Any other failure ends the claim at once.
        constexpr int kAttempts = 3;
        // With three attempts, a missing answer on the first and second is logged and tried again,
        // and on the third it is returned as the error.
        for (int attempt = 1;; ++attempt) {
            // Declared inside the loop because GLib expects a null error at the start of every
            // call.
            GError* error = nullptr;
            if (g_application_register(G_APPLICATION(app_), nullptr, &error))
                break;
            // Has to be asked before gerror_text, which frees the error.
            const bool left = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
            const std::string text = gerror_text(error);
            if (!left || attempt == kAttempts)
                return base::err("cannot register on the session bus: " + text);
            base::log::warn(
                kTarget, "the instance that held the name left without an answer ({}); trying again", text);
        }
        registered_ = true;
        // Not being remote means this process now owns the application id on the session bus.
        if (!g_application_get_is_remote(G_APPLICATION(app_)))
            return InstanceRole::Primary;
        // On a remote application this sends the activation to the process that owns the id, where
        // on_activate runs and, if that process is already active, calls its second-instance
        // handler.
        g_application_activate(G_APPLICATION(app_));
        // The message may still sit in the connection's output buffer, and a process that exits
        // right after HandedOver would take it along. The flush waits until it has been written.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return InstanceRole::HandedOver;
    }

    // The setup step and the three handlers after it are stored without the mutex and read on the
    // main thread, so set them before run(). on_activate looks for the setup step once; one set
    // after that is not run.
    void on_setup(std::function<void()> setup) override { setup_ = std::move(setup); }
    // The handler gets the window's label. True keeps the window open, false lets GTK destroy it.
    void on_close_requested(std::function<bool(const std::string&)> handler) override {
        close_handler_ = std::move(handler);
    }
    // The handler gets the exit code. True means the exit is not to happen now, and the loop goes
    // on.
    void on_exit_requested(std::function<bool(int)> handler) override { exit_handler_ = std::move(handler); }
    void on_second_instance(std::function<void()> handler) override { second_handler_ = std::move(handler); }
    // The handler sits behind a shared_ptr, so a command already on a worker keeps the one it
    // copied while a new one is put in its place.
    void set_invoke_handler(InvokeHandler handler) override {
        std::lock_guard lock(mu_);
        invoke_handler_ = std::make_shared<InvokeHandler>(std::move(handler));
    }
    // Handlers add up rather than replace each other: dispatch_menu gives every chosen id to each
    // of them, in the order they were added.
    void add_menu_handler(MenuHandler handler) override {
        std::lock_guard lock(mu_);
        menu_handlers_.push_back(std::make_shared<MenuHandler>(std::move(handler)));
    }

    // Blocks until the application quits. The result is 1 when the application cannot be made,
    // otherwise the code accepted by request_exit, and GLib's own status when there was none.
    // After exit(3), with no handler holding it back, it returns 3.
    int run(ShellContext context) override {
        // Must be in place before the loop starts, since the first activation reads the window
        // list, the assets and the icon from it.
        context_ = std::move(context);
        if (auto made = make_app(); !made) {
            base::log::error(kTarget, "shell: {}", made.error());
            return 1;
        }
        loop_running_ = true;
        const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        loop_running_ = false;
        // From here on post_to_main refuses tasks, because no loop is left to run them. Callers
        // learn this from its result instead of waiting for an answer that cannot come.
        stopped_ = true;
        remove_tray_folders();
        return exit_code_.has_value() ? *exit_code_ : status;
    }

    // May be called from any thread. The exit is a request: the exit handler can still turn it
    // down on the main thread.
    void exit(int code) override {
        post_to_main([this, code] { request_exit(code); });
    }

    // False means the loop has ended and the task was dropped. A caller that owns the main
    // context, as the main thread does while the loop runs, gets the task run inside this call;
    // from another thread it is queued for the running loop. Code on the main thread must
    // therefore expect the task's effects to be there when this returns.
    bool post_to_main(std::function<void()> task) override {
        if (stopped_)
            return false;
        // GLib owns the boxed task from here and frees it through delete_boxed_task.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed_task, new Task(std::move(task)),
                                   delete_boxed_task);
        return true;
    }

    // Asks the mirrored labels, not windows_, so it works from any thread.
    bool has_window(const std::string& label) override {
        std::lock_guard lock(mu_);
        return window_labels_.count(label) > 0;
    }

    ShellResult<void> show_window(const std::string& label) override {
        return window_op(label, [](WindowState& w) { gtk_widget_show(w.window); });
    }
    ShellResult<void> hide_window(const std::string& label) override {
        return window_op(label, [](WindowState& w) { gtk_widget_hide(w.window); });
    }
    ShellResult<void> unminimize_window(const std::string& label) override {
        return window_op(label, [](WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    ShellResult<void> focus_window(const std::string& label) override {
        return window_op(label, [](WindowState& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }

    // Works before the windows exist too: the stored policy is applied again by on_activate once
    // it has made them.
    ShellResult<void> set_activation_policy(ActivationPolicy policy) override {
        {
            std::lock_guard lock(mu_);
            policy_ = policy;
        }
        post_to_main([this] { apply_policy(); });
        return {};
    }

    // Waits for the main thread, so the result is that of the building itself and not merely of
    // the posting.
    ShellResult<void> set_app_menu(std::vector<Submenu> menu) override {
        return on_main_sync<ShellResult<void>>(
            [this, menu = std::move(menu)]() { return build_app_menu(menu); });
    }

    ShellResult<void> create_tray(TraySpec spec) override {
        return on_main_sync<ShellResult<void>>([this, spec = std::move(spec)]() { return build_tray(spec); });
    }

    bool has_tray(const std::string& id) override {
        std::lock_guard lock(mu_);
        return tray_ids_.count(id) > 0;
    }

    ShellResult<void> set_tray_image(const std::string& id, std::string png, bool template_image) override {
        (void)template_image;  // the menu bar tints template images on macOS; indicators show images as they
                               // are
        return on_main_sync<ShellResult<void>>(
            [this, id, png = std::move(png)]() { return replace_tray_image(id, png); });
    }

    // Returns without waiting for the user. The answer is shared because std::function needs a
    // copyable task, and because it is needed again below when the task could not be posted.
    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override {
        auto shared_answer = std::make_shared<DialogAnswer>(std::move(answer));
        const bool posted = post_to_main([this, dialog = std::move(dialog), shared_answer] {
            build_message_dialog(dialog, shared_answer);
        });
        // With the loop gone no dialog can appear. The caller still gets its answer, "no button",
        // and gets it on a worker as in the normal case.
        if (!posted)
            base::spawn_blocking([shared_answer] { (*shared_answer)(std::nullopt); });
    }

    // The main window alone decides whether this fails: it must exist and its page must not be
    // gone. After that the event is offered to every window that listens. Success means the event
    // was handed on, not that a page received it.
    ShellResult<void> emit(const std::string& event, const nlohmann::json& payload) override {
        if (!has_window(kMainWindow))
            return base::err(std::string("no window to send the event to"));
        {
            std::lock_guard lock(mu_);
            if (pages_gone_.count(kMainWindow) > 0)
                return base::err(std::string("the page of the window is gone: its web process ended"));
        }
        // The text is made on the caller's thread, which spares the main thread the work. Invalid
        // UTF-8 in the payload is replaced, where the default setting would throw.
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        post_to_main([this, event, text = std::move(text)] { deliver_event(event, text, std::nullopt); });
        return {};
    }

    // Answers from the copy that mirror_listeners keeps; an unknown window listens to nothing.
    bool page_listens(const std::string& label, const std::string& event) override {
        std::lock_guard lock(mu_);
        const auto it = listening_.find(label);
        return it != listening_.end() && it->second.count(event) > 0;
    }

    // Both values are read under one lock, as they are written, so the number and the "has a page"
    // flag belong to the same moment. An unknown label gives 0 and false.
    PageLoad page_load(const std::string& label) override {
        std::lock_guard lock(mu_);
        const auto it = page_loads_.find(label);
        return PageLoad{it == page_loads_.end() ? 0 : it->second, with_page_.count(label) > 0};
    }

    std::optional<std::filesystem::path> resource_dir() override { return options_.resource_dir; }

  private:
    // ---- Plumbing

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs fn on the main thread and waits for its result. T must be constructible from base::err,
    // which is what comes back when the shell has stopped.
    template <class T>
    T on_main_sync(std::function<T()> fn) {
        // The main thread calls fn directly: waiting on the future here would block the very loop
        // that has to fulfil it.
        if (on_main_thread())
            return fn();
        // A promise cannot be copied but a task has to be, hence the shared pointer.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        if (!post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); }))
            return base::err(std::string("the shell has stopped"));
        return future.get();
    }

    // Checks the label at once, to give the caller an error, and queues the operation. Success
    // does not mean that the operation has been carried out yet.
    ShellResult<void> window_op(const std::string& label, std::function<void(WindowState&)> op) {
        if (!has_window(label))
            return base::err("no window labelled " + label);
        post_to_main([this, label, op = std::move(op)] {
            // Looked up again on the main thread, because the window may have been destroyed
            // between the check and this task. The operation is then dropped silently.
            const auto it = windows_.find(label);
            if (it != windows_.end() && it->second.window != nullptr)
                op(it->second);
        });
        return {};
    }

    // Copies the names of the page's listeners for readers on other threads; a page that listens again after
    // its web process died is there again. The page's script listens to one event at a time, so a page that
    // listens to some events may still be on its way to the rest: that is no end of its load.
    void mirror_listeners(const std::string& label, const WindowState& w) {
        // Only events with at least one listener id count: {"a": {1, 2}, "b": {}} is mirrored as
        // {"a"}. The set is built before the lock is taken, which keeps the locked part short.
        std::set<std::string> names;
        for (const auto& [event, ids] : w.listeners)
            if (!ids.empty())
                names.insert(event);
        std::lock_guard lock(mu_);
        // An empty set must not clear the mark. web_process_died and a newly committed document
        // both mirror an empty set, and neither of them shows that the page listens again.
        if (!names.empty())
            pages_gone_.erase(label);
        listening_[label] = std::move(names);
    }

    // A new document in the window: a new page load, with a page.
    void count_new_document(const std::string& label) {
        // Called when WebKit commits a load, the point where the new document replaces the old
        // one. Number and flag change under one lock for page_load.
        std::lock_guard lock(mu_);
        ++page_loads_[label];
        with_page_.insert(label);
    }

    // The page of the window is no longer the one shown so far: its web process died (or the notice loads it
    // again), and it is being loaded again, or the window shows its notice instead.
    void next_page_load(const std::string& label, bool reloading) {
        // The number goes up at the death as well as at the commit of the page loaded next. A
        // first load, one death and its reload give 1, 2 and 3, so compare the number for change
        // and do not read it as a count of documents.
        std::lock_guard lock(mu_);
        ++page_loads_[label];
        if (reloading)
            with_page_.insert(label);
        else
            with_page_.erase(label);
    }

    // Does its work once: claim_single_instance and run both call it, and whichever comes second
    // finds the application there. A failure leaves app_ null, so a later call tries again.
    ShellResult<void> make_app() {
        if (app_ != nullptr)
            return {};
        // Unlike gtk_init, which ends the process without a display, this reports the failure and
        // lets it be returned as an error.
        if (!gtk_init_check(nullptr, nullptr))
            return base::err(std::string("cannot open the display"));
        app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        if (app_ == nullptr)
            return base::err("invalid application id " + options_.app_id);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->on_activate();
                         }),
                         this);
        g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->request_exit(0);
                         }),
                         this);
        // Reached as "app.quit". It takes the same way out as exit(0), so the exit handler is
        // asked here too.
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             static_cast<GtkShell*>(self)->request_exit(0);
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
        // The action map holds its own reference by now.
        g_object_unref(quit);
        return {};
    }

    // The single way out of the loop, on the main thread. The handler is asked first and may keep
    // the application running; otherwise the code is stored before the quit, since run() reads it
    // as soon as the loop returns.
    void request_exit(int code) {
        if (exit_handler_ && exit_handler_(code))
            return;
        exit_code_ = code;
        if (app_ != nullptr)
            g_application_quit(G_APPLICATION(app_));
    }

    // The first activation builds everything. Each later one, such as that sent by a second
    // process from claim_single_instance, only calls the second-instance handler.
    void on_activate() {
        if (activated_) {
            if (second_handler_)
                second_handler_();
            return;
        }
        activated_ = true;
        // The windows stay while hidden; the hold keeps the application when none is left at all.
        g_application_hold(G_APPLICATION(app_));
        // Comes before the windows, because each view is constructed with this context.
        make_web_context();
        for (const auto& config : context_.config.windows)
            make_window(config);
        // Comes after the windows, because it changes those that exist.
        apply_policy();
        // The setup step waits for the first window to reach the screen: its menus, repairs and background
        // starts would otherwise hold the map request in the main thread's output queue. With no window to
        // show, or a display that never reports the map, it runs after a short wait instead.
        if (setup_) {
            // Only visible windows are watched: a hidden one sends no map event, so waiting for it
            // would just use up the timeout.
            bool waits_for_map = false;
            for (auto& [label, w] : windows_) {
                if (!gtk_widget_get_visible(w.window))
                    continue;
                // The handler stays connected and fires again whenever the window is mapped anew;
                // setup_done_ turns those later calls into nothing. FALSE lets the event go on to
                // GTK's own handling.
                g_signal_connect(w.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                                     static_cast<GtkShell*>(self)->schedule_setup(0);
                                     return FALSE;
                                 }),
                                 this);
                waits_for_map = true;
            }
            // With a visible window this is the fallback after 3000 ms; with none the delay is 0
            // and the step runs from the next idle turn.
            schedule_setup(waits_for_map ? kSetupMapWaitMs : 0);
        }
    }

    // Runs the setup step once, on the main loop, after `delay_ms`; the first call that fires wins.
    void schedule_setup(guint delay_ms) {
        // The unary plus turns the lambda into the plain function pointer GLib wants, so it
        // captures nothing and gets the shell as its argument.
        auto run_setup = +[](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            // The timeout and one or more map events may all fire. The flag is set before the step
            // is called, so even a step that runs the main loop itself cannot start a second one.
            if (!shell->setup_done_) {
                shell->setup_done_ = true;
                shell->setup_();
            }
            return G_SOURCE_REMOVE;
        };
        // Idle priority lies below that of GTK's drawing, so a window just mapped can paint before
        // the step takes the thread.
        if (delay_ms == 0)
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_setup, this, nullptr);
        else
            g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run_setup, this, nullptr);
    }

    // Accessory keeps each window out of the taskbar, the other policy clears that hint again. The
    // policy is copied out first, so no GTK call is made with the mutex held.
    void apply_policy() {
        ActivationPolicy policy;
        {
            std::lock_guard lock(mu_);
            policy = policy_;
        }
        for (auto& [label, w] : windows_)
            if (w.window != nullptr)
                gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), policy == ActivationPolicy::Accessory);
    }

    // Empty outside development mode even if the configuration names an address, so is_own_page
    // then accepts no development server as the application's page.
    std::optional<std::string> dev_url() const {
        if (!context_.dev)
            return std::nullopt;
        return context_.config.dev_url;
    }

    // ---- Web view

    void make_web_context() {
        // With a data folder the site data lasts between runs and the cache goes into its "cache"
        // subfolder. Without one the ephemeral manager keeps the data in memory and it ends with
        // the process.
        WebKitWebsiteDataManager* data = nullptr;
        if (options_.web_data_dir) {
            const std::string base = options_.web_data_dir->string();
            const std::string cache = (*options_.web_data_dir / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // Registered before any view exists, so the first page can already be loaded through
        // serve(). The std::string copies supply the terminating zero and live until the call
        // returns.
        webkit_web_context_register_uri_scheme(
            web_context_, std::string(kAppScheme).c_str(),
            +[](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<GtkShell*>(self)->serve(request);
            },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        // Secure puts the scheme on a level with https, so its pages count as secure contexts and
        // are not treated as mixed content. CORS-enabled lets cross-origin requests to it be made
        // at all.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                    std::string(kAppScheme).c_str());
        if (options_.allow_automation) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            // The session handler is connected only when a session starts, because the session
            // object does not exist before. It then answers every request for a view with
            // automation_view.
            g_signal_connect(
                web_context_, "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                    g_signal_connect(session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) {
                                         return static_cast<GtkShell*>(s)->automation_view();
                                     }),
                                     self);
                }),
                this);
        }
    }

    // An automation session drives the main window's real view instead of getting a new one. Null
    // when that window does not exist.
    WebKitWebView* automation_view() {
        const auto it = windows_.find(kMainWindow);
        return it == windows_.end() ? nullptr : it->second.view;
    }

    // Answers a request under the application's scheme from the bundled assets, on the main
    // thread. Another origin, a missing bundle or an unknown asset ends in a "not found" error;
    // every other request gets status 200 with its type and headers.
    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The scheme alone is not enough: an address with the same scheme and a different host is
        // refused as well.
        const auto origin = url_origin(uri != nullptr ? uri : "");
        if (!origin || *origin != kAppOrigin || !context_.assets) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // A null path is served like "/". The key that comes out also chooses the content type and
        // the script digests below.
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string key =
            served_key(*context_.assets, asset_key_for_path(path != nullptr ? path : "/"));
        auto body = context_.assets->get(key);
        if (!body) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", key.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Taken before the text is moved out of body on the next line.
        const std::size_t size = body->size();
        auto* owned = new std::string(std::move(*body));
        // The stream reads straight from the string's buffer and makes no copy, so the string has
        // to outlive it.
        GInputStream* stream =
            g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()), nullptr);
        // Ties the string to the stream: it is deleted when the last reference to the stream goes,
        // which may be well after this function has returned.
        g_object_set_data_full(
            G_OBJECT(stream), "tolm-body", owned, +[](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        const std::string_view mime = mime_type_for(key);
        webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Only HTML documents carry the policy, and only if one is configured. It is extended by
        // the digests of the scripts known for this very document, so it is built per asset.
        if (mime == "text/html" && !context_.config.csp.empty()) {
            const std::string policy =
                policy_with_digests(context_.config.csp, context_.assets->script_digests(key));
            soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        }
        // WebKit may keep a copy but must ask again before using it, so a cache left in the data
        // folder does not hide changed assets.
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        // The response takes over the headers, which is why they are not released below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Builds one window with its view, connects its signals and starts the load. The order matters
    // in places: the view needs its content manager at construction, and the label is published
    // only once the widgets are in the state entry.
    void make_window(const WindowConfig& config) {
        // Creates the entry. References into a std::map stay valid while other windows are added,
        // so state can be used to the end.
        WindowState& state = windows_[config.label];
        state.config = config;
        GtkWidget* window = gtk_application_window_new(app_);
        state.window = window;
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
        // A side without a minimum gets 0: a minimum width of 800 alone gives 800 by 0, which asks
        // for nothing in height.
        if (config.min_width || config.min_height) {
            GdkGeometry hints{};
            hints.min_width = config.min_width.value_or(0);
            hints.min_height = config.min_height.value_or(0);
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        set_icon(window);
        // The C callbacks get only the widget and one pointer, so the label travels on the widget
        // itself. This copy is freed together with it.
        g_object_set_data_full(G_OBJECT(window), "tolm-label", g_strdup(config.label.c_str()), g_free);
        // TRUE stops GTK from destroying the window. Without a handler the window closes as usual.
        g_signal_connect(
            window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "tolm-label"));
                auto* shell = static_cast<GtkShell*>(self);
                return shell->close_handler_ && shell->close_handler_(label != nullptr ? label : "") ? TRUE
                                                                                                     : FALSE;
            }),
            this);
        // Runs for every end of the window, whether closed by the user or destroyed by the
        // program, so this is where its entry and mirrors are dropped.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                             const char* label =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), "tolm-label"));
                             static_cast<GtkShell*>(self)->forget_window(label != nullptr ? label : "");
                         }),
                         this);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Injected before any script of the page runs, so the page finds the message function
        // ready. Only the top frame gets it; embedded frames do not.
        WebKitUserScript* script =
            webkit_user_script_new(std::string(ipc_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
        // This handler needs both the shell and the label, so its data is the window, which
        // carries the two. TRUE tells WebKit that the reply is dealt with here, possibly later.
        g_signal_connect(content, signal.c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer window) -> gboolean {
                             auto* shell =
                                 static_cast<GtkShell*>(g_object_get_data(G_OBJECT(window), "tolm-shell"));
                             const char* label =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(window), "tolm-label"));
                             shell->on_message(label != nullptr ? label : "", message, reply);
                             return TRUE;
                         }),
                         window);
        g_object_set_data(G_OBJECT(window), "tolm-shell", this);
        // Registered after the signal is connected, so no message can arrive without a receiver.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                               nullptr);

        // These properties can be set only while the view is constructed, hence g_object_new in
        // place of setters. Controlled-by-automation has to be set for a view that an automation
        // session is to drive.
        GtkWidget* view = GTK_WIDGET(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                         "is-controlled-by-automation", options_.automation_session ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        state.view = WEBKIT_WEB_VIEW(view);
        g_object_set_data_full(G_OBJECT(view), "tolm-label", g_strdup(config.label.c_str()), g_free);
        WebKitSettings* settings = webkit_web_view_get_settings(state.view);
        apply_drawing(settings);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        offer_desktop_context_menu(state.view);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        // No view is handed back, so a page cannot open a second window. Links that ask for one
        // are dealt with earlier, in on_decide_policy.
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;
                         }),
                         nullptr);
        g_signal_connect(
            view, "script-dialog",
            G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                // The page's alert, confirm and prompt boxes show nothing and answer "no".
                if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
                    webkit_script_dialog_get_dialog_type(dialog) ==
                        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                return TRUE;
            }),
            nullptr);
        g_signal_connect(
            view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                // Only the commit matters: until then the old document is still there with its
                // listeners, afterwards it is gone.
                if (event != WEBKIT_LOAD_COMMITTED)
                    return;
                const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "tolm-label"));
                auto* shell = static_cast<GtkShell*>(self);
                const auto it = shell->windows_.find(label != nullptr ? label : "");
                if (it != shell->windows_.end()) {
                    it->second.listeners.clear();  // a new document listens afresh
                    // The set is empty at this point, so a window marked in pages_gone_ stays
                    // marked until the new document listens to something.
                    shell->mirror_listeners(it->first, it->second);
                    shell->count_new_document(it->first);
                }
            }),
            this);
        gtk_container_add(GTK_CONTAINER(window), with_notice_place(state, view));
        {
            // From here other threads can find the window and post operations to it.
            std::lock_guard lock(mu_);
            window_labels_.insert(config.label);
        }
        // In development the configured server is used if there is one. Otherwise "index.html"
        // becomes the bare page address, and any other name, say "about.html", is appended to it.
        const std::string url =
            context_.dev && !context_.config.dev_url.empty()
                ? context_.config.dev_url
                : std::string(kAppPageUrl) + (config.content == "index.html" ? "" : config.content);
        state.url = url;
        webkit_web_view_load_uri(state.view, url.c_str());
        if (config.visible)
            gtk_widget_show_all(window);
        else
            gtk_widget_show(view);
    }

    // Runs as the widget is destroyed, so only our own records are left to drop. The mirrors go
    // first and together: from then on other threads are told there is no such window, with page
    // load 0 and no page.
    void forget_window(const std::string& label) {
        {
            std::lock_guard lock(mu_);
            window_labels_.erase(label);
            listening_.erase(label);
            pages_gone_.erase(label);
            page_loads_.erase(label);
            with_page_.erase(label);
        }
        windows_.erase(label);
    }

    void set_icon(GtkWidget* window) {
        // The pixels must be exactly width x height x 4 bytes, 4096 for a 32 x 32 icon. A missing
        // icon or one of another size is skipped and the window keeps the default one.
        const RgbaIcon& icon = context_.default_icon;
        if (icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() !=
                static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
            return;
        // The pixbuf points into context_.default_icon and copies nothing, hence no function to
        // free the pixels. That icon must stay unchanged for as long as a window uses it.
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB,
                                     TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }

    // TRUE means the decision was made here, FALSE leaves it to WebKit, which lets the load go on.
    // Navigation inside the application's page is left alone, links for a new window go to the
    // system's browser, and everything else is blocked and logged.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Has to come before the cast below: a response decision is a different class and carries
        // no navigation action.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Links that would open a new window go to the opener, under its scope.
            webkit_policy_decision_ignore(decision);
            const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tolm-label"));
            shell->open_in_browser(label != nullptr ? label : "", target);
            return TRUE;
        }
        if (is_own_page(target, shell->dev_url()))
            return FALSE;
        base::log::warn(kTarget, "blocked a navigation away from the application's page: {}", target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Asks for the same permission as the page's own open_url command, so a clicked link can open
    // nothing that the command could not. Refusals are only logged, since a link has nobody
    // waiting for an answer.
    void open_in_browser(const std::string& label, const std::string& url) {
        auto scope = context_.authority.check("plugin:opener|open_url", label, true);
        if (!scope || !url_in_scope(url, *scope)) {
            base::log::warn(kTarget, "{}", not_allowed_to_open_text(url));
            return;
        }
        // Starting the system's opener may block, so it runs on a worker with its own copy of the
        // address.
        base::spawn_blocking([url] {
            if (auto opened = open_url_with_system(url); !opened)
                base::log::warn(kTarget, "opening {} failed: {}", url, opened.error());
        });
    }

    // ---- The page's web process

    // Decided once, before the first view: every view of the process draws the same way.
    void choose_drawing_once() {
        // The choice is kept in drawing_, so the environment and the EGL devices are looked at for
        // the first window and not again.
        if (drawing_)
            return;
        const char* setting = std::getenv("TOLM_HARDWARE_ACCELERATION");
        drawing_ =
            choose_drawing(setting != nullptr ? std::optional<std::string_view>(setting) : std::nullopt,
                           gl_device_extensions());
        base::log::info(kTarget, "the window draws {} ({})",
                        drawing_->accelerated ? "with GPU acceleration" : "without GPU acceleration",
                        drawing_->why);
    }

    // The extension list of each EGL device, none when the devices cannot be listed. Listing them loads no
    // driver.
    static std::optional<std::vector<std::string>> gl_device_extensions() {
        // Without a display this asks for the client's extensions. It gives null where EGL cannot
        // answer that, which counts as "cannot be listed".
        const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (client == nullptr || std::strstr(client, "EGL_EXT_device_enumeration") == nullptr)
            return std::nullopt;
        // Extension functions are looked up at run time, since the EGL library need not export
        // them by name.
        auto query_devices =
            reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        auto device_string =
            reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
        if (query_devices == nullptr || device_string == nullptr)
            return std::nullopt;
        // The first call only asks how many devices there are, the second fills the array and sets
        // count to the number really written. The loop below therefore goes by count and not by
        // the size of the array.
        EGLint count = 0;
        if (!query_devices(0, nullptr, &count) || count <= 0)
            return std::nullopt;
        std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
        if (!query_devices(count, devices.data(), &count))
            return std::nullopt;
        std::vector<std::string> out;
        for (EGLint i = 0; i < count; ++i) {
            const char* extensions = device_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
            // A device without a list still gets an empty entry, so the result has one entry per
            // device.
            out.emplace_back(extensions != nullptr ? extensions : "");
        }
        return out;
    }

    void apply_drawing(WebKitSettings* settings) {
        choose_drawing_once();
        // Forced on, or off: otherwise WebKit's own default stands.
        const char* setting = std::getenv("TOLM_HARDWARE_ACCELERATION");
        // Three outcomes: no acceleration sets NEVER, acceleration with the variable set to
        // "always" in any case of letters sets ALWAYS, and acceleration with any other value or
        // none leaves the setting untouched.
        if (!drawing_->accelerated)
            webkit_settings_set_hardware_acceleration_policy(settings,
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        else if (setting != nullptr && g_ascii_strcasecmp(setting, "always") == 0)
            webkit_settings_set_hardware_acceleration_policy(settings,
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }

    // Worded to follow "the web process of window main" in the log. The line after the switch
    // catches a value that is none of the three.
    static const char* termination_reason(WebKitWebProcessTerminationReason reason) {
        switch (reason) {
            case WEBKIT_WEB_PROCESS_CRASHED:
                return "crashed";
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
                return "exceeded the memory limit";
            case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
                return "terminated by the API";
        }
        return "ended for an unknown reason";
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tolm-label"));
        static_cast<GtkShell*>(self)->web_process_died(label != nullptr ? label : "", reason);
    }

    // The page is loaded again, so that it draws and catches up with the backend; a second death soon
    // after shows the notice instead. The backend, the connection and the menu-bar icon go on either way.
    void web_process_died(const std::string& label, WebKitWebProcessTerminationReason reason) {
        // The window may be gone already, and then there is nothing to load again.
        const auto it = windows_.find(label);
        if (it == windows_.end() || it->second.view == nullptr)
            return;
        WindowState& w = it->second;
        // Nothing the dead document listened to can be delivered, and no page answers until a new one
        // listens.
        w.listeners.clear();
        // Goes before the mark is set below. With no listeners left it does not touch pages_gone_,
        // and the mark then makes emit() fail until the new page listens.
        mirror_listeners(label, w);
        {
            std::lock_guard lock(mu_);
            pages_gone_.insert(label);
        }
        const auto now = std::chrono::steady_clock::now();
        // The first death has no earlier reload and always loads again. After a reload, a death 59
        // s later shows the notice, while one 60 s later loads the page again, because the
        // comparison is strict.
        const bool too_close = w.reloaded_at && now - *w.reloaded_at < kDeathsTooClose;
        // With the notice shown the window counts as having no page, which page_load reports to
        // other threads.
        next_page_load(label, !too_close);
        if (too_close) {
            base::log::warn(kTarget,
                            "the web process of window {} {} again within {} s; the window shows a notice "
                            "instead of loading the page again",
                            label, termination_reason(reason),
                            std::chrono::duration_cast<std::chrono::seconds>(kDeathsTooClose).count());
            show_page_notice(w);
            return;
        }
        base::log::warn(kTarget, "the web process of window {} {}; loading the page again", label,
                        termination_reason(reason));
        w.reloaded_at = now;
        // Not inside WebKit's signal: the view finishes its own clean-up first.
        post_to_main([this, label] { load_page_again(label); });
    }

    // Loads the address the window was opened with, not the one the view showed last. Bringing the
    // "page" child to the front replaces the notice if it is showing and changes nothing
    // otherwise.
    void load_page_again(const std::string& label) {
        const auto it = windows_.find(label);
        if (it == windows_.end() || it->second.view == nullptr)
            return;
        WindowState& w = it->second;
        gtk_stack_set_visible_child_name(GTK_STACK(w.stack), "page");
        webkit_web_view_load_uri(w.view, w.url.c_str());
    }

    // In the language the window speaks now: the user may have changed it since the window opened.
    void show_page_notice(WindowState& w) {
        // Without a language callback the notice text is asked for with an empty language.
        const std::string language = options_.language ? options_.language() : std::string();
        const PageNoticeText words = page_notice_text(language);
        const std::string title(words.title);
        // The title is escaped as it goes into the markup, so a character such as & in a
        // translation cannot break it. The result is ours to free.
        char* markup = g_markup_printf_escaped("<big><b>%s</b></big>", title.c_str());
        gtk_label_set_markup(GTK_LABEL(w.notice_title), markup);
        g_free(markup);
        gtk_label_set_text(GTK_LABEL(w.notice_text), std::string(words.message).c_str());
        gtk_button_set_label(GTK_BUTTON(w.notice_button), std::string(words.reload).c_str());
        gtk_stack_set_visible_child_name(GTK_STACK(w.stack), "notice");
        // Possible only because with_notice_place allowed the button to be a default widget;
        // default and focus together let the keyboard press it.
        gtk_widget_grab_default(w.notice_button);
        gtk_widget_grab_focus(w.notice_button);
    }

    // The view in a stack with the notice beside it: drawn by GTK, since no page can be drawn while the web
    // process is gone. Its button loads the page again; Return presses it.
    GtkWidget* with_notice_place(WindowState& state, GtkWidget* view) {
        // Returns the stack for make_window to put into the window, and records the stack, the
        // labels and the button in state for later.
        GtkWidget* stack = gtk_stack_new();
        // The stack takes its size from the child on show, so the notice puts no lower bound on
        // the size of the page.
        gtk_stack_set_homogeneous(GTK_STACK(stack), FALSE);
        gtk_stack_add_named(GTK_STACK(stack), view, "page");
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        // The words are set when the notice is shown.
        GtkWidget* title = gtk_label_new(nullptr);
        GtkWidget* text = gtk_label_new(nullptr);
        gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
        GtkWidget* button = gtk_button_new_with_label("");
        gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
        gtk_widget_set_can_default(button, TRUE);
        // The button carries its own copy of the label, since the callback gets only the button
        // and the shell.
        g_object_set_data_full(G_OBJECT(button), "tolm-label", g_strdup(state.config.label.c_str()), g_free);
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             const char* label =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(b), "tolm-label"));
                             static_cast<GtkShell*>(self)->reload_from_notice(label != nullptr ? label : "");
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
        gtk_stack_add_named(GTK_STACK(stack), box, "notice");
        // Shown now, so that showing the window later (which does not show its children) finds them shown.
        gtk_widget_show_all(stack);
        // A stack only switches to a child that is itself shown, so this comes after
        // gtk_widget_show_all.
        gtk_stack_set_visible_child_name(GTK_STACK(stack), "page");
        state.stack = stack;
        state.notice_title = title;
        state.notice_text = text;
        state.notice_button = button;
        return stack;
    }

    // The user's reload counts like one after a death: should the page die again at once, the notice comes
    // back rather than a loop.
    void reload_from_notice(const std::string& label) {
        // Nothing happens if the window has gone since the notice was shown.
        const auto it = windows_.find(label);
        if (it == windows_.end() || it->second.view == nullptr)
            return;
        base::log::info(kTarget, "window {}: the page is loaded again from the notice", label);
        it->second.reloaded_at = std::chrono::steady_clock::now();
        // Puts the window back among those with a page, which the death had taken it out of.
        next_page_load(label, true);
        load_page_again(label);
    }

    // ---- Commands and events

    // The length of the page's message in UTF-16 code units (what its script sees), read without copying
    // the text.
    static base::Result<std::size_t, std::string> page_message_units(JSCValue* message) {
        // Values of other types are refused here, so everything after this deals with a string.
        if (!jsc_value_is_string(message))
            return base::err(std::string("invalid IPC message: not a text"));
        // A one-line function evaluated in the page's own context reads the length, and the string
        // is passed by reference. An emoji outside the basic plane counts as 2, as it does in
        // JavaScript.
        JSCValue* length_of =
            jsc_context_evaluate(jsc_value_get_context(message), "(function (s) { return s.length; })", -1);
        JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, message, G_TYPE_NONE);
        // -1 stands for "no number came back" and is turned into the error below.
        const double units =
            length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
        g_clear_object(&length);
        g_clear_object(&length_of);
        // Written as a negation so that NaN, for which every comparison is false, is refused too.
        if (!(units >= 0))
            return base::err(std::string("invalid IPC message: not a text"));
        // The cap keeps the conversion from double within the range of size_t.
        return static_cast<std::size_t>(std::min(units, 1e15));
    }

    // The page's message of `units` code units, copied out of its value and parsed only once its length is
    // known to be within bounds: a text of 64 MiB read whole held the window's thread for over a minute and
    // took gigabytes. What a large one took is given back to the system once it is read.
    static base::Result<IpcMessage, std::string> read_page_message(JSCValue* message, std::size_t units) {
        // The text is allocated for us and freed right after parsing, before anything else is done
        // with the message.
        char* raw = jsc_value_to_string(message);
        auto parsed = parse_ipc_message(raw != nullptr ? raw : "");
        g_free(raw);
        // 1 << 20 is 1,048,576 code units. Trimming walks the whole heap, so a message of a few
        // hundred units skips it and one of two million pays for it.
        constexpr std::size_t kLargeUnits = 1 << 20;
        if (units >= kLargeUnits)
            malloc_trim(0);
        return parsed;
    }

    // Takes a message through its checks, cheapest first: the page's address, the length, the
    // place among those in flight, and only then the copy and the parsing. Each refusal answers
    // the page, so no call is left waiting.
    void on_message(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        // The address is asked of the view for every message, because what counts is the page
        // shown now and not the one first loaded.
        const auto it = windows_.find(label);
        const char* uri = it != windows_.end() && it->second.view != nullptr
                              ? webkit_web_view_get_uri(it->second.view)
                              : nullptr;
        if (uri == nullptr || !is_own_page(uri, dev_url())) {
            base::log::warn(kTarget, "refused a command from a page that is not the application's: {}",
                            uri != nullptr ? uri : "(none)");
            pending->answer(false, "commands are only taken from the application's own page");
            return;
        }
        // Judged as it arrives, by its length alone: one too long, or one more than the page may have
        // waiting for answers, costs the window's thread no copy.
        auto units = page_message_units(message);
        if (!units) {
            pending->answer(false, units.error());
            return;
        }
        if (auto refusal = ipc_message_refusal(*units)) {
            pending->answer(false, *refusal);
            return;
        }
        auto place = in_flight_.take(*units);
        if (!place) {
            pending->answer(false, place.error());
            return;
        }
        // From here the place belongs to the reply and is given back with whichever answer comes
        // first, that of a failed parse included.
        pending->place = std::move(*place);
        auto parsed = read_page_message(message, *units);
        if (!parsed) {
            pending->answer(false, parsed.error());
            return;
        }
        // The responder may be used on any thread, but the reply and its script context are only
        // touched on the main one, so the answer is posted. The value sits behind a shared
        // pointer, which makes copying the task cheap.
        Responder responder(parsed->cmd, [this, pending](bool ok, nlohmann::json value) {
            auto shared = std::make_shared<nlohmann::json>(std::move(value));
            if (!post_to_main([pending, ok, shared] { pending->answer(ok, *shared); }))
                base::log::debug(kTarget, "a command answered after the shell stopped");
        });
        // Empties parsed->cmd and parsed->args, so the responder above had to be built first.
        Invocation invocation{std::move(parsed->cmd), std::move(parsed->args), std::move(responder)};
        // A test for the prefix. Built-in commands run right here on the main thread, which their
        // work on windows_ and the dialogs needs; all the others go to a worker.
        if (invocation.command.rfind("plugin:", 0) == 0) {
            run_plugin(label, std::move(invocation));
            return;
        }
        // Copied under the lock and called without it, so a long command blocks nobody and may
        // itself call methods that lock mu_.
        std::shared_ptr<InvokeHandler> handler;
        {
            std::lock_guard lock(mu_);
            handler = invoke_handler_;
        }
        base::spawn([handler, invocation = std::move(invocation)]() mutable {
            // Both are copied because the invocation is moved into the handler, while its name and
            // responder are still needed afterwards.
            const std::string command = invocation.command;
            const Responder responder = invocation.responder;
            try {
                // A handler that is not set and one that returns false both mean that the command
                // is unknown.
                if (!handler || !*handler || !(*handler)(std::move(invocation)))
                    responder.reject(command_not_found_text(command));
            } catch (const std::exception& e) {
                // An exception ends in an answer to the page, which would otherwise wait for good,
                // and does not leave the worker's task.
                base::log::error(kTarget, "panic: command {}: {}", command, e.what());
                responder.reject(std::string("command failed: ") + e.what());
            }
        });
    }

    // Carries out one built-in command on the main thread. The permission is checked before the
    // command's name is even compared, so an unknown command without permission gets the
    // permission error.
    void run_plugin(const std::string& label, Invocation invocation) {
        const std::string& key = invocation.command;
        auto scope = context_.authority.check(key, label, true);
        if (!scope) {
            invocation.responder.reject(scope.error());
            return;
        }
        const nlohmann::json& args = invocation.args;
        // These references point into the invocation, which ends with this call. Work that goes on
        // later, on a worker or in a dialog, has to take copies.
        const Responder& responder = invocation.responder;
        if (key == "plugin:app|version") {
            responder.resolve(context_.config.version);
        } else if (key == "plugin:event|listen") {
            // The page picks the id and gets it back as the answer. {"event": "sync/done",
            // "handler": 7} adds 7 under "sync/done" and answers 7, the number "unlisten" later
            // expects as eventId.
            const auto event = args.find("event");
            const auto handler = args.find("handler");
            if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>()) ||
                handler == args.end() || !handler->is_number_integer()) {
                responder.reject(std::string("invalid event listener"));
                return;
            }
            // The entry exists: on_message found the window and its view before it came here, so
            // [] adds nothing to windows_.
            windows_[label].listeners[event->get<std::string>()].insert(handler->get<std::int64_t>());
            mirror_listeners(label, windows_[label]);
            responder.resolve(*handler);
        } else if (key == "plugin:event|unlisten") {
            const auto event = args.find("event");
            const auto id = args.find("eventId");
            // Arguments of the wrong form, or an id not on the list, change nothing and are still
            // answered with success, so ending a listener twice does no harm.
            if (event != args.end() && event->is_string() && id != args.end() && id->is_number_integer()) {
                auto& listeners = windows_[label].listeners;
                if (const auto it = listeners.find(event->get<std::string>()); it != listeners.end()) {
                    it->second.erase(id->get<std::int64_t>());
                    // An event without ids loses its entry, which keeps the map down to events
                    // somebody listens to.
                    if (it->second.empty())
                        listeners.erase(it);
                }
                mirror_listeners(label, windows_[label]);
            }
            responder.resolve(nullptr);
        } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
            const auto event = args.find("event");
            if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>())) {
                responder.reject(std::string("invalid event name"));
                return;
            }
            std::optional<std::string> target;
            // Only emit_to looks at the target, given either as the label itself or as an object
            // with a "label" text.
            if (const auto t = args.find("target"); key == "plugin:event|emit_to" && t != args.end()) {
                if (t->is_string())
                    target = t->get<std::string>();
                else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
                    target = (*t)["label"].get<std::string>();
            }
            const auto payload = args.find("payload");
            // A missing payload is delivered as JSON null.
            deliver_event(event->get<std::string>(),
                          (payload == args.end() ? nlohmann::json() : *payload)
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                          target);
            responder.resolve(nullptr);
        } else if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
            // The dialog gets the responder and answers when the user closes it, long after this
            // call has returned.
            file_dialog(label, key == "plugin:dialog|save", args.value("options", nlohmann::json::object()),
                        responder);
        } else if (key == "plugin:opener|open_url") {
            const auto url = args.find("url");
            if (url == args.end() || !url->is_string()) {
                responder.reject(std::string("invalid args `url` for command `open_url`"));
                return;
            }
            const std::string text = url->get<std::string>();
            // Holding the permission is not enough: its scope also has to cover this very address.
            if (!url_in_scope(text, *scope)) {
                responder.reject(not_allowed_to_open_text(text));
                return;
            }
            base::spawn_blocking([text, responder] {
                if (auto opened = open_url_with_system(text); !opened)
                    responder.reject(opened.error());
                else
                    responder.resolve(nullptr);
            });
        } else {
            // The error is an object rather than a text, so the page can read the reason and the
            // command from its fields.
            responder.reject(nlohmann::json{{"code", "UNSUPPORTED"},
                                            {"message", ""},
                                            {"retryable", false},
                                            {"details", {{"reason", "unsupported"}, {"command", key}}}});
        }
    }

    // Accepts letters, digits and - / : _ in names of at least one character: "job:done" passes,
    // "job done" and the empty name do not. The cast is needed because std::isalnum is undefined
    // for negative values of char.
    static bool valid_event_name(const std::string& name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
                   c == '_';
        });
    }

    // Main thread only. Windows without a listener for the event are passed over, so their pages
    // are not called at all. No target means every window, and a target names one label.
    void deliver_event(const std::string& event, const std::string& payload_text,
                       const std::optional<std::string>& target) {
        for (auto& [label, w] : windows_) {
            if (w.view == nullptr || (target && *target != label))
                continue;
            const auto listening = w.listeners.find(event);
            if (listening == w.listeners.end() || listening->second.empty())
                continue;
            // g_variant_new_string needs valid UTF-8 without a zero byte inside. Both callers make
            // the text with dump(), which replaces invalid sequences and escapes control
            // characters.
            call_page_function(w.view, event_delivery_body(),
                               event_arguments(event, g_variant_new_string(payload_text.c_str())));
        }
    }

    void file_dialog(const std::string& label, bool save, const nlohmann::json& options,
                     Responder responder) {
        const auto it = windows_.find(label);
        GtkWindow* parent =
            it != windows_.end() && it->second.window != nullptr ? GTK_WINDOW(it->second.window) : nullptr;
        const bool directory = options.value("directory", false);
        // Saving has a single target, so the option is ignored there.
        const bool multiple = !save && options.value("multiple", false);
        const std::string title = options.value("title", std::string());
        // Null for the title and the two button texts leaves GTK its own wording.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), parent,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
            nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, multiple ? TRUE : FALSE);
        if (save)
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (const auto d = options.find("defaultPath"); d != options.end() && d->is_string()) {
            // When saving, "/srv/out/report.pdf" opens /srv/out with report.pdf filled in. For
            // opening, only the folder is used, and a relative "report.pdf" gives just the name,
            // and that only when saving.
            const std::filesystem::path path = d->get<std::string>();
            if (save && path.has_filename())
                gtk_file_chooser_set_current_name(fc, path.filename().c_str());
            if (path.is_absolute() && path.has_parent_path())
                gtk_file_chooser_set_current_folder(fc, path.parent_path().c_str());
        }
        if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
            for (const auto& f : *filters) {
                if (!f.is_object())
                    continue;
                // One entry in the dialog's type list per filter; an extension "png" becomes the
                // pattern "*.png". The chooser takes over the new filter.
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
                if (const auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
                    for (const auto& ext : *exts)
                        if (ext.is_string())
                            gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(fc, filter);
            }
        }
        auto* held = new Responder(std::move(responder));
        // The chooser owns the responder and deletes it when it is freed itself.
        g_object_set_data_full(
            G_OBJECT(chooser), "tolm-responder", held,
            +[](gpointer p) { delete static_cast<Responder*>(p); });
        // A flag stored as a pointer: non-null means that several files may be chosen.
        g_object_set_data(G_OBJECT(chooser), "tolm-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
        g_signal_connect(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                auto* r = static_cast<Responder*>(g_object_get_data(G_OBJECT(dialog), "tolm-responder"));
                const bool many = g_object_get_data(G_OBJECT(dialog), "tolm-multiple") != nullptr;
                // Stays null, the page's sign for a cancelled dialog, unless the user accepted.
                nlohmann::json answer = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                    nlohmann::json paths = nlohmann::json::array();
                    for (GSList* f = files; f != nullptr; f = f->next)
                        paths.push_back(static_cast<const char*>(f->data));
                    g_slist_free_full(files, g_free);
                    // The shape follows the request and not the number of files: with "multiple"
                    // even a single file comes as an array, without it as a plain text.
                    if (many)
                        answer = paths;
                    else if (!paths.empty())
                        answer = paths.front();
                }
                r->resolve(answer);
                // The reference from gtk_file_chooser_native_new is ours, and it kept the dialog
                // alive while it was open. Dropping it may free the responder too, so the answer
                // has to be given before.
                g_object_unref(dialog);
            }),
            nullptr);
        // Returns at once; the loop goes on and the "response" handler finishes the job.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // ---- Menus

    GMenu* menu_section_items(const std::vector<MenuItem>& items) {
        // GMenu has no separator item: lines are drawn between sections, so each separator closes
        // the current section. A, separator, B, C becomes [A] and [B, C]. The caller owns the menu
        // that is returned.
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        auto flush = [&] {
            // Empty sections are left out, so a separator at either end or two in a row add no
            // extra line. A fresh section is always made, and the last one is released after the
            // loop.
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& item : items) {
            if (item.kind == MenuItem::Kind::Separator) {
                flush();
                continue;
            }
            std::string action;
            std::string label = item.label;
            if (item.kind == MenuItem::Kind::Custom) {
                action = add_custom_action(item);
            } else {
                action = add_predefined_action(item.predefined);
                label = predefined_label(item.predefined);
            }
            // The "app." prefix is needed because the actions are added to the application and not
            // to a window.
            g_menu_append(section, label.c_str(), ("app." + action).c_str());
        }
        flush();
        g_object_unref(section);
        return menu;
    }

    std::string add_custom_action(const MenuItem& item) {
        // The counter makes every name new, menu-0 then menu-1 and so on, so menus built later do
        // not clash with earlier ones. The item's own id is not part of the name and reaches the
        // handlers through MenuAction.
        const std::string name = "menu-" + std::to_string(next_action_++);
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_simple_action_set_enabled(action, item.enabled ? TRUE : FALSE);
        auto* data = new MenuAction{this, item.id};
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                auto* a = static_cast<MenuAction*>(d);
                a->shell->dispatch_menu(a->id);
            }),
            data, +[](gpointer d, GClosure*) { delete static_cast<MenuAction*>(d); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        if (item.accelerator) {
            // An accelerator that cannot be turned into GTK's notation leaves the item without a
            // shortcut, and the item works all the same.
            if (const auto accel = gtk_accelerator(*item.accelerator)) {
                const std::string full = "app." + name;
                // The list ends with a null pointer, as GTK expects.
                const gchar* accels[] = {accel->c_str(), nullptr};
                gtk_application_set_accels_for_action(app_, full.c_str(), accels);
            }
        }
        return name;
    }

    // These names become part of the action's name, so each kind must keep one of its own:
    // add_predefined_action takes equal names for the same action.
    static const char* predefined_name(PredefinedItem item) {
        switch (item) {
            case PredefinedItem::CloseWindow:
                return "close-window";
            case PredefinedItem::Undo:
                return "undo";
            case PredefinedItem::Redo:
                return "redo";
            case PredefinedItem::Cut:
                return "cut";
            case PredefinedItem::Copy:
                return "copy";
            case PredefinedItem::Paste:
                return "paste";
            case PredefinedItem::SelectAll:
                return "select-all";
            case PredefinedItem::Minimize:
                return "minimize";
            case PredefinedItem::Maximize:
                return "maximize";
        }
        return "unknown";
    }

    // The text shown for a built-in item. It takes the place of the label given in the MenuItem,
    // which menu_section_items ignores for these.
    static const char* predefined_label(PredefinedItem item) {
        switch (item) {
            case PredefinedItem::CloseWindow:
                return "关闭窗口";
            case PredefinedItem::Undo:
                return "撤销";
            case PredefinedItem::Redo:
                return "重做";
            case PredefinedItem::Cut:
                return "剪切";
            case PredefinedItem::Copy:
                return "拷贝";
            case PredefinedItem::Paste:
                return "粘贴";
            case PredefinedItem::SelectAll:
                return "全选";
            case PredefinedItem::Minimize:
                return "最小化";
            case PredefinedItem::Maximize:
                return "缩放";
        }
        return "";
    }

    std::string add_predefined_action(PredefinedItem item) {
        const std::string name = std::string("predefined-") + predefined_name(item);
        // All items of one kind share an action, since what it does depends on the kind alone. A
        // second "copy" item gets "predefined-copy" back without another registration.
        if (g_action_map_lookup_action(G_ACTION_MAP(app_), name.c_str()) != nullptr)
            return name;
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        auto* data = new PredefinedAction{this, item};
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                auto* a = static_cast<PredefinedAction*>(d);
                a->shell->run_predefined(a->item);
            }),
            data, +[](gpointer d, GClosure*) { delete static_cast<PredefinedAction*>(d); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        return name;
    }

    // Acts on the application's active window, and does nothing if there is none. The editing
    // commands go to that window's view, the others to the window itself.
    void run_predefined(PredefinedItem item) {
        GtkWindow* active = gtk_application_get_active_window(app_);
        if (active == nullptr)
            return;
        WebKitWebView* view = nullptr;
        for (auto& [label, w] : windows_)
            if (GTK_WINDOW(w.window) == active)
                view = w.view;
        // An active window that is not in windows_ has no view here, and the command is dropped.
        auto edit = [&](const char* command) {
            if (view != nullptr)
                webkit_web_view_execute_editing_command(view, command);
        };
        switch (item) {
            case PredefinedItem::CloseWindow:
                gtk_window_close(active);  // goes through the close request, like the title bar's button
                break;
            case PredefinedItem::Undo:
                edit(WEBKIT_EDITING_COMMAND_UNDO);
                break;
            case PredefinedItem::Redo:
                edit(WEBKIT_EDITING_COMMAND_REDO);
                break;
            case PredefinedItem::Cut:
                edit(WEBKIT_EDITING_COMMAND_CUT);
                break;
            case PredefinedItem::Copy:
                edit(WEBKIT_EDITING_COMMAND_COPY);
                break;
            case PredefinedItem::Paste:
                edit(WEBKIT_EDITING_COMMAND_PASTE);
                break;
            case PredefinedItem::SelectAll:
                edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
            case PredefinedItem::Minimize:
                gtk_window_iconify(active);
                break;
            case PredefinedItem::Maximize:
                // One item serves both ways: a maximized window is restored, any other is
                // maximized.
                if (gtk_window_is_maximized(active))
                    gtk_window_unmaximize(active);
                else
                    gtk_window_maximize(active);
                break;
        }
    }

    // Called on the main thread for menu-bar and tray items alike. The list is copied so that the
    // handlers run without the lock: mu_ is not recursive, and a handler may well call has_window
    // or set_activation_policy.
    void dispatch_menu(const std::string& id) {
        std::vector<std::shared_ptr<MenuHandler>> handlers;
        {
            std::lock_guard lock(mu_);
            handlers = menu_handlers_;
        }
        for (const auto& h : handlers)
            if (h && *h)
                (*h)(id);
    }

    // Replaces the whole menu bar. The application object must exist, so claim_single_instance or
    // run has to come first.
    ShellResult<void> build_app_menu(const std::vector<Submenu>& menu) {
        if (app_ == nullptr)
            return base::err(std::string("the application does not exist yet"));
        GMenu* bar = g_menu_new();
        for (const auto& sub : menu) {
            GMenu* items = menu_section_items(sub.items);
            g_menu_append_submenu(bar, sub.label.c_str(), G_MENU_MODEL(items));
            // The bar keeps its own reference to the submenu, as the application does to the bar,
            // so ours are dropped.
            g_object_unref(items);
        }
        gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
        g_object_unref(bar);
        for (auto& [label, w] : windows_)
            if (w.window != nullptr)
                gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w.window), TRUE);
        return {};
    }

    // ---- Menu-bar icon

    static bool decodes_as_png(const std::string& png) {
        static constexpr unsigned char kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        // A cheap look at the signature turns away other data, and input shorter than it, before a
        // decoder is started.
        if (png.size() < sizeof kMagic || std::memcmp(png.data(), kMagic, sizeof kMagic) != 0)
            return false;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr)
            return false;
        // Closing the loader is part of the test: an image that breaks off early shows up there
        // and not in the write. The loader is released on either result.
        const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                                png.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr) &&
                        gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
        g_object_unref(loader);
        return ok;
    }

    // The icon's file is named by its image: an icon theme may keep what it loaded under every name it was
    // asked for, so an image shown again (the icon moves between three looks) reuses its name and file
    // instead of adding one.
    ShellResult<std::string> write_tray_png(const TrayState& tray, const std::string& id,
                                            const std::string& png) {
        // Checked before anything is written, so the folder holds only images that can be decoded.
        if (!decodes_as_png(png))
            return base::err(std::string("the icon image is not a valid PNG"));
        // An id "main" gives "main-" and 16 hex digits. The name is returned without folder and
        // ending, which is how an icon theme looks icons up.
        const std::string name = id + "-" + base::sha256_hex(png).substr(0, 16);
        const std::string path = tray.dir + "/" + name + ".png";
        if (std::filesystem::exists(path))
            return name;
        // Written aside and renamed, so that the theme never reads a half-written file under the name.
        const std::string part = path + ".part";
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        // Closing flushes the buffer, so a full disk is noticed by the test of the stream below
        // and a cut-off file is not renamed into place.
        out.close();
        // Both names are in one folder, so the rename replaces the name in a single step. On
        // failure the partial file is removed again.
        if (!out || std::rename(part.c_str(), path.c_str()) != 0) {
            std::remove(part.c_str());
            return base::err("cannot write the icon image to " + path);
        }
        return name;
    }

    // Builds the icon in the order its parts need: folder, image, search path, indicator, menu. A
    // second icon under the same id is refused and the first stays as it is.
    ShellResult<void> build_tray(const TraySpec& spec) {
        if (trays_.count(spec.id) > 0)
            return base::err("a menu-bar icon " + spec.id + " exists already");
        TrayState tray;
        std::string pattern = (std::filesystem::temp_directory_path() / "tolm-tray-XXXXXX").string();
        // Creates the folder and writes its final name over the X's in pattern, which is why it
        // needs the writable buffer.
        if (::mkdtemp(pattern.data()) == nullptr)
            return base::err(std::string("cannot make a folder for the icon images"));
        tray.dir = pattern;
        // Every failing return below removes the folder through this guard, which is dismissed
        // only when all has gone well.
        auto unmade = base::make_scope_guard([&tray] { remove_icon_folder(tray); });
        auto name = write_tray_png(tray, spec.id, spec.png);
        if (!name)
            return base::err(name.error());
        // The folder goes into the icon theme's search path before the indicator sees it. Where no
        // StatusNotifier host runs, the indicator falls back to a status icon, which looks for the folder
        // in that path and, when it is missing, reads on past the end of the list for as long as it finds
        // zeros there: in the sanitizer build, whose heap is mostly zero beyond a block, off the heap.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray.dir.c_str());
        tray.indicator =
            app_indicator_new(spec.id.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (tray.indicator == nullptr)
            return base::err(std::string("cannot create the menu-bar icon"));
        app_indicator_set_icon_theme_path(tray.indicator, tray.dir.c_str());
        app_indicator_set_icon_full(tray.indicator, name->c_str(), spec.id.c_str());
        tray.menu = gtk_menu_new();
        for (const auto& item : spec.menu) {
            GtkWidget* widget = nullptr;
            if (item.kind == MenuItem::Kind::Separator) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
                // Deleted together with the signal connection, as for the menu bar's items. A
                // separator needs none, since it cannot be chosen.
                auto* data = new MenuAction{this, item.id};
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                        auto* a = static_cast<MenuAction*>(d);
                        a->shell->dispatch_menu(a->id);
                    }),
                    data, +[](gpointer d, GClosure*) { delete static_cast<MenuAction*>(d); },
                    GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), widget);
        }
        gtk_widget_show_all(tray.menu);
        app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
        // An indicator starts out passive, that is hidden, and shows up only with this status.
        app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
        // Must come before the move below, because the guard refers to the local tray.
        unmade.dismiss();
        trays_.emplace(spec.id, std::move(tray));
        std::lock_guard lock(mu_);
        // Published last, so has_tray says yes only for an icon that is complete.
        tray_ids_.insert(spec.id);
        return {};
    }

    // The icons' images are needed only while the loop draws them (the icons are made inside it): a program
    // that ran leaves no folder of them behind.
    static void remove_icon_folder(TrayState& tray) noexcept {
        // The form with an error code does not throw on a failed removal, which matters in a
        // noexcept function. Clearing the path makes a second call do nothing.
        std::error_code ignored;
        if (!tray.dir.empty())
            std::filesystem::remove_all(tray.dir, ignored);
        tray.dir.clear();
    }
    void remove_tray_folders() noexcept {
        for (auto& [id, tray] : trays_)
            remove_icon_folder(tray);
    }

    // Puts the new image into the icon's folder and points the indicator at its name. If the image
    // is not valid or cannot be written, the old one stays on show.
    ShellResult<void> replace_tray_image(const std::string& id, const std::string& png) {
        const auto it = trays_.find(id);
        if (it == trays_.end())
            return base::err("no menu-bar icon " + id);
        auto name = write_tray_png(it->second, id, png);
        if (!name)
            return base::err(name.error());
        app_indicator_set_icon_full(it->second.indicator, name->c_str(), id.c_str());
        return {};
    }

    // ---- Dialogs

    void build_message_dialog(const MessageDialog& dialog, std::shared_ptr<DialogAnswer> answer) {
        // A parent that is not named, or no longer exists, leaves this null: the dialog is then
        // centred on the screen and blocks no window.
        GtkWindow* parent = nullptr;
        if (dialog.parent) {
            const auto it = windows_.find(*dialog.parent);
            if (it != windows_.end() && it->second.window != nullptr)
                parent = GTK_WINDOW(it->second.window);
        }
        const GtkMessageType type = dialog.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                    : dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
        // The message goes in through "%s", so a percent sign in it is shown and not read as a
        // format.
        GtkWidget* widget = gtk_message_dialog_new(
            parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
            GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_REJECT);
        if (parent != nullptr)
            gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
        else
            gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
        // Kept for the time the dialog is open. The labels are stored because the answer names the
        // chosen button by its label.
        struct Pending {
            std::shared_ptr<DialogAnswer> answer;
            std::string ok_label;
            std::string cancel_label;
        };
        auto* pending = new Pending{std::move(answer), dialog.ok_label, dialog.cancel_label};
        g_signal_connect_data(
            widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                std::optional<std::string> button;
                // Closing the dialog in another way, with Escape for example, matches neither
                // button and gives an empty answer.
                if (response == GTK_RESPONSE_ACCEPT)
                    button = p->ok_label;
                else if (response == GTK_RESPONSE_REJECT)
                    button = p->cancel_label;
                // The worker needs its own share of the answer, since Pending is deleted with the
                // signal handler once the dialog is destroyed.
                auto answer = p->answer;
                gtk_widget_destroy(GTK_WIDGET(d));
                // The answer runs on a worker, so it may block without holding up the windows.
                base::spawn_blocking([answer, button] { (*answer)(button); });
            }),
            pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
        gtk_widget_show_all(widget);
        gtk_window_present(GTK_WINDOW(widget));
    }

    GtkShellOptions options_;
    // Fixed at construction and only read afterwards, so it can be compared from any thread
    // without a lock.
    std::thread::id main_thread_;
    // Empty until run() fills it. Window icons point into it, so it has to stay in place while
    // windows exist.
    ShellContext context_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    bool registered_ = false;
    bool activated_ = false;
    bool setup_done_ = false;
    std::atomic<bool> loop_running_{false};
    // Atomic because post_to_main reads it on whatever thread it is called from.
    std::atomic<bool> stopped_{false};
    // Unset until an exit has been accepted; that is how run() tells a requested code from GLib's
    // status.
    std::optional<int> exit_code_;
    std::optional<DrawingChoice> drawing_;

    std::function<void()> setup_;
    std::function<bool(const std::string&)> close_handler_;
    std::function<bool(int)> exit_handler_;
    std::function<void()> second_handler_;

    // Main thread only.
    std::map<std::string, WindowState> windows_;
    std::map<std::string, TrayState> trays_;
    int next_action_ = 0;
    // The page's messages not answered yet, of every window (the places come back on any thread).
    IpcInFlight in_flight_;

    // Read from any thread.
    std::mutex mu_;
    // Null until set_invoke_handler is called; commands that arrive before that are answered as
    // not found.
    std::shared_ptr<InvokeHandler> invoke_handler_;
    std::vector<std::shared_ptr<MenuHandler>> menu_handlers_;
    std::set<std::string> window_labels_;
    // The events each window's page listens to now (a copy of its listeners' names), and the windows whose
    // page died and whose new page has not listened to anything yet.
    std::map<std::string, std::set<std::string>> listening_;
    std::set<std::string> pages_gone_;
    // Each window's page load (see PageLoad), and the windows that show a page or load one.
    std::map<std::string, std::uint64_t> page_loads_;
    std::set<std::string> with_page_;
    std::set<std::string> tray_ids_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
};

}  // namespace

// Call it on the thread that will later call run().
std::shared_ptr<Shell> make_gtk_shell(GtkShellOptions options) {
    return std::make_shared<GtkShell>(std::move(options));
}

}  // namespace tolm::shell
