// The start configuration's allow-list: the sing-box configuration the application sends is parsed (nested
// at most kMaxConfigDepth deep: the configuration is written out again by recursion), every section and field
// outside a fixed list is refused, and so is a listed field holding a value of another type, outbound and
// DNS-server types are checked, only TUN inbounds pass, every rule set is pointed at the helper's own
// verified file, the log file setting is dropped, and the helper's own Clash API address and secret are put
// in. Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

inline constexpr std::size_t kMaxConfigBytes = 524288;
// The application's configurations nest six deep at most.
inline constexpr std::uint32_t kMaxConfigDepth = 16;

base::Result<void, ProtocolError> deny_unknown(const nlohmann::json& object,
                                               const std::vector<std::string>& allowed,
                                               const std::string& section);

// What must be settled before a running tunnel is stopped for a new start: the nesting depth and the types
// of the listed fields. A text that is too large or no JSON object passes here (prepare_config refuses it).
base::Result<void, ProtocolError> check_config_shape(const std::string& text);

base::Result<nlohmann::json, ProtocolError> prepare_config(const std::string& text,
                                                           const std::map<std::string, fs::path>& rule_index,
                                                           std::uint16_t clash_port,
                                                           const std::string& clash_secret);

}  // namespace tolm::tun::helper
