// The networksetup stand-in (platform/networksetup) set up for a test: a fresh state directory named by
// TOLM_PLATFORM_STATE_DIR, the stand-in's folder first in the system-command path (the process setting and
// TOLM_SYSTEM_COMMAND_PATH, which children inherit), and helpers to write the services, add faults, run the
// tool as a user would and read what it holds. Restores the environment and the setting when it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace tolm::testing {

class NetworksetupStandin {
  public:
    // Enabled services with no proxy set, in this order.
    explicit NetworksetupStandin(const std::vector<std::string>& services = {"Wi-Fi"});
    ~NetworksetupStandin();
    NetworksetupStandin(const NetworksetupStandin&) = delete;
    NetworksetupStandin& operator=(const NetworksetupStandin&) = delete;

    // <build>/platform/networksetup/networksetup.
    static std::filesystem::path program();

    const std::filesystem::path& state_dir() const { return dir_.path(); }
    nlohmann::json state() const;
    void write_state(const nlohmann::json& state);
    // Appends one fault object ({"verb": ..., "action": "error_output" | "fail" | "hang", ...}).
    void add_fault(nlohmann::json fault);
    // Makes GNOME's proxy settings follow the model (the test must point GSettings at a keyfile).
    void follow_gnome();

    // Runs the stand-in with these arguments; its standard output (a failed run throws, which fails the
    // test).
    std::string run(const std::vector<std::string>& args) const;
    // A service's setting of "http", "https" or "socks" as {"enabled", "server", "port"}.
    nlohmann::json setting(const std::string& service, const std::string& kind) const;
    // The whole service object.
    nlohmann::json service(const std::string& name) const;

  private:
    TempDir dir_;
    ScopedEnv state_env_;
    std::optional<ScopedEnv> path_env_;
};

}  // namespace tolm::testing
