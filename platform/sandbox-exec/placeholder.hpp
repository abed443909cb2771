// Read-only placeholders for protected paths that do not exist yet. Bubblewrap can only bind what is there,
// so an absent name inside a writable root gets an empty directory of its own (mode 01700, the mark that
// tells it from a user's directory), which the caller binds read-only over itself: the confined command
// then cannot create the name. Runs that overlap share a placeholder: each holds a shared lock on it while
// its sandbox lives, and the last to leave removes it (with the ones an earlier run could not remove).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/guard.hpp"

namespace tolm::sandbox_exec {

class Placeholders {
  public:
    // Makes the absent ones among `paths` whose parent directory exists, and joins placeholders that are
    // already there. Paths that exist as anything else are left alone.
    explicit Placeholders(const std::vector<std::string>& paths);
    Placeholders(const Placeholders&) = delete;
    Placeholders& operator=(const Placeholders&) = delete;
    ~Placeholders() { release(); }

    // Ties the placeholders to the sandbox whose first process is `sandbox`: they are removed only once it
    // has ended, and a watcher outside this process group removes them then even when a kill of the whole
    // group (a time-out, a cancel) ends this process first. Gives false when the watcher cannot start.
    bool follow(pid_t sandbox);

    // Stops the watcher, waits until the followed sandbox has ended and removes the held placeholders no
    // other run holds.
    void release();

  private:
    struct Held {
        std::string path;
        tolm::base::UniqueFd lock;
    };
    void remove_unshared();

    std::vector<Held> held_;
    tolm::base::UniqueFd sandbox_;  // a process descriptor of the sandbox's first process
    bool sandbox_unknown_ = false;  // followed, but its end cannot be seen: keep the placeholders
    pid_t watcher_ = -1;
};

}  // namespace tolm::sandbox_exec
