// The sw_vers stand-in, for the one use the application makes of it: "-productVersion" prints the system's
// version, here VERSION_ID of /etc/os-release. Tests stage what it does in "sw_vers.json" of the platform
// state directory: {"output": "14.5\n"} replaces what it prints, and its faults fail (any exit status) or
// hang. Any other use answers status 1.
#include <fstream>
#include <string>
#include <vector>

#include "platform/standin/standin.hpp"

namespace standin = tolm::platform::standin;

namespace {

// VERSION_ID's value without its quotes; empty when the file has none.
std::string os_release_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID="))
            continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = args.empty() ? std::string() : args.front();
    return standin::run_tool("sw_vers", verb, [&](standin::StateFile& state, bool) -> standin::Answer {
        if (args != std::vector<std::string>{"-productVersion"})
            return standin::Answer{"", "usage: sw_vers -productVersion\n", 1};
        const auto& data = state.data();
        if (data.is_object() && data.contains("output") && data["output"].is_string())
            return standin::Answer{data["output"].get<std::string>(), "", 0};
        return standin::Answer{os_release_version() + "\n", "", 0};
    });
}
