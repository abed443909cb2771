#include "testing/proc_status.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs.hpp"

namespace tolm::testing {

long proc_status_field(std::string_view field, pid_t pid) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

std::uint64_t process_cpu_ns(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::uint64_t ns = 0;
        std::ifstream(t.path() / "schedstat") >> ns;
        total += ns;
    }
    return total;
}

bool process_ended(pid_t pid) {
    // Read as a whole: a process reaped between the open and the read makes the read fail, not throw.
    const auto stat = base::read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat)
        return true;
    // "<pid> (<comm>) <state> ...": the name may hold anything but ends at the last parenthesis.
    const auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
           (*stat)[close + 2] == 'X';
}

std::uint64_t process_bytes_read(pid_t pid) {
    std::istringstream io(
        base::read_file(pid == 0 ? std::string("/proc/self/io") : fmt::format("/proc/{}/io", pid))
            .value_or(""));
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar: "))
            return std::stoull(line.substr(7));
    return 0;
}

pid_t youngest_child(std::string_view comm) {
    pid_t best = -1;
    unsigned long long best_start = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            std::string_view(stat).substr(open + 1, close - open - 1) != comm)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, skip;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid())
            continue;
        for (int i = 0; i < 17; ++i)  // fields 5..21; field 22 is the start time
            rest >> skip;
        unsigned long long start = 0;
        rest >> start;
        if (best < 0 || start >= best_start) {
            best = static_cast<pid_t>(std::stol(name));
            best_start = start;
        }
    }
    return best;
}

}  // namespace tolm::testing
