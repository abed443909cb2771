// The route stand-in (see route_tool.hpp): faults from "route.json", fixture rows from "routes.json" in the
// platform state directory.
#include <string>
#include <vector>

#include "platform/route/route_tool.hpp"
#include "platform/standin/routes.hpp"

namespace standin = tolm::platform::standin;

// The verb is passed separately so that faults can be matched on it, while the callback works on
// the full arguments without the program name.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return standin::run_tool("route", tolm::platform::route::verb_of(args),
                             [&](standin::StateFile&, bool sticks) -> standin::Answer {
                                 // The routes live in a state file of their own, apart from the
                                 // one handed to the callback, which goes unused.
                                 auto routes = standin::StateFile::open(standin::kRoutesState);
                                 if (!routes)
                                     return standin::Answer{"", "route: " + routes.error() + "\n", 1};
                                 bool changed = false;
                                 auto answer =
                                     tolm::platform::route::run_route(routes->data(), args, sticks, changed);
                                 // Only a removed fixture row needs saving. If the save fails, the
                                 // answer already prepared is replaced by an error with status 1.
                                 if (changed) {
                                     if (auto saved = routes->save(); !saved)
                                         return standin::Answer{"", "route: " + saved.error() + "\n", 1};
                                 }
                                 return answer;
                             });
}
