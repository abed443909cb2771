#include "testing/network_standins.hpp"

#include <fstream>
#include <sstream>

#include "base/system_command.hpp"
#include "testing/build_tree.hpp"

namespace tolm::testing {

namespace fs = std::filesystem;

NetworkStandins::NetworkStandins(const std::vector<std::string>& services) : networksetup_(services) {
    const auto dirs = folders();
    std::string joined;
    for (const auto& d : dirs)
        joined += (joined.empty() ? "" : ":") + d;
    // Laid over the value networksetup_ has already set. path_env_ is the later member, so it is
    // destroyed first and the variable is restored in reverse order.
    path_env_.emplace(base::kSystemCommandPathVar, joined.c_str());
    base::set_system_command_path(dirs);
}

NetworkStandins::~NetworkStandins() {
    base::reset_system_command_path();
}

std::vector<std::string> NetworkStandins::folders() {
    std::vector<std::string> out;
    for (const char* tool : {"networksetup", "scutil", "route", "netstat", "dscacheutil", "killall"})
        out.push_back((build_dir() / "platform" / tool).string());
    return out;
}

nlohmann::json NetworkStandins::state(const std::string& tool) const {
    std::ifstream in(state_dir() / (tool + ".json"));
    if (!in)
        return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

void NetworkStandins::write_state(const std::string& tool, const nlohmann::json& state) {
    std::ofstream(state_dir() / (tool + ".json")) << state.dump(2);
}

void NetworkStandins::add_fault(const std::string& tool, nlohmann::json fault) {
    nlohmann::json s = state(tool);
    if (!s.is_object())
        s = nlohmann::json::object();
    // On a new object the key appears as null, which push_back turns into an array.
    s["faults"].push_back(std::move(fault));
    write_state(tool, s);
}

void NetworkStandins::add_route_row(nlohmann::json row) {
    nlohmann::json s = state("routes");
    if (!s.is_object())
        s = nlohmann::json::object();
    s["rows"].push_back(std::move(row));
    write_state("routes", s);
}

}  // namespace tolm::testing
