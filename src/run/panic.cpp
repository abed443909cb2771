/*
 * Ends the process on failures it cannot go on from, by two routes. panic logs and prints its
 * message and ends through end_on_own; on_terminate does the logging and giving back for
 * std::terminate, then calls the handler saved in g_previous.
 */
#include "src/run/panic.hpp"

#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "src/lifecycle/ending.hpp"

namespace tolm::run {

namespace {

std::terminate_handler g_previous = nullptr;

void on_terminate() {
    std::string what = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    base::log::error("tolm_lib", "panic: {}", what);
    lifecycle::give_back_before_end("panic: " + what, 101);
    if (g_previous != nullptr)
        g_previous();
    // A terminate handler must not return, so this covers a missing or returning previous handler.
    std::abort();
}

}  // namespace

void panic(const std::string& message) {
    base::log::error("tolm_lib", "panic: {}", message);
    std::fprintf(stderr, "tolm: %s\n", message.c_str());
    std::fflush(stderr);
    lifecycle::end_on_own("panic: " + message, 101);
}

void install_panic_hook() {
    // Storing on_terminate as its own predecessor would make it call itself without end, so a
    // later call changes nothing once a handler is saved.
    if (g_previous == nullptr)
        g_previous = std::set_terminate(on_terminate);
}

}  // namespace tolm::run
