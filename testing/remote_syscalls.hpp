// Another process made to run system calls of the caller's choosing, as any process of its user may do to
// a process open to it (x86-64): attached with ptrace without its consent, its main thread stopped, each
// call run there from a `syscall` instruction of its C library, with a page of memory made in it for the
// calls' arguments; its registers are given back when it is let go. Or one thread of it that a tracer from
// before its exec kept. Test support for the attacks on what
// root serves; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolm::testing {

class RemoteSyscalls {
  public:
    // Attaches to `pid` and stops its main thread; attached() says whether it could (error() why not).
    explicit RemoteSyscalls(pid_t pid);
    // Takes over the thread `held` of `pid`, which the caller traces and holds stopped in a system call
    // (a tracer of the process from before its exec keeps such a thread when it lets go of the others): the
    // calls run from that call's own instruction, and the process's memory, closed to its user, is opened
    // for as long as it takes to open /proc/<pid>/mem, through calls that make it dumpable and closed again.
    // The thread cannot be attached again once it is let go.
    RemoteSyscalls(pid_t pid, pid_t held);
    // Lets the process go, if it is held.
    ~RemoteSyscalls();
    RemoteSyscalls(const RemoteSyscalls&) = delete;
    RemoteSyscalls& operator=(const RemoteSyscalls&) = delete;

    bool attached() const { return attached_; }
    const std::string& error() const { return error_; }

    // Runs system call `number` with these arguments in the process: its result (-errno when it failed, or
    // when it could not be run).
    long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);
    // The page made in the process for arguments and results (4096 bytes), 0 when it could not be made.
    std::uintptr_t scratch() const { return scratch_; }
    bool write(std::uintptr_t address, const void* bytes, std::size_t size);
    std::vector<std::uint8_t> read(std::uintptr_t address, std::size_t size);

    // Gives its registers back and lets it go: it runs on, untraced, until attach() holds it again.
    void detach();
    bool attach();

  private:
    bool stop();
    // The page for arguments, made in it.
    void make_scratch();
    // The thread the calls run on.
    pid_t tid_;
    bool attached_ = false;
    std::string error_;
    int memory_ = -1;
    std::uintptr_t syscall_at_ = 0;
    std::uintptr_t scratch_ = 0;
    // The registers it was stopped with, and a signal that came meanwhile, given back when it goes.
    std::vector<std::uint8_t> saved_;
    int pending_signal_ = 0;
};

}  // namespace tolm::testing
