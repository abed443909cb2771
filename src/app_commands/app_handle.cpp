#include "src/app_commands/app_handle.hpp"

#include <mutex>

#include "base/log.hpp"

namespace tolm::app_commands::app_handle {

namespace {
std::mutex g_mu;
shell::AppHandle g_handle;
}  // namespace

bool set(shell::AppHandle handle) {
    std::lock_guard lock(g_mu);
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
    if (auto sent = handle->emit(event, payload); !sent)
        base::log::warn(kTarget, "[agent] emit {} failed: {}", event.name(), sent.error());
}

}  // namespace tolm::app_commands::app_handle
