// The killall stand-in, for the one use the application makes of it: "-HUP mDNSResponder" (the macOS
// resolver daemon re-reads its settings) has nothing to signal here and succeeds; any other use answers
// status 2. Faults from "killall.json" in the platform state directory.
#include <string>
#include <vector>

#include "platform/standin/standin.hpp"

namespace standin = tolm::platform::standin;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = args.empty() ? std::string() : args.front();
    return standin::run_tool("killall", verb, [&](standin::StateFile&, bool) -> standin::Answer {
        if (args == std::vector<std::string>{"-HUP", "mDNSResponder"})
            return standin::Answer{};
        return standin::Answer{"", "killall: only \"-HUP mDNSResponder\" is stood in for\n", 2};
    });
}
