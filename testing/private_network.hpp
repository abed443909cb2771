// Runs the current test again, alone, inside fresh network and mount namespaces: only loopback exists there,
// so nothing a program under test sends on its own can leave the machine, and /etc/hosts is replaced by one
// that maps the given names to 127.0.0.1. The test checks inside_private_network() first and, when outside,
// calls run_inside_private_network() and returns.
#pragma once

#include <string>
#include <vector>

namespace tolm::testing {

// True in the run started by run_inside_private_network.
bool inside_private_network();

// Runs this test inside the namespaces and checks (with gtest assertions) that it passed there.
void run_inside_private_network(const std::vector<std::string>& hosts = {});

}  // namespace tolm::testing
