/*
 * Keeps the shell handle behind a mutex and hands out copies, so emit sends with the lock
 * released. One flag, shared by events of every name, tracks whether sending currently fails.
 */
#include "src/app_commands/app_handle.hpp"

#include <atomic>
#include <mutex>

#include "base/log.hpp"

namespace tolm::app_commands::app_handle {

namespace {
std::mutex g_mu;
shell::AppHandle g_handle;
}  // namespace

bool set(shell::AppHandle handle) {
    std::lock_guard lock(g_mu);
    // An empty handle is refused too, so a stored one is never replaced or cleared.
    if (g_handle || !handle)
        return false;
    g_handle = std::move(handle);
    return true;
}

shell::AppHandle get() {
    std::lock_guard lock(g_mu);
    return g_handle;
}

void emit(base::UiEvent event, nlohmann::json payload) {
    const auto handle = get();
    if (!handle) {
        base::log::warn(kTarget, "[agent] emit {} before AppHandle was set", event.name());
        return;
    }
    // A page that is gone fails every event until a new one listens: said once, not once per event.
    static std::atomic<bool> failing{false};
    if (auto sent = handle->emit(event, payload); !sent) {
        // exchange reads and sets the flag in one step: of several threads failing at once, one
        // logs.
        if (!failing.exchange(true))
            base::log::warn(kTarget,
                            "[agent] emit {} failed: {} (the next failures go unlogged until an event "
                            "is sent again)",
                            event.name(), sent.error());
    } else if (failing.exchange(false)) {
        base::log::info(kTarget, "[agent] events reach the page again ({})", event.name());
    }
}

}  // namespace tolm::app_commands::app_handle
