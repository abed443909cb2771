#include "platform/proxy-core/session/interface_binding.hpp"

#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/fs.hpp"

namespace tolm::proxycore {
namespace {

struct Binding {
    bool enabled = false;
    std::string own;
    std::optional<std::string> cached;
    std::chrono::steady_clock::time_point read_at{};
};

Binding& binding() {
    static Binding b;
    return b;
}

// The default route can move (another network joins); it is read again at most once a second.
const std::optional<std::string>& current_interface() {
    Binding& b = binding();
    const auto now = std::chrono::steady_clock::now();
    if (b.read_at == std::chrono::steady_clock::time_point{} || now - b.read_at > std::chrono::seconds(1)) {
        auto table = base::read_file("/proc/net/route");
        b.cached = table ? default_route_interface(*table, b.own) : std::nullopt;
        b.read_at = now;
    }
    return b.cached;
}

}  // namespace

void bind_outgoing_to_default_interface(std::string own_interface) {
    binding().enabled = true;
    binding().own = std::move(own_interface);
}

bool bind_outgoing(int fd, const asio::ip::address& to) {
    if (!binding().enabled || to.is_loopback())
        return true;
    const auto& name = current_interface();
    if (!name)
        return true;
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                        static_cast<socklen_t>(name->size())) == 0;
}

// Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; destination and mask in hex.
std::optional<std::string> default_route_interface(std::string_view route_table, std::string_view skip) {
    std::optional<std::string> best;
    long best_metric = LONG_MAX;
    std::size_t pos = route_table.find('\n');  // the title line
    while (pos != std::string_view::npos && pos < route_table.size()) {
        const std::size_t end = route_table.find('\n', pos + 1);
        std::string_view line =
            route_table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
        pos = end;
        std::vector<std::string_view> cols;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t')
                ++j;
            if (j > i)
                cols.push_back(line.substr(i, j - i));
            i = j;
        }
        if (cols.size() < 8 || cols[1] != "00000000" || cols[7] != "00000000" || cols[0] == skip)
            continue;
        const long metric = std::strtol(std::string(cols[6]).c_str(), nullptr, 10);
        if (metric < best_metric) {
            best_metric = metric;
            best = std::string(cols[0]);
        }
    }
    return best;
}

}  // namespace tolm::proxycore
