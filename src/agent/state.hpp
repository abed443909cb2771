// The shared application state that commands reach: for now the report of the system-proxy recovery made at
// start-up (read by "proxy_recovery_report"). The service object and the chat request slots join it when the
// command dispatch and the assistant commands are built. One instance per process, shared by reference count;
// APP_STATE holds a weak reference to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "src/proxy_shared/lease.hpp"

namespace tolm::agent {

class AppState {
  public:
    static std::shared_ptr<AppState> make();

    void set_proxy_recovery(std::optional<proxy_shared::lease::RecoveryReport> report);
    std::optional<proxy_shared::lease::RecoveryReport> proxy_recovery() const;

  private:
    mutable std::mutex mu_;
    std::optional<proxy_shared::lease::RecoveryReport> recovery_;
};

// The process-wide weak reference, set once by start-up (a second set is ignored).
bool set_app_state(const std::shared_ptr<AppState>& state);
std::shared_ptr<AppState> app_state();

}  // namespace tolm::agent
