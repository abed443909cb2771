#include "testing/proc_status.hpp"

#include <fmt/format.h>

#include <fstream>
#include <string>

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

}  // namespace tolm::testing
