// The sing-box child's helpers that the start and the stop share and tests reach: the Clash API secret, the
// configuration check, and the utun names in ifconfig's output.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

// 16 random bytes as 32 lower-case hex digits.
std::string random_secret();
struct CheckOutput {
    base::ExitStatus status;
    std::string out;
    std::string err;
};
base::Result<CheckOutput, ProtocolError> check_config(const fs::path& runtime, const fs::path& config);
std::vector<std::string> diag_utun_interfaces(const std::string& ifconfig_output);

}  // namespace tolm::tun::helper
