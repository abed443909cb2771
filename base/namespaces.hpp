// The kernel's names for a process's pid and user namespaces, to tell whether a peer shares ours.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolm::base {

// A namespace as the kernel names it (the device and inode of /proc/<pid>/ns/<kind>).
struct NamespaceId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NamespaceId&) const = default;
};
struct Namespaces {
    NamespaceId pid;
    NamespaceId user;
    bool operator==(const Namespaces&) const = default;
};
// The pid and user namespaces of the process whose /proc directory is open as `proc_dir`, or is at
// `proc_path`; nothing when they cannot be read.
std::optional<Namespaces> namespaces_of(int proc_dir);
std::optional<Namespaces> namespaces_of(const std::string& proc_path);

}  // namespace tolm::base
