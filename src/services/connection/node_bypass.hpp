// The TUN bypass plan of a connection's nodes: the host routes that keep every node server out of the tunnel
// and, for each server name, the one address the configuration writes in its place. Names are looked up at
// the same time, each within its own limit and all within one overall limit, so a name that does not answer
// in time costs only the nodes that use it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/config/builder.hpp"

namespace tolm::base {
class Runtime;
}

namespace tolm::services {

struct NodeBypass {
    // "{IPv4}/32" or "{IPv6}/128", each once: literal servers in node order, then the addresses of the names
    // in the order their lookups finished.
    std::vector<std::string> cidrs;
    // Trimmed server name -> the address its nodes are written with (the first IPv4 one, else the first).
    std::map<std::string, std::string> resolved;
};

// A name's addresses as text, or nothing when the lookup failed. Called from several threads at once.
using BypassResolver = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

struct BypassLimits {
    std::chrono::milliseconds per_name{2'000};
    // Counted from the start of the last lookup.
    std::chrono::milliseconds overall{2'500};
};

// The plan over the system resolver. Reads only the nodes' `server`; never fails.
NodeBypass node_bypass_plan(base::Runtime& tasks, const std::vector<config::builder::NodeDescriptor>& nodes,
                            const BypassLimits& limits = {});
// The plan over `resolve`, whose calls run on the runtime's blocking pool; never fails.
NodeBypass node_bypass_plan_with(base::Runtime& tasks,
                                 const std::vector<config::builder::NodeDescriptor>& nodes,
                                 const BypassResolver& resolve, const BypassLimits& limits = {});

// The operating system's answer for the name with port 0: every returned address, IPv4 and IPv6, in its
// order; nothing on any lookup error.
std::optional<std::vector<std::string>> system_resolve(const std::string& name);

}  // namespace tolm::services
