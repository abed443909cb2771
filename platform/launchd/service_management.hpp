// The application's view of the service manager, in place of ServiceManagement's SMAppService: a daemon or an
// agent of the calling program's own bundle, named by its property list, that can be registered, read and
// removed. The manager knows the caller by its process, so only a program inside a trusted bundle gets
// anywhere. Blocking calls; any thread.
#pragma once

#include <optional>
#include <string>

namespace tolm::launchd {

enum class ServiceStatus { NotRegistered, Enabled, RequiresApproval, NotFound, Unknown };

struct ServiceError {
    std::string domain;  // "SMAppServiceErrorDomain", or the transport's
    long code = 0;
    std::string description;
};

class AppService {
  public:
    static AppService daemon(std::string plist_name);
    static AppService agent(std::string plist_name);
    // Whether a service manager answers on this machine (its absence stands for a system without
    // SMAppService).
    static bool available();

    ServiceStatus status() const;
    // Nothing on success.
    std::optional<ServiceError> register_service() const;
    std::optional<ServiceError> unregister_service() const;

  private:
    AppService(std::string kind, std::string plist_name)
        : kind_(std::move(kind)), plist_(std::move(plist_name)) {}
    std::optional<ServiceError> change(const char* verb) const;

    std::string kind_;
    std::string plist_;
};

}  // namespace tolm::launchd
