#include "base/process_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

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

// A list of the process's threads is read this many times at most, until one brings no thread that an
// earlier one did not: a traced thread may start another, traced from its first instruction, and let go of
// itself before it is read.
constexpr int kThreadListings = 8;

// The threads of the process, each new one once, in turn: `each(tid, its status)` until it gives a reason,
// which is the result; "" when every thread was read, nothing when they cannot be listed. The first thread's
// status is `first`, read by the caller already (/proc/<pid>/status is that thread's).
template <class Each>
std::optional<std::string> each_thread(int proc_dir, pid_t pid, const std::string& first, const Each& each) {
    std::set<long> read;
    for (int listing = 0; listing < kThreadListings; ++listing) {
        UniqueFd tasks(::openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listed = tasks ? ::fdopendir(::fcntl(tasks.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
        if (listed == nullptr)
            return std::nullopt;
        std::vector<long> fresh;
        while (const dirent* entry = ::readdir(listed)) {
            char* end = nullptr;
            const long tid = std::strtol(entry->d_name, &end, 10);
            if (tid > 0 && *end == '\0' && read.insert(tid).second)
                fresh.push_back(tid);
        }
        ::closedir(listed);
        if (fresh.empty())
            return std::string();
        for (const long tid : fresh) {
            if (tid == pid) {
                if (auto why = each(tid, first); !why.empty())
                    return why;
                continue;
            }
            const auto status = read_proc_file(tasks.get(), fmt::format("{}/status", tid).c_str(), 64 * 1024);
            // A thread that ended meanwhile steers nothing any more.
            if (!status)
                continue;
            if (auto why = each(tid, *status); !why.empty())
                return why;
        }
    }
    return fmt::format("pid {} 的线程不停地增加，读不完", pid);
}

}  // namespace

std::optional<std::string> steerable_by_its_user(int proc_dir, pid_t pid) {
    const std::string unreadable = fmt::format("读不到 pid {} 的状态", pid);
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
    const auto steered =
        each_thread(proc_dir, pid, *status, [&](long tid, const std::string& thread_status) -> std::string {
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
