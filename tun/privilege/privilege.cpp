#include "tun/privilege/privilege.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::privilege {

namespace {

constexpr std::chrono::seconds kSystemctlWait{20};

std::string unit_name() {
    return std::string(identity::helper_binary_name()) + ".service";
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool no_service_manager(std::string_view err) {
    return contains(err, "has not been booted with systemd") || contains(err, "Failed to connect to bus");
}

bool unit_missing(std::string_view err) {
    return contains(err, "No such file or directory") || contains(err, "not found") ||
           contains(err, "not loaded") || contains(err, "does not exist");
}

}  // namespace

Registration helper_registration() {
    auto ran = base::run_system_command("systemctl", {"is-enabled", unit_name()}, kSystemctlWait);
    if (!ran)
        return ran.error().kind == base::ProcessErrorKind::not_found ? Registration::NoServiceManager
                                                                     : Registration::Unknown;
    const std::string_view state = base::utf8::trim(ran->stdout_bytes);
    const std::string_view err = ran->stderr_bytes;
    if (state == "disabled")
        return Registration::NotRegistered;
    if (state == "not-found")
        return Registration::NotFound;
    static constexpr std::array<std::string_view, 10> kRegistered = {
        "enabled",   "enabled-runtime", "static", "alias",          "indirect",
        "generated", "transient",       "linked", "linked-runtime", "masked"};
    for (const auto word : kRegistered)
        if (state == word)
            return Registration::Registered;
    if (no_service_manager(err))
        return Registration::NoServiceManager;
    if (unit_missing(err))
        return Registration::NotFound;
    return Registration::Unknown;
}

namespace {

bool gone(Registration r) {
    return r == Registration::NotRegistered || r == Registration::NotFound ||
           r == Registration::NoServiceManager;
}

}  // namespace

base::Result<void, PrivilegeError> unregister_helper() {
    if (gone(helper_registration()))
        return {};
    const std::string unit = unit_name();
    auto ran = base::run_system_command("systemctl", {"disable", "--now", unit}, kSystemctlWait);
    if (ran && ran->status.success())
        return {};
    if (gone(helper_registration()))
        return {};
    std::string detail;
    if (ran) {
        const std::string_view err = base::utf8::trim(ran->stderr_bytes);
        if (unit_missing(err))
            return {};
        detail = fmt::format("systemctl:{}: {}", ran->status.exited ? ran->status.code : -1, err);
    } else {
        detail = fmt::format("systemctl:-1: {}", ran.error().message());
    }
    return base::err(PrivilegeError{"安装后台助手失败", std::move(detail), "helper_install_failed"});
}

void open_login_items() {}

}  // namespace tolm::tun::privilege
