/*
 * Gives a test a model of proxy settings, held in one networksetup.json inside a temporary
 * directory. The constructor sets the environment and the command path and writes the first state.
 * After that run() works on it through the program, while the other helpers read the file afresh
 * or rewrite it whole. Nothing is cached here, so a read sees what the last run left.
 */
#include "testing/networksetup.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process.hpp"
#include "base/system_command.hpp"
#include "testing/build_tree.hpp"

namespace tolm::testing {

namespace fs = std::filesystem;

namespace {

nlohmann::json off() {
    return {{"enabled", false}, {"server", ""}, {"port", 0}};
}

}  // namespace

// dir_ is declared before state_env_, so the directory's path is there to be named, and the
// variable is put back before dir_ is destroyed.
NetworksetupStandin::NetworksetupStandin(const std::vector<std::string>& services)
    : state_env_("TOLM_PLATFORM_STATE_DIR", dir_.path().c_str()) {
    const std::string folder = program().parent_path().string();
    path_env_.emplace(base::kSystemCommandPathVar, folder.c_str());
    base::set_system_command_path({folder});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& name : services) {
        list.push_back({{"name", name},
                        {"enabled", true},
                        {"http", off()},
                        {"https", off()},
                        {"socks", off()},
                        {"auto", {{"enabled", false}, {"url", ""}}}});
    }
    write_state({{"gsettings", false}, {"services", list}, {"faults", nlohmann::json::array()}});
}

NetworksetupStandin::~NetworksetupStandin() {
    base::reset_system_command_path();
}

fs::path NetworksetupStandin::program() {
    return build_dir() / "platform/networksetup/networksetup";
}

nlohmann::json NetworksetupStandin::state() const {
    // The constructor has written this file. Should it be gone, the text is empty and parse
    // throws.
    std::ifstream in(dir_.path() / "networksetup.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

void NetworksetupStandin::write_state(const nlohmann::json& state) {
    std::ofstream(dir_.path() / "networksetup.json") << state.dump(2);
}

void NetworksetupStandin::add_fault(nlohmann::json fault) {
    auto s = state();
    s["faults"].push_back(std::move(fault));
    write_state(s);
}

void NetworksetupStandin::follow_gnome() {
    auto s = state();
    s["gsettings"] = true;
    s.erase("gnome_seen");
    write_state(s);
}

// Both an error from base::run and an unsuccessful exit throw, the second with the program's two
// output streams in the message.
std::string NetworksetupStandin::run(const std::vector<std::string>& args) const {
    base::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    auto ran = base::run(program().string(), args, o);
    if (!ran)
        throw std::runtime_error(ran.error().message());
    if (!ran->status.success()) {
        throw std::runtime_error("networksetup " + (args.empty() ? std::string() : args[0]) + ": " +
                                 ran->stdout_bytes + ran->stderr_bytes);
    }
    return ran->stdout_bytes;
}

nlohmann::json NetworksetupStandin::service(const std::string& name) const {
    const auto all = state();
    for (const auto& s : all.at("services")) {
        if (s.at("name") == name)
            return s;
    }
    throw std::runtime_error("no service " + name);
}

nlohmann::json NetworksetupStandin::setting(const std::string& service_name, const std::string& kind) const {
    // An unknown service throws in service(), but an unknown kind gives an empty object.
    return service(service_name).value(kind, nlohmann::json::object());
}

}  // namespace tolm::testing
