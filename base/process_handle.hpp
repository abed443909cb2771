// A process named by a pidfd instead of its number, for acting on a process that is not our child: what is
// read of its /proc directory while the handle shows it not reaped is its own, and a signal through the
// handle reaches it alone, never a process that took its number after it ended (any user's, on a busy
// machine at once). The handle owns its descriptor; a reading is held with the handle it was made under.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace tolm::base {

// Why no process could be held: none has the number now (or none we may signal, which counts as none, and
// ids that no process can have: 0, or beyond the range of pid_t, which a signal would take for a group), or
// no descriptor could be had.
enum class Unheld { Gone, Failed };

class ProcessHandle {
  public:
    // The process that has the number `pid` now.
    static Result<ProcessHandle, Unheld> open(std::uint32_t pid);

    std::uint32_t pid() const { return pid_; }
    // Whether it has not been reaped yet and is ours to signal; until it is reaped no other process has its
    // number.
    bool alive() const;
    // `signal` to it alone; false once it has been reaped, or when it is not ours to signal.
    bool signal(int signal) const;
    // Whether it has ended (reaped or not) within `wait`: it runs no more, whatever has its number next.
    bool ended_within(std::chrono::milliseconds wait) const;
    // SIGTERM, then SIGKILL once `grace` has passed without its end; whether it ended within `grace` and
    // `kill_wait` after that.
    bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const;

  private:
    ProcessHandle(UniqueFd pidfd, std::uint32_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
    UniqueFd pidfd_;
    std::uint32_t pid_ = 0;
};

template <class T>
struct HeldReading {
    ProcessHandle process;
    T reading;
};

// The process that has the number `pid` now, held, and what `read` (called once, with no arguments; it reads
// /proc/<pid>) made of it then. Gone as well when the process was reaped before `read` was done: the reading
// may then be of the process that took its number.
template <class Read>
Result<HeldReading<std::invoke_result_t<Read&>>, Unheld> read_held(std::uint32_t pid, Read&& read) {
    auto process = ProcessHandle::open(pid);
    if (!process)
        return err(process.error());
    auto reading = read();
    if (!process->alive())
        return err(Unheld::Gone);
    return HeldReading<std::invoke_result_t<Read&>>{std::move(*process), std::move(reading)};
}

}  // namespace tolm::base
