// The TUN client's network checks over the machine itself: the route and interface readings of tun/routes
// and the resolution probe of tun/netcfg, behind the seam the connection services use.
#include <utility>

#include "src/services/connection/tun_client.hpp"
#include "tun/netcfg/netcfg.hpp"
#include "tun/routes/routes.hpp"

namespace tolm::services::tun {

namespace {

namespace routes = ::tolm::tun;
namespace netcfg = ::tolm::tun::netcfg;

// Entries whose address does not parse are dropped without an error, so the result can be shorter
// than the input.
std::vector<routes::LocalAddr> local_addrs(const std::vector<InterfaceAddress>& addresses) {
    std::vector<routes::LocalAddr> out;
    for (const auto& a : addresses) {
        if (auto ip = routes::IpAddress::parse(a.address))
            out.push_back(routes::LocalAddr{a.name, *ip, a.prefix_length});
    }
    return out;
}

// Adapts the text-based interface of the services to the typed route functions. It keeps no
// reading: callers pass the result of collect() on to subnets() or device_name(), so those two
// judge that snapshot and not the machine's present state.
class SystemNetwork final : public TunNetwork {
  public:
    explicit SystemNetwork(std::string probe_host) : probe_host_(std::move(probe_host)) {}

    std::vector<InterfaceAddress> collect() override {
        std::vector<InterfaceAddress> out;
        // The address becomes text and the prefix length stays a separate field; local_addrs
        // reverses this.
        for (const auto& a : routes::collect())
            out.push_back(InterfaceAddress{a.interface, a.address.text(), a.prefix_length});
        return out;
    }
    std::vector<std::string> subnets(const std::vector<InterfaceAddress>& addresses) override {
        return routes::subnets(local_addrs(addresses));
    }
    std::vector<std::string> excludes(const std::vector<std::string>& networks,
                                      const std::vector<std::string>& extras) override {
        return routes::excludes(networks, extras);
    }
    std::optional<std::string> device_name(const std::vector<InterfaceAddress>& addresses) override {
        return routes::device_name(local_addrs(addresses));
    }
    // An empty list is a successful reading with nothing missing, while a reading that failed
    // comes back as an error text. Callers must keep the two apart.
    base::Result<std::vector<std::string>, std::string> missing_takeover(
        const std::string& tun, const std::vector<std::string>& excludes) override {
        return routes::missing_takeover(tun, excludes);
    }
    base::Result<bool, std::string> routes_left(const std::string& tun) override {
        return routes::routes_left(tun);
    }
    // The host to resolve is fixed at construction, so a caller chooses only the time limit.
    bool dns_resolvable_within(std::chrono::milliseconds limit) override {
        return netcfg::dns_resolvable_within(limit, probe_host_);
    }

  private:
    std::string probe_host_;
};

}  // namespace

// Hands out the interface type, since the class itself is visible only in this file.
std::shared_ptr<TunNetwork> system_network(std::string probe_host) {
    return std::make_shared<SystemNetwork>(std::move(probe_host));
}

}  // namespace tolm::services::tun
