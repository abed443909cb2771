/*
 * Puts Linux's IPv4 routes into macOS's notation and turns macOS destinations back into Linux
 * ones. Live routes go from run_ip through parse_ip_routes to the caller of linux_routes, and
 * mac_row then rewrites one route as a row. Rows staged in the state JSON take their own way
 * through fixture_rows, and default_route looks at those before it asks the main table. No result
 * is kept between calls, so answers follow the machine's current routes and interfaces.
 */
#include "platform/standin/routes.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>

#include <chrono>

#include "base/decimal.hpp"
#include "base/process.hpp"

namespace tolm::platform::standin {

namespace {

const std::vector<std::string> kIpDirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

// A missing key and a value that is not a string both come back empty, so callers need only one
// test for "not given".
std::string text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint32_t> dotted(const std::string& text) {
    in_addr raw{};
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &raw) != 1)
        return std::nullopt;
    return ntohl(raw.s_addr);
}

// Takes octets from the top down: 0xC0A80100 with count 3 gives "192.168.1". The count must not
// exceed 4, or the shift would go negative.
std::string octets_text(std::uint32_t address, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string((address >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

}  // namespace

base::Result<std::string, std::string> run_ip(const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.search_path = kIpDirs;
    o.timeout = std::chrono::seconds(10);
    auto ran = base::run("ip", args, o);
    if (!ran)
        return base::err(ran.error().message());
    if (!ran->status.success()) {
        std::string detail = ran->stderr_bytes;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
            detail.pop_back();
        // When ip printed nothing on standard error, its exit status becomes the error text, so an
        // error is not left blank.
        return base::err(detail.empty() ? "ip " + ran->status.text() : detail);
    }
    return std::move(ran->stdout_bytes);
}

std::vector<LinuxRoute> parse_ip_routes(std::string_view json_text) {
    std::vector<LinuxRoute> routes;
    // Exceptions are off: bad JSON gives a discarded value, which is not an array, and so ends as
    // an empty list like a table without routes.
    const auto list = nlohmann::json::parse(json_text, nullptr, false);
    if (!list.is_array())
        return routes;
    for (const auto& r : list) {
        if (!r.is_object())
            continue;
        const std::string type = text_member(r, "type");
        LinuxRoute route;
        route.destination = text_member(r, "dst");
        route.device = text_member(r, "dev");
        route.protocol = text_member(r, "protocol");
        // A route that names no type counts as unicast; local, blackhole and other typed entries
        // are dropped.
        if (!type.empty() && type != "unicast")
            continue;
        if (route.destination.empty() || route.device.empty())
            continue;
        if (std::string gateway = text_member(r, "gateway"); !gateway.empty())
            route.gateway = std::move(gateway);
        routes.push_back(std::move(route));
    }
    return routes;
}

base::Result<std::vector<LinuxRoute>, std::string> linux_routes(const std::vector<std::string>& selector) {
    std::vector<std::string> args = {"-j", "-4", "route", "show"};
    args.insert(args.end(), selector.begin(), selector.end());
    auto out = run_ip(args);
    if (!out)
        return base::err(std::move(out).error());
    return parse_ip_routes(*out);
}

bool device_exists(const std::string& name) {
    return ::if_nametoindex(name.c_str()) != 0;
}

std::string mac_destination(std::string_view linux_destination) {
    if (linux_destination == "default" || linux_destination == "0.0.0.0/0")
        return "default";
    const std::size_t slash = linux_destination.find('/');
    const std::string address_text(linux_destination.substr(0, slash));
    std::uint64_t length = 32;
    if (slash != std::string_view::npos) {
        const auto parsed = base::parse_decimal(linux_destination.substr(slash + 1), 32);
        if (!parsed)
            return std::string(linux_destination);
        length = *parsed;
    }
    const auto address = dotted(address_text);
    if (!address)
        return std::string(linux_destination);
    // Reached both for an explicit "/32" and for an address without a slash, whose length stays at
    // the initial 32.
    if (length == 32)
        return octets_text(*address, 4);
    const std::uint32_t first = *address >> 24;
    const int class_octets = first < 128 ? 1 : first < 192 ? 2 : 3;
    int shown = class_octets;
    while (shown < 4 && (*address & (0xFFFFFFFFu >> (8 * shown))) != 0)
        ++shown;
    std::string out = octets_text(*address, shown);
    // Compared with the class's octets, not with those shown, since a reader derives the implied
    // mask from the first octet alone.
    if (length != static_cast<std::uint64_t>(8 * class_octets))
        out += fmt::format("/{}", length);
    return out;
}

std::optional<std::string> linux_destination(std::string_view mac) {
    if (mac == "default")
        return std::string("0.0.0.0/0");
    const std::size_t slash = mac.find('/');
    std::string_view address = mac.substr(0, slash);
    std::uint32_t value = 0;
    int count = 0;
    while (true) {
        const std::size_t dot = address.find('.');
        const auto octet = base::parse_decimal(address.substr(0, dot), 255);
        // The count is tested before the shift below, which a fifth octet would make negative.
        if (!octet || count == 4)
            return std::nullopt;
        value |= static_cast<std::uint32_t>(*octet) << (24 - 8 * count);
        ++count;
        if (dot == std::string_view::npos)
            break;
        address.remove_prefix(dot + 1);
    }
    // Without a slash the length follows from the octets written: "192.168.1" has three, hence
    // /24. Octets left out stay zero in the value.
    std::uint64_t length = static_cast<std::uint64_t>(8 * count);
    if (slash != std::string_view::npos) {
        const auto parsed = base::parse_decimal(mac.substr(slash + 1), 32);
        if (!parsed)
            return std::nullopt;
        length = *parsed;
    }
    return fmt::format("{}/{}", octets_text(value, 4), length);
}

MacRow mac_row(const LinuxRoute& route) {
    MacRow row;
    row.destination = mac_destination(route.destination);
    // Host routes are recognised by spelling: an address with no slash that is not "default".
    const bool host = route.destination.find('/') == std::string::npos && route.destination != "default";
    row.gateway =
        route.gateway ? *route.gateway : fmt::format("link#{}", ::if_nametoindex(route.device.c_str()));
    row.flags = "U";
    if (route.gateway)
        row.flags += 'G';
    if (host)
        row.flags += 'H';
    // A route with no protocol also gets S, as only "kernel" is exempt. The letters are appended
    // in a fixed order, so a default route through a gateway reads "UGSc".
    if (route.protocol != "kernel")
        row.flags += 'S';
    if (!host)
        row.flags += 'c';
    row.netif = route.device;
    return row;
}

std::vector<MacRow> fixture_rows(const nlohmann::json& routes_state) {
    std::vector<MacRow> rows;
    if (!routes_state.is_object())
        return rows;
    auto list = routes_state.find("rows");
    if (list == routes_state.end() || !list->is_array())
        return rows;
    for (const auto& r : *list) {
        if (!r.is_object())
            continue;
        MacRow row;
        row.destination = text_member(r, "destination");
        row.gateway = text_member(r, "gateway");
        row.flags = text_member(r, "flags");
        row.netif = text_member(r, "netif");
        if (std::string device = text_member(r, "device"); !device.empty())
            row.device = std::move(device);
        // Only the optional device is checked for existence. The netif may be a name this machine
        // does not have, such as a utun interface.
        if (row.destination.empty() || row.netif.empty() || (row.device && !device_exists(*row.device)))
            continue;
        // The "link#" prefix matters to default_route, which takes it to mean that the row has no
        // gateway address.
        if (row.gateway.empty())
            row.gateway = "link#0";
        if (row.flags.empty())
            row.flags = "UGSc";
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<DefaultRoute> default_route(const nlohmann::json& routes_state) {
    for (const MacRow& row : fixture_rows(routes_state)) {
        if (row.destination != "default")
            continue;
        DefaultRoute d;
        if (!row.gateway.starts_with("link#"))
            d.gateway = row.gateway;
        d.interface = row.netif;
        return d;
    }
    // Reached only when no fixture row is a default. A failing ip and an empty table both end as
    // nothing, and of several default routes the first listed is used.
    auto routes = linux_routes({"table", "main", "default"});
    if (!routes || routes->empty())
        return std::nullopt;
    return DefaultRoute{routes->front().gateway, routes->front().device};
}

}  // namespace tolm::platform::standin
