// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process_hold.hpp"
#include "platform/shell/assets.hpp"
#include "src/bin/tolm/program.hpp"

int main(int argc, char** argv) {
    // Before anything else: no other process of the user may attach to this one or read or write its memory
    // (ptrace, /proc/<pid>/mem, process_vm_readv and _writev), which holds the user's keys and is the one the
    // privileged helper serves; nor does it leave a core dump. TOLM_DEBUGGABLE=1 leaves it open to a
    // debugger of the user's, for development, and the helper then serves it no more than a traced one.
    tolm::base::keep_memory_private();
    // Then, before anything of its own is opened, the descriptors it was handed besides its standard output
    // and error, which it has no use for: a process of its user holding the other end of one (a socket, a
    // pipe) could feed it bytes and read its memory back through a hold on one of its threads. Standard
    // input, which it never reads, becomes /dev/null.
    ::close_range(3, ~0U, 0);
    if (const int null = ::open("/dev/null", O_RDONLY); null > 0) {
        ::dup2(null, 0);
        if (null > 2)
            ::close(null);
    }
    // The allocator, before any thread starts. glibc gives each thread an arena of its own (some seventy in
    // this process) and raises its mmap threshold to the size of every large block freed, so that large
    // short-lived buffers (each Connect reads the 15 MB core program whole to check its signature) come to
    // stay in the arenas' heaps once freed, arena after arena: over a working session the main process grew
    // some 45 MB an hour while heaptrack saw no more than 22 MB in use. Two arenas, and glibc's starting
    // threshold held (large blocks mapped, and given back when freed), keep it to a few MB an hour and
    // about 35 MB of anonymous memory (bench/session_soak_bench.cpp).
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // WebKit's web and network processes are started from this one: they inherit its environment, not its
    // mallopt, and the web process had the same fault: its threads' arenas grew by some 25 MB over the first
    // twelve minutes of a session and had not stopped, while the page's JavaScript heap stayed at 4 to 7 MB
    // after each full collection and its element count stayed put. glibc reads the same two settings from the
    // environment when a process starts; a value already set (a run tuning the allocator) is left as it is.
    setenv("MALLOC_ARENA_MAX", "2", 0);
    setenv("MALLOC_MMAP_THRESHOLD_", "131072", 0);
    auto options = tolm::program::program_options(std::vector<std::string>(argv, argv + argc),
                                                  tolm::shell::packed_assets());
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
