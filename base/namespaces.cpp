/*
 * Identifies a process's pid and user namespaces through its /proc directory; the path overload
 * opens the directory and passes the descriptor on.
 */
#include "base/namespaces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolm::base {

std::optional<Namespaces> namespaces_of(int proc_dir) {
    struct stat pid_ns {
    }, user_ns{};
    // Flags of 0 follow the link, so device and inode are the namespace's, not the link's.
    if (::fstatat(proc_dir, "ns/pid", &pid_ns, 0) != 0 || ::fstatat(proc_dir, "ns/user", &user_ns, 0) != 0)
        return std::nullopt;
    return Namespaces{{pid_ns.st_dev, pid_ns.st_ino}, {user_ns.st_dev, user_ns.st_ino}};
}

std::optional<Namespaces> namespaces_of(const std::string& proc_path) {
    const int fd = ::open(proc_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto found = namespaces_of(fd);
    ::close(fd);
    return found;
}

}  // namespace tolm::base
