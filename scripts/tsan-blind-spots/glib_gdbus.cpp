// A GtkApplication that registers on the session bus, shows an empty window and quits from a timeout: no
// code of ours runs on any thread but the main one, and none touches memory another thread reads. GLib
// hands messages to and from its own "gdbus" thread under GMutex, which is a futex of its own (no pthread
// call the tool sees), so the two threads' mallocs, frees and copies of one message look unordered.
#include <gtk/gtk.h>
int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("com.example.TsanBlindSpot", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                         GtkWidget* w = gtk_application_window_new(a);
                         gtk_widget_show_all(w);
                         g_timeout_add(
                             500,
                             +[](gpointer p) -> gboolean {
                                 g_application_quit(G_APPLICATION(p));
                                 return G_SOURCE_REMOVE;
                             },
                             a);
                     }),
                     nullptr);
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
