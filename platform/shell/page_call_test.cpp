// A call into a real web view (WebKitGTK on a private Xvfb display): the page runs it, and the arguments
// handed over are freed, as each event the shell sends to the page is.
#include "platform/shell/page_call.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "testing/desktop.hpp"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the main loop until `done` holds or the deadline passes (a deadline only a hang reaches).
bool spin_until(const std::function<bool()>& done) {
    for (const auto deadline = Clock::now() + 120s; !done(); g_main_context_iteration(nullptr, FALSE)) {
        if (Clock::now() > deadline)
            return false;
        if (!g_main_context_pending(nullptr))
            g_usleep(10'000);
    }
    return true;
}

TEST(PageCall, TheArgumentsHandedOverAreFreedAndThePageRunsTheCall) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED)
                             *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "http://127.0.0.1/");
    ASSERT_TRUE(spin_until([&] { return loaded; }));

    // The arguments as the shell sends an event, with their bytes in a buffer whose release is seen: the
    // buffer goes when the last reference to the arguments does.
    GVariant* built = g_variant_ref_sink(event_arguments("ping", g_variant_new_string("hello")));
    const gsize size = g_variant_get_size(built);
    void* copy = g_malloc(size);
    std::memcpy(copy, g_variant_get_data(built), size);
    g_variant_unref(built);
    bool freed = false;
    struct Release {
        void* data;
        bool* freed;
    };
    GBytes* bytes = g_bytes_new_with_free_func(
        copy, size,
        +[](gpointer p) {
            auto* release = static_cast<Release*>(p);
            g_free(release->data);
            *release->freed = true;
            delete release;
        },
        new Release{copy, &freed});
    GVariant* arguments = g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), bytes, TRUE);
    g_bytes_unref(bytes);
    ASSERT_TRUE(g_variant_is_floating(arguments));

    call_page_function(view, "document.title = event + ':' + payload;", arguments);
    EXPECT_TRUE(spin_until([&] {
        return std::string(webkit_web_view_get_title(view) ?: "") == "ping:hello";
    })) << "the page never ran the call";
    EXPECT_TRUE(spin_until([&] { return freed; })) << "the arguments handed over were never freed";
    // The view stays, as the program's own do: WebKit loses four blocks of every view it destroys (the leak
    // checker finds them with no frame of ours, and a WebKitGTK program that only makes a view and destroys
    // it loses the same four).
}

}  // namespace
}  // namespace tolm::shell
