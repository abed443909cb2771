// Threads for the tests of the looks at a process's threads, started in a test's process (or in the
// application's role it plays): many that stay, some that come and go without pause, and one that hands
// itself on, traced from each successor's first instruction when asked. They run until the process ends.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/guard.hpp"

namespace tolm::testing {

// `count` threads that do nothing, each with a small stack.
void start_idle_threads(int count);

// `count` threads that each start a thread and wait for its end, again and again.
void start_churning_threads(int count);

// One thread that starts its successor and ends, and so on: one such thread runs at any moment. With
// `traced`, a child of this process traces it from before it begins (this process is open to its user for
// that moment only, then as closed as it was), and so every successor from its first instruction, letting
// each stop go on; the child dies with the thread that called this. The child's pid, or 0 when it could
// not trace the thread (or `traced` is false).
pid_t start_handing_on(bool traced);

// A child of this process that keeps its memory to itself (as the application does), running as `uid` when
// given, with the threads its `Threads` name besides its first: a peer to look at. Killed and reaped when
// dropped.
class ThreadedChild {
  public:
    struct Threads {
        int idle = 0;
        int churning = 0;
        // One that hands itself on (start_handing_on), traced with `traced`.
        bool handing_on = false;
        bool traced = false;
        std::optional<uid_t> uid;
    };
    explicit ThreadedChild(Threads threads);
    ~ThreadedChild();
    ThreadedChild(const ThreadedChild&) = delete;
    ThreadedChild& operator=(const ThreadedChild&) = delete;

    // Whether it runs its threads, and whether the one that hands itself on is traced.
    bool started() const { return started_; }
    bool traced() const { return traced_; }
    pid_t pid() const { return pid_; }
    // Its /proc directory, opened once it ran.
    int proc_dir() const { return proc_.get(); }

  private:
    pid_t pid_ = -1;
    bool started_ = false;
    bool traced_ = false;
    base::UniqueFd proc_;
};

}  // namespace tolm::testing
