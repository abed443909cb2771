// launchctl of this platform: the verbs the application and its administrator prompt use, each one request
// to tolm-launchd: "print system/<label>" (the job and its "state = "), "print gui/<uid>/<label>",
// "kickstart [-k] system/<label>" and "approve system/<label>" (root only).
#pragma once

#include <string>
#include <vector>

namespace tolm::launchd {

struct LaunchctlRun {
    int exit = 0;
    std::string out;
    std::string err;
};

LaunchctlRun launchctl(const std::vector<std::string>& args);

}  // namespace tolm::launchd
