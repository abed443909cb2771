// Puts the node and own-server tools (eleven of the assistant's application tools) into the tool set, in
// place of their stand-ins; called once at start-up before the tool list is first built. Idempotent.
#pragma once

#include <functional>

namespace tolm::node_tools {

struct InstallOptions {
    // Whether the device is signed in to an account, as start-up gives the service object; empty: nobody is.
    std::function<bool()> account_logged_in;
};

void install(const InstallOptions& options = {});

}  // namespace tolm::node_tools
