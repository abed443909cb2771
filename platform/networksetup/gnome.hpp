// GNOME's proxy settings (schema org.gnome.system.proxy) as the stand-in's back end on a desktop. GNOME has
// one global setting where networksetup has one per service, so the first enabled service decides what GNOME
// shows: any kind on gives mode "manual" with the hosts, else an automatic proxy gives "auto" with its URL,
// else "none". A change made in GNOME by the user (values that differ from what the stand-in last saw) is
// read back into every service. Which store GSettings writes to is GSettings' own choice (tests use
// GSETTINGS_BACKEND=keyfile in a temporary home).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "platform/networksetup/state.hpp"

namespace tolm::platform::networksetup::gnome {

// What the stand-in writes: the mode, the URL when the mode is "auto", and per kind a host and port or a
// reset to GNOME's defaults (a kind that is off, or has no address).
struct Target {
    std::string mode;
    std::optional<std::string> autoconfig_url;
    std::optional<std::pair<std::string, int>> http;
    std::optional<std::pair<std::string, int>> https;
    std::optional<std::pair<std::string, int>> socks;
};

// The settings a model gives (nullopt when no service is enabled: GNOME is left as it is).
std::optional<Target> derive(const State& state);
// Reads GNOME's values into every service.
void import_into(State& state, const GnomeValues& values);

// Whether the schema is installed.
bool available();
base::Result<GnomeValues, std::string> read();
// Writes, waits until the back end has stored it, and answers the values as they now stand.
base::Result<GnomeValues, std::string> write(const Target& target);

}  // namespace tolm::platform::networksetup::gnome
