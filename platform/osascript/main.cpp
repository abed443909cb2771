// osascript: see osascript.hpp.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/osascript/osascript.hpp"

int main(int argc, char** argv) {
    const auto outcome = tolm::osascript::run(std::vector<std::string>(argv + 1, argv + argc));
    // Both texts are written whatever the outcome; run() leaves the one it does not use empty.
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exit;
}
