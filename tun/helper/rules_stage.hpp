// Staging of the routing-rule archive into the trust root: the archive from the bundle, proven against the
// digest built into the helper, unpacked (src/rules' extraction) and every listed file checked against its
// manifest, published as the supervisor's rules state; and the index from rule-set tag to verified file.
#pragma once

#include <string>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

// The manifest's version, or why the directory's rules cannot be used (rule_set_missing).
base::Result<std::string, ProtocolError> verify_staged_rules(const fs::path& dir);
base::Result<void, ProtocolError> validate_rule_item(const fs::path& dir, const std::string& id,
                                                     const std::string& file);

}  // namespace tolm::tun::helper
