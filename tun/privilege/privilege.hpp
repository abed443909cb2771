// The helper daemon's registration as a system service. Here the service manager is systemd and the
// helper's unit is "{helper_binary_name}.service", reached through `systemctl` by the system-command runner.
// A machine without systemd, or without the unit, has no helper registered.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tolm::tun::privilege {

struct PrivilegeError {
    std::string message;
    std::optional<std::string> detail;
    std::string code;  // a fixed lower-case word, such as "helper_install_failed"
};

enum class Registration { Registered, NotRegistered, NotFound, NoServiceManager, Unknown };

// What the service manager says of the helper's unit now.
Registration helper_registration();

// Disables and stops the helper's unit. Succeeds at once when it is not registered (or there is no service
// manager), and also when disabling fails but the unit is then found not registered or not to exist.
[[nodiscard]] base::Result<void, PrivilegeError> unregister_helper();

// Where the user approves background services; this system has no such page, so nothing is opened.
void open_login_items();

}  // namespace tolm::tun::privilege
