// The route stand-in's verbs: "-n get default" (the default route's gateway and interface, as macOS prints
// them) and "-n delete -net D -ifscope I" (a fixture row of that destination and interface goes; otherwise
// the Linux route of D on I is deleted). No files and no processes but `ip` here (main.cpp does the state).
#pragma once

#include <string>
#include <vector>

#include "platform/standin/standin.hpp"

namespace tolm::platform::route {

// The word that tells what a run does ("get", "delete"), for matching faults.
std::string verb_of(const std::vector<std::string>& args);

// One run on the routes state; with `sticks` false a delete answers as done and changes nothing. Sets
// `routes_changed` when a fixture row went.
standin::Answer run_route(nlohmann::json& routes_state, const std::vector<std::string>& args, bool sticks,
                          bool& routes_changed);

}  // namespace tolm::platform::route
