// The scutil stand-in (see scutil_tool.hpp): its model and faults in "scutil.json", the default route from
// the routes state, both in the platform state directory. Runs are serialised by the state's lock.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/scutil/scutil_tool.hpp"
#include "platform/standin/routes.hpp"

namespace standin = tolm::platform::standin;
namespace scutil = tolm::platform::scutil;

namespace {

std::string read_stdin() {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(0, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::optional<std::string> verb = args.empty() ? std::nullopt : std::optional<std::string>(args[0]);
    const std::string input = args.empty() ? read_stdin() : std::string();
    return standin::run_tool("scutil", verb, [&](standin::StateFile& file, bool sticks) -> standin::Answer {
        auto routes = standin::StateFile::open(standin::kRoutesState);
        if (!routes)
            return standin::Answer{"", "scutil: " + routes.error() + "\n", 1};
        routes->release();
        nlohmann::json& state = file.data();
        standin::Answer fresh;
        if (!state.is_object()) {
            // A real machine (no state directory named) keeps its resolver in /etc/resolv.conf.
            auto d = standin::default_route(routes->data());
            state = scutil::fresh_state(!standin::state_dir_named(), d ? d->interface : std::string("en0"));
            fresh.changed = true;
        }
        auto answer = scutil::run_scutil(state, routes->data(), args, input, [&](std::string_view word) {
            bool counted = false;
            auto fault = standin::take_fault(state, word, counted);
            if (counted)
                (void)file.save();
            if (fault && fault->action == standin::FaultAction::Hang) {
                file.release();
                standin::hang_forever();
            }
            return fault;
        });
        answer.changed = answer.changed || fresh.changed;
        (void)sticks;
        return answer;
    });
}
