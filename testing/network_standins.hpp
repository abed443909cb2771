// The network stand-ins of platform/ (networksetup, scutil, route, netstat, dscacheutil, killall) set up for
// a test: one fresh state directory named by TOLM_PLATFORM_STATE_DIR, their build folders first in the
// system-command path (the process setting and TOLM_SYSTEM_COMMAND_PATH, which children inherit), and
// helpers to write their state files, add faults and fixture routes, and read what they hold. Puts the
// environment and the setting back when it goes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {

class NetworkStandins {
  public:
    // networksetup with these enabled services and no proxy set; the others with no state file yet.
    explicit NetworkStandins(const std::vector<std::string>& services = {"Wi-Fi"});
    ~NetworkStandins();
    NetworkStandins(const NetworkStandins&) = delete;
    NetworkStandins& operator=(const NetworkStandins&) = delete;

    // <build>/platform/<tool>/ of each stand-in.
    static std::vector<std::string> folders();

    NetworksetupStandin& networksetup() { return networksetup_; }
    const std::filesystem::path& state_dir() const { return networksetup_.state_dir(); }
    // "<tool>.json" (null when there is none); "routes" is the fixture routing table.
    nlohmann::json state(const std::string& tool) const;
    void write_state(const std::string& tool, const nlohmann::json& state);
    // Appends a fault ({"verb": ..., "action": "hang" | "fail" | "no_effect", ...}) to a tool's state.
    void add_fault(const std::string& tool, nlohmann::json fault);
    // Appends a fixture row ({"destination", "gateway", "flags", "netif"[, "device"]}) to the routing table.
    void add_route_row(nlohmann::json row);

  private:
    NetworksetupStandin networksetup_;
    std::optional<ScopedEnv> path_env_;
};

}  // namespace tolm::testing
