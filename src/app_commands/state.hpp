// The shared application state that commands reach: the report of the system-proxy recovery made at
// start-up (read by "proxy_recovery_report") and the self-update manager once the setup step has made it. The
// rest of what commands share lives beside it, each with the library that owns its type: the service object
// in the command context (src/commands), the chat sessions, credentials and request slots in the assistant's
// state (src/ai_session/ai_state, over app_commands::RequestSlots), the engine's session directory in
// sessions_dir. One instance per process, shared by reference count; APP_STATE holds a weak reference to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "src/app_commands/update_manager.hpp"
#include "src/proxy_shared/lease.hpp"

namespace tolm::app_commands {

class AppState {
  public:
    static std::shared_ptr<AppState> make();

    void set_proxy_recovery(std::optional<proxy_shared::lease::RecoveryReport> report);
    std::optional<proxy_shared::lease::RecoveryReport> proxy_recovery() const;

    void set_update_manager(std::shared_ptr<UpdateManager> manager);
    // Null until the setup step made it, and in a build without self-update.
    std::shared_ptr<UpdateManager> update_manager() const;

  private:
    mutable std::mutex mu_;
    std::optional<proxy_shared::lease::RecoveryReport> recovery_;
    std::shared_ptr<UpdateManager> update_manager_;
};

// The process-wide weak reference, set once by start-up (a second set is ignored).
bool set_app_state(const std::shared_ptr<AppState>& state);
std::shared_ptr<AppState> app_state();

}  // namespace tolm::app_commands
