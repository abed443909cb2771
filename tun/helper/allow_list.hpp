// The start configuration's allow-list: the sing-box configuration the application sends is parsed, every
// section and field outside a fixed list is refused, outbound and DNS-server types are checked, only TUN
// inbounds pass, every rule set is pointed at the helper's own verified file, the log file setting is
// dropped, and the helper's own Clash API address and secret are put in. Pure.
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

base::Result<void, ProtocolError> deny_unknown(const nlohmann::json& object,
                                               const std::vector<std::string>& allowed,
                                               const std::string& section);

base::Result<nlohmann::json, ProtocolError> prepare_config(const std::string& text,
                                                           const std::map<std::string, fs::path>& rule_index,
                                                           std::uint16_t clash_port,
                                                           const std::string& clash_secret);

}  // namespace tolm::tun::helper
