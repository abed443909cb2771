// The application's self-update manager as start-up and the commands see it. The update module builds the
// real one over the application handle, the data directory and the lifecycle parts; the setup step makes it,
// keeps it in the shared state (commands that need it are served from then on) and starts its start-up task.
#pragma once

namespace tolm::app_commands {

class UpdateManager {
  public:
    virtual ~UpdateManager() = default;
    // Starts the start-up task on the task runtime and returns at once: it deals with a package left pending
    // by an earlier run, then looks for an update after 10 seconds.
    virtual void spawn_startup() = 0;
};

}  // namespace tolm::app_commands
