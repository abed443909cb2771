// The scutil stand-in's model and verbs. The model ("scutil.json"): the network services with their ids,
// interfaces and DNS dictionaries, other keys set by scripts, and whether the system back end is on (then the
// DNS in force is /etc/resolv.conf's, or the file the state names, and a DNS set on the primary service
// rewrites it in place). The primary service is the one whose interface carries the default route.
//
// Verbs: "--dns" (the resolver configuration in force, as "resolver #1" with "nameserver[N] : addr" lines),
// and a script on standard input with "open", "show KEY", "list [PATTERN]", "d.init", "d.add KEY [*] V...",
// "d.show", "set KEY", "remove KEY", "quit". Keys: "State:/Network/Global/IPv4",
// "State:/Network/Global/DNS", "State:/Network/Service/ID/DNS" and whatever a script sets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/standin.hpp"

namespace tolm::platform::scutil {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// One enabled service on `interface`, no DNS of its own; the system back end on when asked.
nlohmann::json fresh_state(bool system, const std::string& interface);

// The fault that fires for a script command word, if any: a hang never returns; a failure ends the script
// with its answer; no_effect makes that command's write not stick.
using LineFault = std::function<std::optional<standin::Fault>(std::string_view verb)>;

// One run: `args` ("--dns", or none for a script on `input`), with the routes state for the default route.
standin::Answer run_scutil(nlohmann::json& state, const nlohmann::json& routes_state,
                           const std::vector<std::string>& args, std::string_view input,
                           const LineFault& fault);

}  // namespace tolm::platform::scutil
