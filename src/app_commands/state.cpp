#include "src/app_commands/state.hpp"

namespace tolm::app_commands {

namespace {
std::mutex g_mu;
std::weak_ptr<AppState> g_state;
bool g_set = false;
}  // namespace

std::shared_ptr<AppState> AppState::make() {
    return std::make_shared<AppState>();
}

void AppState::set_proxy_recovery(std::optional<proxy_shared::lease::RecoveryReport> report) {
    std::lock_guard lock(mu_);
    recovery_ = std::move(report);
}

std::optional<proxy_shared::lease::RecoveryReport> AppState::proxy_recovery() const {
    std::lock_guard lock(mu_);
    return recovery_;
}

void AppState::set_update_manager(std::shared_ptr<UpdateManager> manager) {
    std::lock_guard lock(mu_);
    update_manager_ = std::move(manager);
}

std::shared_ptr<UpdateManager> AppState::update_manager() const {
    std::lock_guard lock(mu_);
    return update_manager_;
}

bool set_app_state(const std::shared_ptr<AppState>& state) {
    std::lock_guard lock(g_mu);
    if (g_set)
        return false;
    g_state = state;
    g_set = true;
    return true;
}

std::shared_ptr<AppState> app_state() {
    std::lock_guard lock(g_mu);
    return g_state.lock();
}

}  // namespace tolm::app_commands
