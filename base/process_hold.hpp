// Whether the other processes of a process's user may steer it: a tracer attached to it, or its memory open
// to them (the kernel's "dumpable" state, which decides who may attach to it and read or write its memory
// and environment), and the developer's variable that leaves the application open. The application closes
// itself first thing; root's daemons, which serve only the unaltered application, read the state from /proc
// as root sees it, at their check and again before each request, since it may change at any moment. Any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::base {

// "1" in the application's environment leaves it open to a debugger of its user's, for development.
inline constexpr std::string_view kDebuggableVariable = "TOLM_DEBUGGABLE";

// Called first thing by a program that root serves: from then on no other process of its user may attach to
// it or read or write its memory or environment, nor does it leave a core dump, unless TOLM_DEBUGGABLE=1.
// The programs it starts are their own again.
void keep_memory_private();

// A file of the /proc directory `proc_dir`, read whole; nothing once the process is gone, or when the file
// holds more than `cap` bytes.
std::optional<std::string> read_proc_file(int proc_dir, const char* name, std::size_t cap);

// The `index`th number (from 0) of the line of a /proc status file that starts with `name` ("PPid:",
// "Uid:"); the file's first line ("Name:") is never found. Nothing when it cannot be read.
std::optional<long> status_number(const std::string& status, std::string_view name, int index = 0);

// A process that runs more threads than this is none that root's daemons serve: the application's task
// pools stop at 768 threads between them and its toolkit runs a few dozen besides. Its threads are not read
// at all: reading them costs in proportion to their number.
inline constexpr std::size_t kMaxJudgedThreads = 1024;
// How long a look at a process's threads may take: a process whose threads come and go without pause would
// otherwise be read for as long as it likes. A look not done by then is a refusal.
inline constexpr std::chrono::milliseconds kJudgementBudget{1000};

// Why another process may steer the process `pid`, whose /proc directory `proc_dir` is, right now: one of its
// threads, whichever, is traced, or it is open to the processes of its user; nothing when neither. A process
// of root's is open to root alone, who may do anything anyway. Also a reason when it runs more than
// kMaxJudgedThreads threads, or when its threads could not all be read by `deadline`.
std::optional<std::string> steerable_by_its_user(int proc_dir, pid_t pid,
                                                 std::chrono::steady_clock::time_point deadline);

// Why steerable_by_its_user would refuse the process `pid` by its number of threads alone (more than
// kMaxJudgedThreads, or its status unreadable); nothing when it runs no more. One small read, however many
// threads it runs.
std::optional<std::string> too_many_threads_to_judge(int proc_dir, pid_t pid);

// Test builds only: each listing of a process's threads is walked an entry at a time, `pause` before each,
// and ends at a thread that has ended by then, as the kernel's walk does when it reaches a thread that ends
// under it (which leaves out every thread after it), so that a test can make that moment likely.
void slow_thread_listings_for_test(std::chrono::microseconds pause);
// Test builds only: `hook` is called with the thread ids of each listing (after the walk above), before any
// of them is read; an empty function ends that.
void after_thread_listings_for_test(std::function<void(const std::vector<long>&)> hook);

// A process's environment is at most a few hundred kilobytes (the kernel caps arguments and environment
// together); more is no process a daemon of ours serves.
inline constexpr std::size_t kMaxEnvironBytes = 4 * 1024 * 1024;

// The variables of an environment block ("NAME=VALUE\0..."), in order; an entry without "=" is none.
struct EnvironEntry {
    std::string_view name;
    std::string_view value;
};
std::vector<EnvironEntry> environ_entries(std::string_view block);

// Whether an environment block sets TOLM_DEBUGGABLE (to anything but the empty text). The block is the
// process's own memory, which it may have rewritten: this catches the plain case, the dumpable state
// above the rest.
bool sets_debuggable(std::string_view block);

}  // namespace tolm::base
