// Puts the connection and network tools (16 of the assistant's application tools) into the tool set, in place
// of their stand-ins; called once at start-up before the tool list is first built. Idempotent.
#pragma once

#include "base/http.hpp"

namespace tolm::net_tools {

struct InstallOptions {
    // The HTTP client settings of the website check (the system's trusted CAs unless tests give their own).
    base::HttpClientOptions http_check;
};

void install(const InstallOptions& options = {});

}  // namespace tolm::net_tools
