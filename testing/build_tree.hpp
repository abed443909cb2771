// Where a test finds what the build produced: the build tree (TOLM_BUILD_DIR, which ctest sets, else three
// levels above the running test program, <build>/<area>/<module>/<test>) and the proxy-core stand-in in it.
#pragma once

#include <filesystem>

namespace tolm::testing {

std::filesystem::path build_dir();

// TOLM_SINGBOX when set, else <build>/platform/proxy-core/sing-box.
std::filesystem::path standin_core();

}  // namespace tolm::testing
