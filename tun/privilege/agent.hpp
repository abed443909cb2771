// The proxy guard's launch agent: registered with the service manager when the application turns the system
// proxy on, confirmed loaded by launchd ("launchctl print gui/<uid>/<label>"), read and removed. Errors are
// texts. Every operation blocks (the loaded check up to about two seconds). Log target
// "tolm_tun::privilege::agent".
#pragma once

#include <string>

#include "base/result.hpp"
#include "tun/privilege/privilege.hpp"

namespace tolm::tun::privilege::agent {

HelperStatus status(ServiceManagement& manager, const std::string& plist);
base::Result<HelperStatus, std::string> ensure_registered(ServiceManagement& manager,
                                                          const std::string& plist);
// ensure_registered, then waits for launchd to list the job, with one unregister-and-register repair.
base::Result<HelperStatus, std::string> ensure_registered_loaded(ServiceManagement& manager,
                                                                 const std::string& plist);
base::Result<void, std::string> unregister(ServiceManagement& manager, const std::string& plist);
// Whether launchd lists the job in this user's GUI domain.
bool job_loaded(const std::string& label);

}  // namespace tolm::tun::privilege::agent
