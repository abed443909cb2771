// The GTK host on a real display (Xvfb) and a private session bus: the window and its size limits, the
// page's command channel in both directions and the plugin gate, with a page served from the asset seam;
// and the page load a window reports while its page, loaded again after its web process died, listens.
#include "platform/shell/gtk_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/context.hpp"
#include "testing/desktop.hpp"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title><script src="/test.js"></script></head>
<body><p>shell test page</p></body></html>
)";

constexpr const char* kScript = R"JS(
(async function () {
  const ipc = window.__TOLM_IPC__;
  const out = {};
  const caught = async (p) => { try { return { ok: await p }; } catch (e) { return { error: e }; } };
  out.platform = await caught(ipc.invoke('os_platform'));
  out.dialog = await caught(ipc.invoke('plugin:dialog|message', { message: 'x' }));
  out.unknown = await caught(ipc.invoke('no_such_command'));
  out.version = await caught(ipc.invoke('plugin:app|version'));
  let heard;
  const event = new Promise((r) => { heard = r; });
  await ipc.listen('ping', (e) => heard(e.payload));
  await ipc.invoke('ready');
  out.event = await event;
  await ipc.invoke('report', out);
})();
)JS";

ShellContext test_context(const char* script = kScript) {
    ShellContext context;
    context.config.product_name = "Tolm";
    context.config.version = "1.2.3";
    context.config.identifier = "io.github.tarnwick.tolm.test";
    WindowConfig window;
    window.label = kMainWindow;
    window.title = "Shell Test Window";
    window.width = 1200;
    window.height = 800;
    window.min_width = 900;
    window.min_height = 600;
    context.config.windows.push_back(window);
    context.config.csp = "default-src 'self'; script-src 'self'";
    ResolvedEntry main_window;
    main_window.window_patterns = {kMainWindow};
    for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten"})
        context.authority.allowed[key] = {main_window};
    context.assets = std::make_shared<MemoryAssets>(
        std::map<std::string, std::string>{{"/index.html", kPage}, {"/test.js", script}});
    return context;
}

TEST(GtkShell, ShowsTheWindowAndCarriesCommandsAndEvents) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    GtkShellOptions options;
    options.app_id = "io.github.tarnwick.tolm.shelltest";
    auto shell = make_gtk_shell(options);
    auto role = shell->claim_single_instance();
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);

    std::promise<nlohmann::json> report;
    auto reported = report.get_future();
    const nlohmann::json ping = {{"text", "</script>\"'\\ \u2603"}};
    shell->set_invoke_handler([&](Invocation call) {
        if (call.command == "os_platform") {
            call.responder.resolve("linux");
        } else if (call.command == "ready") {
            EXPECT_TRUE(shell->emit("ping", ping));
            call.responder.resolve(nullptr);
        } else if (call.command == "report") {
            report.set_value(call.args);
            call.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    bool setup_ran = false;
    shell->on_setup([&] { setup_ran = true; });

    // The checks that need the running loop happen on a thread of their own; it ends the loop.
    std::optional<std::pair<int, int>> size;
    std::optional<std::string> hints;
    std::optional<nlohmann::json> page;
    std::jthread checker([&] {
        const auto ids = desktop.wait_for_window("^Shell Test Window$", 60s);
        if (!ids.empty()) {
            size = desktop.window_size(ids.front());
            hints = desktop.size_hints(ids.front());
        }
        if (reported.wait_for(90s) == std::future_status::ready)
            page = reported.get();
        shell->exit(0);
    });
    const int code = shell->run(test_context());
    checker.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(setup_ran);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(1200, 800));
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum size: 900 by 600"), std::string::npos) << *hints;
    ASSERT_TRUE(page) << "the page never reported";
    EXPECT_EQ((*page)["platform"], (nlohmann::json{{"ok", "linux"}}));
    EXPECT_EQ((*page)["dialog"],
              (nlohmann::json{{"error", "Command plugin:dialog|message not allowed by ACL"}}));
    EXPECT_EQ((*page)["unknown"], (nlohmann::json{{"error", "Command no_such_command not found"}}));
    EXPECT_EQ((*page)["version"], (nlohmann::json{{"ok", "1.2.3"}}));
    EXPECT_EQ((*page)["event"], ping);
}

// Listens to one event, says so, and only then to another: a page on its way to all it listens to.
constexpr const char* kListensInTurn = R"JS(
(async function () {
  const ipc = window.__TOLM_IPC__;
  await ipc.listen('first', () => {});
  await ipc.invoke('listened_first');
  await ipc.listen('second', () => {});
  await ipc.invoke('listened_all');
})();
)JS";

// A shell that holds its application id on the test's session bus.
std::shared_ptr<Shell> primary_shell(const std::string& app_id) {
    GtkShellOptions options;
    options.app_id = app_id;
    auto shell = make_gtk_shell(options);
    auto role = shell->claim_single_instance();
    EXPECT_TRUE(role && *role == InstanceRole::Primary) << (role ? "another instance" : role.error());
    return shell;
}

// The web processes this test program started.
std::vector<pid_t> own_web_processes() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = base::read_file(entry.path() / "stat").value_or("");
        const auto name_end = stat.rfind(')');
        if (stat.find("(WebKitWebProces") == std::string::npos || name_end == std::string::npos)
            continue;
        // After the name: the state, then the parent's pid.
        if (std::stoi(stat.substr(name_end + 4)) == ::getpid())
            found.push_back(std::stoi(stat));
    }
    return found;
}

