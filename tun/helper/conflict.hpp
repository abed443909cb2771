// Before its own kernel starts, the helper stops the TUN kernels that the other edition's helper runs (two
// kernels would fight over routes and DNS). An edition is known by its trust root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper::conflict {

enum class Edition { App, Cli };
const char* display_name(Edition e);

struct ProcInfo {
    fs::path exe;
    std::optional<fs::path> parent_exe;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_ps_pairs(const std::string& listing);
bool is_kernel_path(const fs::path& path, const fs::path& trust_root);
std::vector<std::pair<std::uint32_t, fs::path>> select_kernels(const std::vector<ProcInfo>& processes,
                                                               Edition other);
// Nothing to do, the edition whose kernels were stopped, or why they could not be.
base::Result<std::optional<Edition>, std::string> take_over();

}  // namespace tolm::tun::helper::conflict
