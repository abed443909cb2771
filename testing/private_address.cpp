/*
 * Runs `ip` to put an extra address on the loopback device, then appends its names to the hosts
 * file, refusing to start outside the private network.
 */
#include "testing/private_address.hpp"

#include <fstream>
#include <stdexcept>

#include "base/process.hpp"
#include "testing/private_network.hpp"

namespace tolm::testing {

void add_loopback_address_inside(const std::string& address, const std::vector<std::string>& names) {
    if (!inside_private_network())
        throw std::logic_error("add_loopback_address_inside outside the private network");
    base::ProcessOptions o;
    o.search_path = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    o.timeout = std::chrono::seconds(30);
    auto ran = base::run("ip", {"addr", "add", address + "/32", "dev", "lo"}, o);
    if (!ran || !ran->status.success())
        throw std::runtime_error("ip addr add " + address + ": " +
                                 (ran ? ran->stderr_bytes : ran.error().message()));
    // /etc/hosts is the namespace's own copy (a bind mount): appending changes nothing outside.
    std::ofstream hosts("/etc/hosts", std::ios::app);
    for (const auto& name : names)
        hosts << address << " " << name << "\n";
    // Flushing brings out buffered write errors, and a failed open shows here too; the address
    // stays added.
    if (!hosts.flush())
        throw std::runtime_error("cannot write /etc/hosts");
}

}  // namespace tolm::testing
