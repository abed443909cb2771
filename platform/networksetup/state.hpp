// The networksetup stand-in's model: the network services with their web, secure-web and SOCKS proxy
// settings and their automatic proxy (PAC) setting, test faults, and whether GNOME's proxy settings follow
// the model. Kept as JSON in "networksetup.json" under the platform state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tolm::platform::networksetup {

namespace fs = std::filesystem;

// The state directory of the platform stand-ins.
inline constexpr const char* kStateDirVar = "TOLM_PLATFORM_STATE_DIR";
inline constexpr const char* kStateFile = "networksetup.json";

struct ProxySetting {
    bool enabled = false;
    std::string server;
    std::uint16_t port = 0;
    bool operator==(const ProxySetting&) const = default;
};

struct AutoProxy {
    bool enabled = false;
    std::string url;
    bool operator==(const AutoProxy&) const = default;
};

struct Service {
    std::string name;
    bool enabled = true;  // a disabled service is listed with a leading "*"
    ProxySetting http;
    ProxySetting https;
    ProxySetting socks;
    AutoProxy auto_proxy;
    bool operator==(const Service&) const = default;
};

enum class FaultAction {
    ErrorOutput,  // "** Error: {message}" on standard output, exit status 0
    Fail,         // the message on standard error, exit status `exit_code`
    Hang,         // never answers
};

// A test fault: fires for runs whose verb and service match (an absent condition matches anything);
// `times` counts down and the fault goes at 0 (absent: fires forever).
struct Fault {
    std::optional<std::string> verb;
    std::optional<std::string> service;
    std::optional<std::uint32_t> nth_service;  // 1-based among the enabled services
    FaultAction action = FaultAction::Fail;
    std::optional<std::string> message;
    int exit_code = 1;
    std::optional<std::uint32_t> times;
};

// GNOME's proxy keys as the stand-in last wrote (or read) them.
struct GnomeValues {
    std::string mode;  // "none", "manual", "auto"
    std::string autoconfig_url;
    std::string http_host;
    std::int32_t http_port = 0;
    std::string https_host;
    std::int32_t https_port = 0;
    std::string socks_host;
    std::int32_t socks_port = 0;
    bool operator==(const GnomeValues&) const = default;
};

struct State {
    bool gsettings = false;  // GNOME's settings follow the model
    std::vector<Service> services;
    std::vector<Fault> faults;
    std::optional<GnomeValues> gnome_seen;
};

base::JsonStatus json_read(const base::JsonNode& node, ProxySetting& out);
base::JsonStatus json_read(const base::JsonNode& node, AutoProxy& out);
base::JsonStatus json_read(const base::JsonNode& node, Service& out);
base::JsonStatus json_read(const base::JsonNode& node, FaultAction& out);
base::JsonStatus json_read(const base::JsonNode& node, Fault& out);
base::JsonStatus json_read(const base::JsonNode& node, GnomeValues& out);
base::JsonStatus json_read(const base::JsonNode& node, State& out);

std::string state_text(const State& state);

// TOLM_PLATFORM_STATE_DIR, else $XDG_STATE_HOME/tolm-platform, else ~/.local/state/tolm-platform.
fs::path state_dir();
// The state a machine starts with: one enabled service "Ethernet" with no proxy. GNOME's settings follow it
// only on a desktop where no state directory was named (a test always names one).
State fresh_state(bool follow_gnome);

// Reads the state file; fresh_state(follow_gnome_if_new) when it does not exist.
base::Result<State, std::string> load_state(const fs::path& file, bool follow_gnome_if_new);
base::Result<void, std::string> save_state(const fs::path& file, const State& state);

}  // namespace tolm::platform::networksetup
