// Where a test finds what the build produced: the build tree (TOLM_BUILD_DIR, which ctest sets, else three
// levels above the running test program, <build>/<area>/<module>/<test>) and the proxy-core stand-in in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolm::testing {

std::filesystem::path build_dir();

// TOLM_SINGBOX when set, else <build>/platform/proxy-core/sing-box.
std::filesystem::path standin_core();

// A configuration for the stand-in core: a mixed inbound on 127.0.0.1:`mixed_port` (0: the kernel picks one),
// `outbounds` (a single direct one when empty) with the first as the route's final, and, when `controller`
// ("127.0.0.1:port") is given, the Clash API there with `secret`.
nlohmann::json standin_config(std::uint16_t mixed_port, const std::string& controller = {},
                              const std::string& secret = {},
                              nlohmann::json outbounds = nlohmann::json::array(),
                              std::string_view log_level = "warn");

}  // namespace tolm::testing
