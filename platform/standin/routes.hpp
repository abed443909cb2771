// The IPv4 routing table as the route and netstat stand-ins show it in macOS's words: the machine's Linux
// routes (read with `ip -j -4 route`), plus fixture rows a test adds to "routes.json" in the state directory
// for routes Linux cannot hold, such as a split default route through a utun device that is gone. A fixture
// row may name the Linux device it stands for; it disappears with that device, as the device's own routes
// do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/standin/standin.hpp"

namespace tolm::platform::standin {

// One route of `ip -j -4 route show ...` (unicast only).
struct LinuxRoute {
    std::string destination;  // "default" or "a.b.c.d/n" ("a.b.c.d" for a host route)
    std::optional<std::string> gateway;
    std::string device;
    std::string protocol;
    bool operator==(const LinuxRoute&) const = default;
};

// A row of macOS's `netstat -rn -f inet` (fourth column: the interface).
struct MacRow {
    std::string destination;
    std::string gateway;
    std::string flags;
    std::string netif;
    std::optional<std::string> device;  // fixture rows: the Linux device they live and die with
    bool operator==(const MacRow&) const = default;
};

inline constexpr const char* kRoutesState = "routes";

// Runs `ip` with `args` (the system's own, no shell): its standard output, or its error text.
base::Result<std::string, std::string> run_ip(const std::vector<std::string>& args);
// `ip -j -4 route show` with `selector` ("table", "all" or "table", "main", "default"...).
base::Result<std::vector<LinuxRoute>, std::string> linux_routes(const std::vector<std::string>& selector);
std::vector<LinuxRoute> parse_ip_routes(std::string_view json_text);
bool device_exists(const std::string& name);

// macOS's short form of a destination: "default"; a host route in full; otherwise the address cut after its
// class's octets when the rest is zero (1, 128.0, 192.168.1), with "/n" unless n is the class's own mask.
std::string mac_destination(std::string_view linux_destination);
// The reverse, as `route delete` takes it: "0/1" is "0.0.0.0/1", "10" is "10.0.0.0/8"; nothing for a text
// that does not read.
std::optional<std::string> linux_destination(std::string_view mac_destination);
MacRow mac_row(const LinuxRoute& route);

// The fixture rows of the routes state, without those whose device is gone.
std::vector<MacRow> fixture_rows(const nlohmann::json& routes_state);

struct DefaultRoute {
    std::optional<std::string> gateway;
    std::string interface;
};
// A fixture "default" row when there is one, else the main table's default route; nothing when neither.
std::optional<DefaultRoute> default_route(const nlohmann::json& routes_state);

}  // namespace tolm::platform::standin
