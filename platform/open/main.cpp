// open: the stand-in for macOS's open tool (see open_tool.hpp).
#include <cstdio>
#include <cstdlib>

#include "base/startup.hpp"
#include "platform/open/open_tool.hpp"

int main(int argc, char** argv) {
    tolm::base::startup();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::filesystem::path> state_dir;
    // An empty variable counts as unset. The run then goes to the real desktop instead of being
    // recorded, so a test has to set a real folder name here.
    if (const char* dir = std::getenv(tolm::open_tool::kStateDirVar); dir != nullptr && *dir != '\0')
        state_dir = dir;
    const auto outcome = tolm::open_tool::run(args, state_dir);
    if (!outcome.error.empty())
        std::fprintf(stderr, "%s\n", outcome.error.c_str());
    return outcome.exit_code;
}
