#include "base/process_hold.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::optional<std::string> steerable_by_its_user(int proc_dir, pid_t pid) {
    const auto status = read_proc_file(proc_dir, "status", 64 * 1024);
    const auto tracer = status ? status_number(*status, "TracerPid:") : std::nullopt;
    const auto effective_uid = status ? status_number(*status, "Uid:", 1) : std::nullopt;
    struct stat memory {};
    if (!tracer || !effective_uid || ::fstatat(proc_dir, "mem", &memory, 0) != 0)
        return fmt::format("读不到 pid {} 的状态", pid);
    if (*tracer != 0)
        return fmt::format("pid {} 正被进程 {} 跟踪", pid, *tracer);
    // The kernel hands a process's files in /proc to root while the process is not dumpable, and to its
    // effective user while it is: exactly when the processes of that user may attach to it and open its
    // memory. (A tracer may have turned the application's own call that closes it into one that opens it.)
    if (*effective_uid != 0 && memory.st_uid != 0)
        return fmt::format("pid {} 对它的用户敞开：同一用户的进程可以附加到它、读写它的内存", pid);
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