// The page's web process dies and the window loads the page again. That page listens to one event at a
// time: while it listens to the first and not yet to the second, the window still has a page (a question
// waiting for it to listen must not give up on it), in a page load of its own.
TEST(GtkShell, APageLoadedAgainThatListensToSomeEventsIsStillThePageOfTheWindow) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    auto shell = primary_shell("io.github.tarnwick.tolm.shelltest.reload");

    struct Seen {
        PageLoad load;
        bool second = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> at_first;
    int all = 0;
    shell->set_invoke_handler([&](Invocation call) {
        if (call.command == "listened_first") {
            const Seen seen{shell->page_load(kMainWindow), shell->page_listens(kMainWindow, "second")};
            std::lock_guard lock(mu);
            at_first.push_back(seen);
        } else if (call.command == "listened_all") {
            std::lock_guard lock(mu);
            ++all;
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        cv.notify_all();
        return true;
    });

    std::vector<pid_t> killed;
    bool loaded_again = false;
    std::thread checker([&] {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 90s, [&] { return all == 1; })) {
            lock.unlock();
            killed = own_web_processes();
            for (const pid_t pid : killed)
                ::kill(pid, SIGKILL);
            lock.lock();
            loaded_again = !killed.empty() && cv.wait_for(lock, 90s, [&] { return all == 2; });
        }
        lock.unlock();
        shell->exit(0);
    });
    const int code = shell->run(test_context(kListensInTurn));
    checker.join();

    EXPECT_EQ(code, 0);
    ASSERT_EQ(killed.size(), 1u) << "one web process, the page's";
    ASSERT_TRUE(loaded_again) << "the page was not loaded again";
    ASSERT_EQ(at_first.size(), 2u);
    for (const Seen& seen : at_first) {
        EXPECT_TRUE(seen.load.has_page);
        EXPECT_FALSE(seen.second);
    }
    EXPECT_GT(at_first[1].load.number, at_first[0].load.number);
}

// A one-pixel icon of the colour `rgba`, as PNG bytes.
std::string one_pixel_png(guint32 rgba) {
    GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
    gdk_pixbuf_fill(pixel, rgba);
    gchar* bytes = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixel, &bytes, &size, "png", nullptr, nullptr);
    std::string png = saved ? std::string(bytes, size) : std::string();
    g_free(bytes);
    g_object_unref(pixel);
    return png;
}

// The menu-bar icon where the desktop runs no StatusNotifier host (the test's session bus has none): the
// indicator falls back to a status icon, which looks for the icon's folder among the theme's; the program
// runs on through the icon's changes of look, and leaves no folder of the icon's images behind. (A look that
// went past the end of that list shows as a crash in the sanitizer build, nearly always within these thirty
// changes.)
TEST(GtkShell, AMenuBarIconWithNoStatusNotifierHostKeepsTheProgramRunning) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    auto shell = primary_shell("io.github.tarnwick.tolm.shelltest.tray");
    std::promise<void> ready;
    auto up = ready.get_future();
    shell->set_invoke_handler([&](Invocation call) {
        if (call.command != "listened_first" && call.command != "listened_all")
            return false;
        call.responder.resolve(nullptr);
        if (call.command == "listened_all")
            ready.set_value();
        return true;
    });
    std::optional<ShellResult<void>> created;
    std::string icon_folder;
    shell->on_setup([&] {
        TraySpec spec;
        spec.id = "tolm-test-tray";
        spec.png = one_pixel_png(0x000000ffu);
        spec.menu = {MenuItem::custom("show", "Show")};
        created = shell->create_tray(spec);
        // The icon's folder is the last one the theme was given.
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
        if (count > 0)
            icon_folder = paths[count - 1];
        g_strfreev(paths);
    });
    // Each new look has the status icon look for the folder again.
    std::vector<bool> replaced;
    std::thread checker([&] {
        if (up.wait_for(90s) == std::future_status::ready)
            for (int round = 0; round < 10; ++round)
                for (const guint32 rgba : {0xff0000ffu, 0x00ff00ffu, 0x0000ffffu})
                    replaced.push_back(
                        bool(shell->set_tray_image("tolm-test-tray", one_pixel_png(rgba), false)));
        shell->exit(0);
    });
    const int code = shell->run(test_context(kListensInTurn));
    checker.join();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(created && *created) << (created ? created->error() : "no setup");
    EXPECT_EQ(replaced, std::vector<bool>(30, true));
    // and leaves no folder of the icon's images behind.
    ASSERT_NE(icon_folder.find("tolm-tray-"), std::string::npos) << icon_folder;
    EXPECT_FALSE(std::filesystem::exists(icon_folder)) << icon_folder;
}

// The previous instance still holds the name on the bus as this one starts (it was killed a moment ago and
// the bus has not seen it go), and leaves without an answer when this one asks it for its actions: the name
// is free then, and this instance takes it.
TEST(GtkShell, AnInstanceThatLeavesAsItIsAskedLeavesTheNameToTheStart) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    const std::string app_id = "io.github.tarnwick.tolm.shelltest.leaving";

    GError* error = nullptr;
    GDBusConnection* leaving = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(leaving, nullptr) << error->message;
    GVariant* owned = g_dbus_connection_call_sync(
        leaving, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", app_id.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(owned, nullptr) << error->message;
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    ASSERT_EQ(reply, 1u) << "the name was not taken";
    // The first call that reaches it, it leaves.
    g_dbus_connection_add_filter(
        leaving,
        +[](GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
            gpointer) -> GDBusMessage* {
            if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
                return message;
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(message);
            return nullptr;
        },
        nullptr, nullptr);

    auto shell = primary_shell(app_id);
    g_object_unref(leaving);
}

}  // namespace
}  // namespace tolm::shell
