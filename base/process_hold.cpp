#include "base/process_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/guard.hpp"

namespace tolm::base {

void keep_memory_private() {
    if (const char* debuggable = std::getenv(std::string(kDebuggableVariable).c_str());
        debuggable == nullptr || std::string_view(debuggable) != "1")
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::optional<std::string> read_proc_file(int proc_dir, const char* name, std::size_t cap) {
    UniqueFd fd(::openat(proc_dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string out;
    char chunk[8192];
    while (out.size() <= cap) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<long> status_number(const std::string& status, std::string_view name, int index) {
    const auto at = status.find("\n" + std::string(name));
    if (at == std::string::npos)
        return std::nullopt;
    const auto end = status.find('\n', at + 1);
    std::istringstream fields(status.substr(at + 1 + name.size(), end - at - 1 - name.size()));
    long value = 0;
    for (int i = 0; i <= index; ++i)
        if (!(fields >> value))
            return std::nullopt;
    return value;
}

namespace {

// Whether the memory of the process, whose effective user is `effective_uid`, is open to that user now: the
// kernel hands a process's files in /proc to root while the process is not dumpable, and to its effective
// user while it is, exactly when the processes of that user may attach to it and open its memory. (A tracer
// may have turned the application's own call that closes it into one that opens it.) Nothing when it cannot
// be told.
std::optional<bool> open_to_its_user(int proc_dir, long effective_uid) {
    struct stat memory {};
    if (::fstatat(proc_dir, "mem", &memory, 0) != 0)
        return std::nullopt;
    return effective_uid != 0 && memory.st_uid != 0;
}

std::string unreadable_status(pid_t pid) {
    return fmt::format("读不到 pid {} 的状态", pid);
}

std::optional<std::string> too_many_threads(pid_t pid, long threads) {
    if (threads <= static_cast<long>(kMaxJudgedThreads))
        return std::nullopt;
    return fmt::format("pid {} 有 {} 个线程，多于 {} 个：不是我们服务的程序", pid, threads,
                       kMaxJudgedThreads);
}

std::atomic<long long> listing_pause_us{0};
std::mutex listing_hook_mutex;
std::function<void(const std::vector<long>&)> listing_hook;

// The thread `tid` of the process whose task folder `tasks` is, as the kernel names its folder there: a
// thread that took the number after it ended gets a folder of its own, of another inode, while the folder of
// a thread that runs keeps its inode (were it ever forgotten, the thread would be read again, no worse).
// Nothing once it has ended.
std::optional<ino_t> thread_folder(int tasks, long tid) {
    struct stat folder {};
    if (::fstatat(tasks, std::to_string(tid).c_str(), &folder, 0) != 0)
        return std::nullopt;
    return folder.st_ino;
}

// The thread ids a listing of the task folder brings. The kernel's walk of it may leave threads out (it ends
// at a thread that ends under it, and whoever began after that one is missed), so a listing is a start, not
// the whole.
std::optional<std::vector<long>> listed_threads(int tasks) {
    DIR* listing = ::fdopendir(::fcntl(tasks, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr)
        return std::nullopt;
    ::rewinddir(listing);
    std::vector<long> tids;
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (tid > 0 && *end == '\0')
            tids.push_back(tid);
    }
    ::closedir(listing);
    if (const auto pause = std::chrono::microseconds(listing_pause_us.load()); pause.count() > 0)
        for (auto it = tids.begin(); it != tids.end(); ++it) {
            std::this_thread::sleep_for(pause);
            if (::faccessat(tasks, std::to_string(*it).c_str(), F_OK, 0) != 0) {
                tids.erase(it, tids.end());
                break;
            }
        }
    std::function<void(const std::vector<long>&)> hook;
    {
        const std::lock_guard lock(listing_hook_mutex);
        hook = listing_hook;
    }
    if (hook)
        hook(tids);
    return tids;
}

// The threads of the process, each once, in turn: `each(tid, its status)` until it gives a reason, which is
// the result; "" when every thread was read, nothing when they cannot be listed. The first thread's status
// is `first`, read by the caller already (/proc/<pid>/status is that thread's).
//
// Every thread the process has is read, even while its threads come and go. A listing may leave threads out
// and a thread read as it ends tells nothing (a traced one may have started its successor, traced too, and
// ended), so the threads read count only while they still run, as themselves (their folders): the look is
// done once the process, asked after they were read, has no more threads than those. Each of them was read
// untraced while the process was closed to its user, and a thread of a closed process can be traced from then
// on only from its first instruction, which none of them is at any more. Until then the listing is read
// again, up to `deadline`.
template <class Each>
std::optional<std::string> each_thread(int proc_dir, pid_t pid, const std::string& first,
                                       std::chrono::steady_clock::time_point deadline, const Each& each) {
    const auto too_many = [pid](long threads) { return too_many_threads(pid, threads); };
    const auto threads_in = [](const std::string& status) { return status_number(status, "Threads:"); };
    const auto counted = threads_in(first);
    if (!counted)
        return std::nullopt;
    if (auto why = too_many(*counted))
        return why;
    const UniqueFd tasks(::openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks)
        return std::nullopt;
    std::map<long, ino_t> read;  // each thread read untraced, by its folder
    if (auto why = each(pid, first); !why.empty())
        return why;
    if (const auto folder = thread_folder(tasks.get(), pid))
        read.emplace(pid, *folder);
    // One round at least, however late the look began.
    for (bool first_round = true; first_round || std::chrono::steady_clock::now() < deadline;
         first_round = false) {
        const auto listed = listed_threads(tasks.get());
        if (!listed)
            return std::nullopt;
        for (const long tid : *listed) {
            if (read.contains(tid))
                continue;
            const auto status = read_proc_file(tasks.get(), fmt::format("{}/status", tid).c_str(), 64 * 1024);
            // A thread that ends as it is read is not counted; whether it mattered, the count below tells.
            if (!status)
                continue;
            if (auto why = each(tid, *status); !why.empty())
                return why;
            if (const auto folder = thread_folder(tasks.get(), tid))
                read.emplace(tid, *folder);
        }
        const auto now = read_proc_file(proc_dir, "status", 64 * 1024);
        const auto threads = now ? threads_in(*now) : std::nullopt;
        if (!threads)
            return std::nullopt;
        if (auto why = too_many(*threads))
            return why;
        if (auto why = each(pid, *now); !why.empty())
            return why;
        std::erase_if(read, [&](const auto& thread) {
            return thread_folder(tasks.get(), thread.first) != thread.second;
        });
        if (static_cast<long>(read.size()) >= *threads)
            return std::string();
    }
    return fmt::format("pid {} 的线程在检查期间不停地增减，没能在时限内读完", pid);
}

}  // namespace

void slow_thread_listings_for_test(std::chrono::microseconds pause) {
    listing_pause_us = pause.count();
}

void after_thread_listings_for_test(std::function<void(const std::vector<long>&)> hook) {
    const std::lock_guard lock(listing_hook_mutex);
    listing_hook = std::move(hook);
}

std::optional<std::string> too_many_threads_to_judge(int proc_dir, pid_t pid) {
    const auto status = read_proc_file(proc_dir, "status", 64 * 1024);
    const auto threads = status ? status_number(*status, "Threads:") : std::nullopt;
    if (!threads)
        return unreadable_status(pid);
    return too_many_threads(pid, *threads);
}

std::optional<std::string> steerable_by_its_user(int proc_dir, pid_t pid,
                                                 std::chrono::steady_clock::time_point deadline) {
    const std::string unreadable = unreadable_status(pid);
    const auto status = read_proc_file(proc_dir, "status", 64 * 1024);
    const auto effective_uid = status ? status_number(*status, "Uid:", 1) : std::nullopt;
    if (!effective_uid)
        return unreadable;
    // Every thread counts: a tracer of one worker alone may make it run whatever it likes in the process,
    // while the first thread, which /proc/<pid>/status describes, runs untraced. The threads are read one
    // after the other, and the process is looked at again after each: a tracer may attach to a thread read
    // already only while the process is open, and that opening would have to begin and end between two looks.
    const auto closed = [&]() -> std::string {
        const auto opened = open_to_its_user(proc_dir, *effective_uid);
        if (!opened)
            return unreadable;
        if (*opened)
            return fmt::format("pid {} 对它的用户敞开：同一用户的进程可以附加到它、读写它的内存", pid);
        return "";
    };
    if (auto why = closed(); !why.empty())
        return why;
    const auto steered = each_thread(
        proc_dir, pid, *status, deadline, [&](long tid, const std::string& thread_status) -> std::string {
            const auto tracer = status_number(thread_status, "TracerPid:");
            if (!tracer)
                return unreadable;
            if (*tracer != 0 && tid == pid)
                return fmt::format("pid {} 正被进程 {} 跟踪", pid, *tracer);
            if (*tracer != 0)
                return fmt::format("pid {} 的线程 {} 正被进程 {} 跟踪", pid, tid, *tracer);
            return closed();
        });
    if (!steered)
        return unreadable;
    if (!steered->empty())
        return *steered;
    return std::nullopt;
}

std::vector<EnvironEntry> environ_entries(std::string_view block) {
    std::vector<EnvironEntry> out;
    while (!block.empty()) {
        const auto end = std::min(block.find('\0'), block.size());
        const std::string_view entry = block.substr(0, end);
        block.remove_prefix(std::min(end + 1, block.size()));
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos)
            out.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    }
    return out;
}

bool sets_debuggable(std::string_view block) {
    for (const auto& [name, value] : environ_entries(block))
        if (name == kDebuggableVariable && !value.empty())
            return true;
    return false;
}

}  // namespace tolm::base
