// Inside the private network only (testing/private_network.hpp): gives the loopback device one more address
// and maps names to it in the namespace's /etc/hosts, so that a test can run a server on a fixed port (443)
// at an address that counts as public (198.18.0.1) and reach it by name. Nothing leaves the namespace.
#pragma once

#include <string>
#include <vector>

namespace tolm::testing {

// Adds `address` (IPv4) to "lo" and appends "address name" lines to /etc/hosts; throws when a step fails or
// when called outside the private network.
void add_loopback_address_inside(const std::string& address, const std::vector<std::string>& names);

}  // namespace tolm::testing
