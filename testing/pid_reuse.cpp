#include "testing/pid_reuse.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace tolm::testing {
namespace {

// The kernel sends a child its parent-death signal when the thread that forked it ends, not the process:
// a child forked on a test's short-lived thread would be killed as that thread returns, whenever the child
// had set the signal by then (at once on a machine with cores to spare, later on a busy one). So every child
// is forked on one thread that lives as long as the process.
class Forker {
  public:
    static Forker& instance() {
        // Never destroyed: its thread runs until the process ends.
        static Forker* forker = new Forker;
        return *forker;
    }

    // With `number`, the child is made the next process after `number` - 1, set right before the fork so
    // that no process started meanwhile takes the number first.
    pid_t fork_as(uid_t uid, const std::function<void()>& body, std::optional<pid_t> number = std::nullopt) {
        std::unique_lock lock(lock_);
        turn_.wait(lock, [this] { return job_ == nullptr; });
        Job job{uid, &body, number};
        job_ = &job;
        turn_.notify_all();
        turn_.wait(lock, [&job] { return job.done; });
        return job.pid;
    }

  private:
    struct Job {
        uid_t uid;
        const std::function<void()>* body;
        std::optional<pid_t> number;
        pid_t pid = -1;
        bool done = false;
    };

    Forker() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        std::unique_lock lock(lock_);
        while (true) {
            turn_.wait(lock, [this] { return job_ != nullptr && !job_->done; });
            Job& job = *job_;
            const pid_t parent = ::getpid();
            if (job.number)
                std::ofstream("/proc/sys/kernel/ns_last_pid") << *job.number - 1;
            job.pid = ::fork();
            if (job.pid == 0)
                run_child(job.uid, *job.body, parent);
            job.done = true;
            job_ = nullptr;
            turn_.notify_all();
        }
    }

    [[noreturn]] static void run_child(uid_t uid, const std::function<void()>& body, pid_t parent) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            std::_Exit(126);
        // Set once it is the user: a change of user clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This process may have ended before the signal was set.
        if (::getppid() != parent)
            std::_Exit(0);
        body();
        std::_Exit(0);
    }

    std::mutex lock_;
    std::condition_variable turn_;
    Job* job_ = nullptr;
};

}  // namespace

pid_t fork_as(uid_t uid, const std::function<void()>& body) {
    return Forker::instance().fork_as(uid, body);
}

pid_t idle_process_numbered(pid_t number, uid_t uid) {
    const auto idle = [] {
        while (true)
            ::pause();
    };
    // Its thread is made first: a thread takes a number too.
    Forker& forker = Forker::instance();
    // Another process started in between may take the number meant for this one, and holds it as long as it
    // runs (a program the process under test starts, which runs longer on a busy machine): tries a little
    // apart until that one is gone, for as long as only a number held for good would take.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        const pid_t pid = forker.fork_as(uid, idle, number);
        if (pid == number || pid < 0 || std::chrono::steady_clock::now() >= until)
            return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tolm::testing
