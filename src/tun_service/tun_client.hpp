// The TUN-mode client of this build, put together for the service object and the shell: the TUN session over
// the helper's registration, the helper updater over the same backend, the registration's operations and the
// network checks, each behind the seams its users already speak (services::tun and lifecycle::TunSession).
// Built once per program; every part is shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/lifecycle/state.hpp"
#include "src/services/connection/tun_client.hpp"

namespace tolm::tun::helper_update {
class HelperUpdater;
}
namespace tolm::tun::session {
class TunSession;
}

namespace tolm::tun_service {

struct TunParts {
    services::tun::TunClient client;
    std::shared_ptr<lifecycle::TunSession> shell_session;
    std::shared_ptr<tun::helper_update::HelperUpdater> updater;
    // The helper's registration word, for the start-up log.
    std::function<std::string()> helper_status;
};

// Over the machine's service manager and helper; the DNS checks resolve `dns_probe_host`.
TunParts tun_parts(std::string dns_probe_host);
// The same over a session of the caller's (tests).
TunParts tun_parts(std::shared_ptr<tun::session::TunSession> session,
                   std::shared_ptr<tun::helper_update::HelperUpdater> updater, std::string dns_probe_host);

}  // namespace tolm::tun_service
