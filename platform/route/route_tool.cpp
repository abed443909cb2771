/*
 * Answers the `get default` and `delete -net` verbs with output text and an exit status, working
 * on routes state that the caller holds. run_route drops `-n`, matches the remaining words and
 * calls the helper for the verb. A delete looks through the fixture rows first and turns to `ip
 * route del` only when none matches.
 */
#include "platform/route/route_tool.hpp"

#include <fmt/format.h>

#include "platform/standin/routes.hpp"

namespace tolm::platform::route {

namespace {

constexpr const char* kNotInTable = "route: writing to routing socket: not in table\n";

standin::Answer usage() {
    return standin::Answer{"", "usage: route [-n] get default | route [-n] delete -net D [-ifscope I]\n", 64};
}

standin::Answer get_default(const nlohmann::json& routes_state) {
    auto route = standin::default_route(routes_state);
    if (!route)
        return standin::Answer{"", kNotInTable, 1};
    std::string out = "   route to: default\ndestination: default\n       mask: default\n";
    if (route->gateway)
        out += fmt::format("    gateway: {}\n", *route->gateway);
    out += fmt::format("  interface: {}\n", route->interface);
    out += fmt::format("      flags: <UP,{}DONE,STATIC,PRCLONING>\n", route->gateway ? "GATEWAY," : "");
    out +=
        " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
        "       0         0         0         0         0         0      1500         0 \n";
    return standin::Answer{out, "", 0};
}

// Without a scope, a row matches on any interface. With `sticks` false both paths still answer as
// done but remove nothing.
standin::Answer delete_net(nlohmann::json& routes_state, const std::string& destination,
                           const std::optional<std::string>& scope, bool sticks, bool& routes_changed) {
    const std::string done = fmt::format("delete net {}: gateway {}\n", destination, scope.value_or("-"));
    if (routes_state.is_object() && routes_state.contains("rows") && routes_state["rows"].is_array()) {
        auto& rows = routes_state["rows"];
        bool found = false;
        // Runs from the end so that erasing a row does not shift those still to be visited; every
        // matching row goes, not just the first.
        for (std::size_t i = rows.size(); i-- > 0;) {
            const auto& r = rows[i];
            if (r.value("destination", "") == destination && (!scope || r.value("netif", "") == *scope)) {
                found = true;
                if (sticks)
                    rows.erase(i);
            }
        }
        if (found) {
            routes_changed = sticks;
            return standin::Answer{done, "", 0};
        }
    }
    // Converted even when the delete will not stick, so a malformed destination gives status 68
    // either way.
    const auto cidr = standin::linux_destination(destination);
    if (!cidr)
        return standin::Answer{"", fmt::format("route: bad address: {}\n", destination), 68};
    if (sticks) {
        std::vector<std::string> args = {"route", "del", *cidr};
        if (scope) {
            args.push_back("dev");
            args.push_back(*scope);
        }
        // Any failure of `ip` is reported as a missing route, whatever its cause.
        if (auto deleted = standin::run_ip(args); !deleted)
            return standin::Answer{fmt::format("delete net {}: not in table\n", destination), kNotInTable, 1};
    }
    return standin::Answer{done, "", 0};
}

}  // namespace

std::string verb_of(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a != "-n")
            return a;
    }
    return {};
}

standin::Answer run_route(nlohmann::json& routes_state, const std::vector<std::string>& args, bool sticks,
                          bool& routes_changed) {
    routes_changed = false;
    // `-n` is dropped wherever it stands, so the word positions below do not depend on it.
    std::vector<std::string> words;
    for (const auto& a : args) {
        if (a != "-n")
            words.push_back(a);
    }
    if (words == std::vector<std::string>{"get", "default"})
        return get_default(routes_state);
    if (words.size() >= 3 && words[0] == "delete" && words[1] == "-net") {
        std::optional<std::string> scope;
        // Five words are a delete with an interface and three are one without; any other count,
        // such as -ifscope with no name after it, gets the usage text and status 64.
        if (words.size() == 5 && words[3] == "-ifscope")
            scope = words[4];
        else if (words.size() != 3)
            return usage();
        return delete_net(routes_state, words[2], scope, sticks, routes_changed);
    }
    return usage();
}

}  // namespace tolm::platform::route
