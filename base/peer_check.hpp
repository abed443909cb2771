// What root's daemons refuse in a local peer process before any look at its threads
// (base/process_hold.hpp), whose cost the process sets: at a glance, which costs a few reads of fixed size
// whatever the process does, pid or user namespaces other than the daemon's (where a process may name any
// of theirs as the sender of what it sends) and more threads than the application runs; and by its code, a
// variable of its environment that loads code the program does not carry or leaves the application open,
// and code mapped to run that is neither its program nor a system library only root can change, which cost
// reads the size of its environment and of its list of mappings (bounded by the kernel, set by the
// process). The helper and tolm-launchd judge their peers through it. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/namespaces.hpp"
#include "base/result.hpp"

namespace tolm::base {

// The first variable of the environment block `environ` ("NAME=VALUE\0...") that makes the loader run code
// the program does not carry or points the toolkit, GIO or the C library's character-set conversion at
// modules of the caller's choosing, or the developer's variable that leaves the application open to its
// user; nothing when none.
std::optional<std::string_view> loader_override(std::string_view environ);

// Nothing when every file mapped executable into the process (its /proc directory `proc_dir`) is the program
// `program` (its stat) or a system library only root can change; else the first that is not. Memory the
// process made executable without a file cannot be judged and is not.
Result<void, std::string> check_mappings(int proc_dir, const struct ::stat& program);

struct PeerRefusal {
    std::string why;
    // What the process started with or loaded (its namespaces, its environment, code mapped to run): it
    // stays with that process for its life, so a later look would find the same.
    bool for_life = false;
};

// Why the process `pid`, whose /proc directory `proc_dir` is, may not be served, by the glance above;
// nothing when it passes. Without `ours` (the daemon's own namespaces, unreadable) no process passes.
std::optional<PeerRefusal> refused_at_a_glance(int proc_dir, pid_t pid,
                                               const std::optional<Namespaces>& ours);

// Why the process `pid`, which runs `program` (its stat, through its /proc directory's "exe"), may not be
// served by its code (above); nothing when it passes.
std::optional<PeerRefusal> refused_for_its_code(int proc_dir, pid_t pid, const struct ::stat& program);

}  // namespace tolm::base
