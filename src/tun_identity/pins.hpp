// The helper's pins of the files this build ships (the sing-box core and the routing-rule archive), written
// by the build into a generated source that only programs link (so that no library waits for the files).
#pragma once

#include <string_view>

namespace tolm::tun_identity {

std::string_view built_runtime_pin();
std::string_view built_rules_archive_pin();

}  // namespace tolm::tun_identity
