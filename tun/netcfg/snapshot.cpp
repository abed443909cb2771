#include "tun/netcfg/snapshot.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/decimal.hpp"
#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"

namespace tolm::tun::netcfg {

namespace {

namespace utf8 = base::utf8;

nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

bool has_port(const std::vector<ListenerInfo>& listeners, std::uint16_t port) {
    return std::any_of(listeners.begin(), listeners.end(),
                       [&](const ListenerInfo& l) { return l.port == port; });
}

// The kernel prints each 32-bit word of the address in the machine's byte order (little-endian here):
// 127.0.0.1 is "0100007F", ::1 is "00000000000000000000000001000000".
bool is_loopback_hex(std::string_view address) {
    if (address.size() == 8)
        return address == "0100007F";
    return address == "00000000000000000000000001000000";
}

}  // namespace

RouteInfo parse_default_route(std::string_view output) {
    RouteInfo route;
    for (std::string_view line : base::lines_of(output)) {
        line = utf8::trim(line);
        if (line.starts_with("interface:"))
            route.default_interface = std::string(utf8::trim(line.substr(10)));
        else if (line.starts_with("gateway:"))
            route.default_gateway = std::string(utf8::trim(line.substr(8)));
    }
    return route;
}

std::vector<InterfaceInfo> parse_interfaces(std::string_view output) {
    std::vector<InterfaceInfo> interfaces;
    for (const std::string_view raw : base::lines_of(output)) {
        if (!raw.empty() && utf8::whitespace_at(raw, 0) != 0) {
            const std::string_view line = utf8::trim(raw);
            std::string_view rest;
            if (line.starts_with("inet "))
                rest = line.substr(5);
            else if (line.starts_with("inet6 "))
                rest = line.substr(6);
            else
                continue;
            const auto words = utf8::split_whitespace(rest);
            if (interfaces.empty() || words.empty())
                continue;
            interfaces.back().addresses.emplace_back(words.front());
            continue;
        }
        const std::string_view name = utf8::trim(raw.substr(0, raw.find(':')));
        if (name.empty())
            continue;
        InterfaceInfo info;
        info.name = std::string(name);
        if (const std::size_t open = raw.find('<'); open != std::string_view::npos) {
            std::string_view flags = raw.substr(open + 1);
            flags = flags.substr(0, flags.find('<'));
            info.up = flags.starts_with("UP");
        }
        interfaces.push_back(std::move(info));
    }
    return interfaces;
}

std::vector<ListenerInfo> parse_lsof_listeners(std::string_view output) {
    std::vector<ListenerInfo> listeners;
    std::optional<std::string> process;
    for (const std::string_view line : base::lines_of(output)) {
        if (line.empty())
            continue;
        const std::string_view rest = line.substr(1);
        if (line.front() == 'c') {
            process = std::string(rest);
            continue;
        }
        if (line.front() != 'n')
            continue;
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view host = rest.substr(0, colon);
        if (host != "[::1]" && host != "127.0.0.1" && host != "localhost")
            continue;
        const auto port = base::parse_decimal_u16(rest.substr(colon + 1));
        if (!port || has_port(listeners, *port))
            continue;
        listeners.push_back(ListenerInfo{*port, true, process});
    }
    return listeners;
}

std::vector<std::uint16_t> parse_proc_listeners(std::string_view table) {
    constexpr std::string_view kListen = "0A";
    std::vector<std::uint16_t> ports;
    for (const std::string_view line : base::lines_of(table)) {
        // sl, local_address, rem_address, st, ...
        const auto columns = utf8::split_whitespace(line);
        if (columns.size() < 4 || columns[3] != kListen)
            continue;
        const std::string_view local = columns[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos || !is_loopback_hex(local.substr(0, colon)))
            continue;
        const auto port = base::parse_hex(local.substr(colon + 1), 0xFFFF);
        if (!port)
            continue;
        ports.push_back(static_cast<std::uint16_t>(*port));
    }
    return ports;
}

std::vector<ListenerInfo> merge_listeners(std::vector<ListenerInfo> listeners,
                                          const std::vector<std::uint16_t>& others) {
    for (const std::uint16_t port : others) {
        if (!has_port(listeners, port))
            listeners.push_back(ListenerInfo{port, true, std::nullopt});
    }
    std::stable_sort(listeners.begin(), listeners.end(),
                     [](const ListenerInfo& a, const ListenerInfo& b) { return a.port < b.port; });
    if (listeners.size() > kMaxListeners)
        listeners.resize(kMaxListeners);
    return listeners;
}

std::vector<ListenerInfo> read_listeners() {
    std::vector<ListenerInfo> listeners;
    if (auto out = run(kLsof, {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fcn"}))
        listeners = parse_lsof_listeners(*out);
    std::vector<std::uint16_t> others;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto text = base::read_file(table)) {
            for (const std::uint16_t port : parse_proc_listeners(*text))
                others.push_back(port);
        }
    }
    return merge_listeners(std::move(listeners), others);
}

Outcome<NetConfig> read(const std::string& probe_host) {
    NetConfig config;
    auto services = macos::list_services();
    if (!services)
        return base::err(std::move(services).error());
    for (const std::string& service : *services) {
        config.proxies.push_back(ServiceProxies{service, macos::read_setting(service, macos::kWebGetter),
                                                macos::read_setting(service, macos::kSecureWebGetter),
                                                macos::read_setting(service, macos::kSocksGetter)});
    }
    if (auto servers = dns_servers())
        config.dns.servers = std::move(*servers);
    config.dns.probe_domain = probe_host;
    config.dns.resolvable = dns_resolvable_within(kCommandLimit, probe_host);
    if (auto route = run(kRoute, {"-n", "get", "default"}))
        config.route = parse_default_route(*route);
    if (auto ifconfig = run(kIfconfig, {"-a"}))
        config.interfaces = parse_interfaces(*ifconfig);
    config.listeners = read_listeners();
    return config;
}

nlohmann::json to_json(const NetConfig& config) {
    nlohmann::json proxies = nlohmann::json::array();
    for (const ServiceProxies& p : config.proxies) {
        proxies.push_back({{"service", p.service},
                           {"http", to_json(p.http)},
                           {"https", to_json(p.https)},
                           {"socks", to_json(p.socks)}});
    }
    nlohmann::json interfaces = nlohmann::json::array();
    for (const InterfaceInfo& i : config.interfaces)
        interfaces.push_back({{"name", i.name}, {"addresses", i.addresses}, {"up", i.up}});
    nlohmann::json listeners = nlohmann::json::array();
    for (const ListenerInfo& l : config.listeners)
        listeners.push_back(
            {{"port", l.port}, {"loopback_only", l.loopback_only}, {"process", optional_text(l.process)}});
    return nlohmann::json{
        {"platform", config.platform},
        {"proxies", std::move(proxies)},
        {"dns",
         {{"servers", config.dns.servers},
          {"probe_domain", config.dns.probe_domain},
          {"resolvable", config.dns.resolvable}}},
        {"route",
         {{"default_interface", optional_text(config.route.default_interface)},
          {"default_gateway", optional_text(config.route.default_gateway)}}},
        {"interfaces", std::move(interfaces)},
        {"listeners", std::move(listeners)},
    };
}

}  // namespace tolm::tun::netcfg
