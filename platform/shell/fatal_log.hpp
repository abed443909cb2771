// GLib's fatal messages (g_error, and the warnings and criticals made fatal), after which GLib ends the
// process on its own (a trap or an abort): the program's callback runs first, on the thread that logged the
// message, so that it can put things back before the process goes. Every message, fatal or not, is then
// written as GLib writes it by default.
#pragma once

#include <functional>
#include <string>

namespace tolm::shell {

// Installs GLib's log writer once per process (later calls replace the callback only); `on_fatal` gets the
// message's text. It must not take long: the process ends when it returns.
void on_fatal_glib_message(std::function<void(const std::string& message)> on_fatal);

}  // namespace tolm::shell
