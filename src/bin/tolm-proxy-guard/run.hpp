// The whole life of the proxy guard process: find the data directory ($HOME/.tolm), open its log, make sure
// it is the only guard of this user, then check the lease once a second until it has handled one lease or
// has seen no lease three times in a row. A termination signal ends it at once.
#pragma once

namespace tolm::proxy_guard {

inline constexpr const char* kRunTarget = "tolm_proxy_guard::run";

void run();

}  // namespace tolm::proxy_guard
