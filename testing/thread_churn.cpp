#include "testing/thread_churn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tolm::testing {
namespace {

// Starts `body` on a detached thread with a small stack, trying again while the system has no room.
void start_small(void* (*body)(void*), void* arg) {
    pthread_attr_t small;
    ::pthread_attr_init(&small);
    ::pthread_attr_setdetachstate(&small, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&small, 64 * 1024);
    pthread_t thread;
    while (::pthread_create(&thread, &small, body, arg) != 0)
        ::sched_yield();
    ::pthread_attr_destroy(&small);
}

void* idle(void*) {
    while (true)
        ::pause();
}

void* nothing(void*) {
    return nullptr;
}

void* churn(void*) {
    while (true) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, nothing, nullptr) == 0)
            ::pthread_join(thread, nullptr);
    }
}

void* hand_on(void*) {
    start_small(hand_on, nullptr);
    return nullptr;
}

// The first of the chain: it says its id, waits for the word, then hands on.
struct Head {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> go{false};
};

void* head(void* arg) {
    auto& h = *static_cast<Head*>(arg);
    h.tid = ::gettid();
    while (!h.go)
        ::sched_yield();
    return hand_on(nullptr);
}

// The tracer's part: seizes `thread` and every thread it starts, says whether it could on `ready`, and lets
// every stop go on (a signal passed on) until it dies with its parent.
[[noreturn]] void trace_and_let_go(pid_t thread, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char seized =
        ::ptrace(PTRACE_SEIZE, thread, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACECLONE)) == 0 ? 'y'
                                                                                                   : 'n';
    (void)!::write(ready, &seized, 1);
    while (true) {
        int status = 0;
        const pid_t t = ::waitpid(-1, &status, __WALL);
        if (t < 0) {
            ::pause();
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        const bool signalled = (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP;
        (void)::ptrace(PTRACE_CONT, t, nullptr, reinterpret_cast<void*>(signalled ? WSTOPSIG(status) : 0L));
    }
}

}  // namespace

void start_idle_threads(int count) {
    for (int i = 0; i < count; ++i)
        start_small(idle, nullptr);
}

void start_churning_threads(int count) {
    for (int i = 0; i < count; ++i)
        start_small(churn, nullptr);
}

pid_t start_handing_on(bool traced) {
    // Never freed: the chain runs as long as the process.
    auto* h = new Head;
    start_small(head, h);
    while (h->tid == 0)
        ::sched_yield();
    pid_t tracer = 0;
    if (traced) {
        const int was_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        // A child of the same user may attach only while the process is open to it.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        int ready[2];
        if (::pipe(ready) == 0) {
            const pid_t child = ::fork();
            if (child == 0)
                trace_and_let_go(h->tid, ready[1]);
            ::close(ready[1]);
            char seized = 'n';
            if (child > 0)
                (void)!::read(ready[0], &seized, 1);
            ::close(ready[0]);
            if (seized == 'y')
                tracer = child;
            else if (child > 0)
                ::kill(child, SIGKILL);
        }
        ::prctl(PR_SET_DUMPABLE, was_dumpable, 0, 0, 0);
    }
    h->go = true;
    return tracer;
}

ThreadedChild::ThreadedChild(Threads threads) {
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        if (threads.uid && (::setgid(*threads.uid) != 0 || ::setuid(*threads.uid) != 0))
            std::_Exit(1);
        // Set once it is its user: a change of user clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        start_idle_threads(threads.idle);
        start_churning_threads(threads.churning);
        const char said = threads.handing_on && start_handing_on(threads.traced) > 0 ? 't' : 'r';
        (void)!::write(ready[1], &said, 1);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    started_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1;
    traced_ = said == 't';
    ::close(ready[0]);
    if (started_)
        proc_ = base::UniqueFd(
            ::open(("/proc/" + std::to_string(pid_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

ThreadedChild::~ThreadedChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace tolm::testing
