#include "src/run/panic.hpp"

#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "src/lifecycle/shutdown.hpp"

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
    base::log::flush();
    if (g_previous != nullptr)
        g_previous();
    std::abort();
}

}  // namespace

void panic(const std::string& message) {
    base::log::error("tolm_lib", "panic: {}", message);
    std::fprintf(stderr, "tolm: %s\n", message.c_str());
    std::fflush(stderr);
    lifecycle::exit_process(101);
}

void install_panic_hook() {
    if (g_previous == nullptr)
        g_previous = std::set_terminate(on_terminate);
}

}  // namespace tolm::run
