#include "platform/launchd/service_management.hpp"

#include "platform/launchd/control.hpp"

namespace tolm::launchd {
namespace {

constexpr long kTransportError = -1;

}  // namespace

AppService AppService::daemon(std::string plist_name) {
    return AppService("daemon", std::move(plist_name));
}

AppService AppService::agent(std::string plist_name) {
    return AppService("agent", std::move(plist_name));
}

bool AppService::available() {
    return manager_available();
}

ServiceStatus AppService::status() const {
    auto answer = request({{"verb", "status"}, {"kind", kind_}, {"plist", plist_}});
    if (!answer)
        return ServiceStatus::Unknown;
    const std::string word = answer->value("status", "");
    if (word == "not_registered")
        return ServiceStatus::NotRegistered;
    if (word == "enabled")
        return ServiceStatus::Enabled;
    if (word == "requires_approval")
        return ServiceStatus::RequiresApproval;
    if (word == "not_found")
        return ServiceStatus::NotFound;
    return ServiceStatus::Unknown;
}

std::optional<ServiceError> AppService::change(const char* verb) const {
    auto answer = request({{"verb", verb}, {"kind", kind_}, {"plist", plist_}});
    if (!answer)
        return ServiceError{"TolmLaunchd", kTransportError, answer.error()};
    if (answer->value("ok", false))
        return std::nullopt;
    const auto error = answer->value("error", nlohmann::json::object());
    return ServiceError{error.value("domain", "SMAppServiceErrorDomain"), error.value("code", 0L),
                        error.value("description", "未知错误")};
}

std::optional<ServiceError> AppService::register_service() const {
    return change("register");
}

std::optional<ServiceError> AppService::unregister_service() const {
    return change("unregister");
}

}  // namespace tolm::launchd
