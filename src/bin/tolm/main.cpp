// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <malloc.h>

#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/bin/tolm/program.hpp"

int main(int argc, char** argv) {
    // The allocator, before any thread starts. glibc gives each thread an arena of its own (some seventy in
    // this process) and raises its mmap threshold to the size of every large block freed, so that large
    // short-lived buffers (each Connect reads the 15 MB core program whole to check its signature) come to
    // stay in the arenas' heaps once freed, arena after arena: over a working session the main process grew
    // some 45 MB an hour while heaptrack saw no more than 22 MB in use. Two arenas, and glibc's starting
    // threshold held (large blocks mapped, and given back when freed), keep it to a few MB an hour and
    // about 35 MB of anonymous memory (bench/session_soak_bench.cpp).
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    auto options = tolm::program::program_options(std::vector<std::string>(argv, argv + argc),
                                                  tolm::shell::packed_assets());
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
