/*
 * Turns command-line words into one JSON request and the daemon's answer into an exit code, with
 * its text bound for either stdout or stderr.
 */
#include "platform/launchd/launchctl.hpp"

#include <nlohmann/json.hpp>

#include "platform/launchd/control.hpp"

namespace tolm::launchd {

LaunchctlRun launchctl(const std::vector<std::string>& args) {
    const auto usage =
        LaunchctlRun{64, "", "Usage: launchctl print|kickstart [-k]|approve <service-target>\n"};
    if (args.empty())
        return usage;
    nlohmann::json message = {{"verb", args[0]}};
    if (args[0] == "kickstart" && args.size() == 3 && args[1] == "-k") {
        message["kill"] = true;
        message["target"] = args[2];
    } else if ((args[0] == "print" || args[0] == "kickstart" || args[0] == "approve") && args.size() == 2) {
        message["target"] = args[1];
    } else {
        return usage;
    }
    auto answer = request(message);
    if (!answer)
        return {3, "", answer.error() + "\n"};
    // An answer without "exit" counts as failure 1; a print of an unknown job answers 113, so its
    // text goes to err and out stays empty.
    const int exit = answer->value("exit", 1);
    const std::string output = answer->value("output", "");
    return exit == 0 ? LaunchctlRun{0, output, ""} : LaunchctlRun{exit, "", output};
}

}  // namespace tolm::launchd
