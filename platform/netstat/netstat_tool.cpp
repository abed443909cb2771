#include "platform/netstat/netstat_tool.hpp"

#include <fmt/format.h>

namespace tolm::platform::netstat {

std::string render(const std::vector<standin::MacRow>& rows) {
    std::string out = "Routing tables\n\nInternet:\n";
    out += fmt::format("{:<19}{:<19}{:<10}{:>10} {}\n", "Destination", "Gateway", "Flags", "Netif", "Expire");
    for (const auto& row : rows)
        out +=
            fmt::format("{:<18} {:<18} {:<9} {:>10}\n", row.destination, row.gateway, row.flags, row.netif);
    return out;
}

standin::Answer run_netstat(const nlohmann::json& routes_state, const std::vector<std::string>& args) {
    const bool inet_table = args == std::vector<std::string>{"-rn", "-f", "inet"} ||
                            args == std::vector<std::string>{"-nr", "-f", "inet"};
    if (!inet_table)
        return standin::Answer{"", "usage: netstat -rn -f inet\n", 64};
    auto linux = standin::linux_routes({"table", "all"});
    if (!linux)
        return standin::Answer{"", "netstat: " + linux.error() + "\n", 1};
    std::vector<standin::MacRow> rows;
    for (const auto& route : *linux)
        rows.push_back(standin::mac_row(route));
    for (auto& row : standin::fixture_rows(routes_state))
        rows.push_back(std::move(row));
    return standin::Answer{render(rows), "", 0};
}

}  // namespace tolm::platform::netstat
