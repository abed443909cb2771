// The netstat stand-in (see netstat_tool.hpp): faults from "netstat.json", fixture rows from "routes.json"
// in the platform state directory.
#include <string>
#include <vector>

#include "platform/netstat/netstat_tool.hpp"

namespace standin = tolm::platform::standin;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = args.empty() ? std::string() : args.front();
    return standin::run_tool("netstat", verb, [&](standin::StateFile&, bool) -> standin::Answer {
        auto routes = standin::StateFile::open(standin::kRoutesState);
        if (!routes)
            return standin::Answer{"", "netstat: " + routes.error() + "\n", 1};
        return tolm::platform::netstat::run_netstat(routes->data(), args);
    });
}
