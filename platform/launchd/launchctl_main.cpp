// launchctl: see launchctl.hpp.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/launchd/launchctl.hpp"

int main(int argc, char** argv) {
    // Skipping argv[0] makes the verb args[0]; with no arguments the list is empty and usage exits
    // 64.
    const auto run = tolm::launchd::launchctl(std::vector<std::string>(argv + 1, argv + argc));
    std::fputs(run.out.c_str(), stdout);
    std::fputs(run.err.c_str(), stderr);
    return run.exit;
}
