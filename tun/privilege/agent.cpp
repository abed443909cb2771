#include "tun/privilege/agent.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/system_command.hpp"

namespace tolm::tun::privilege::agent {
namespace {

using launchd::ServiceStatus;

constexpr std::string_view kAgentLog = "tolm_tun::privilege::agent";
constexpr int kLoadChecks = 10;
constexpr auto kLoadPause = std::chrono::milliseconds(100);

bool wait_loaded(const std::string& label) {
    for (int i = 0; i < kLoadChecks; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(kLoadPause);
        if (job_loaded(label))
            return true;
    }
    return false;
}

}  // namespace

HelperStatus status(ServiceManagement& manager, const std::string& plist) {
    if (!manager.available())
        return HelperStatus::Unsupported;
    return helper_status(manager.status(true, plist));
}

base::Result<HelperStatus, std::string> ensure_registered(ServiceManagement& manager,
                                                          const std::string& plist) {
    if (!manager.available())
        return base::err(std::string("这台 macOS 不支持 SMAppService"));
    const ServiceStatus now = manager.status(true, plist);
    if (now == ServiceStatus::Enabled || now == ServiceStatus::RequiresApproval)
        return helper_status(manager.status(true, plist));
    if (now != ServiceStatus::NotRegistered && now != ServiceStatus::NotFound)
        return base::err(std::string("SMAppService 注册状态不可用"));
    if (auto error = manager.register_service(true, plist))
        return base::err(error->description);
    return helper_status(manager.status(true, plist));
}

base::Result<HelperStatus, std::string> ensure_registered_loaded(ServiceManagement& manager,
                                                                 const std::string& plist) {
    std::string label = plist;
    if (label.size() > 6 && label.compare(label.size() - 6, 6, ".plist") == 0)
        label.resize(label.size() - 6);
    auto registered = ensure_registered(manager, plist);
    if (!registered || *registered != HelperStatus::Enabled)
        return registered;
    if (wait_loaded(label))
        return HelperStatus::Enabled;
    if (auto removed = unregister(manager, plist); !removed)
        base::log::warn(kAgentLog, "修复 LaunchAgent 注册时注销失败（继续注册）：{}", removed.error());
    registered = ensure_registered(manager, plist);
    if (!registered || *registered != HelperStatus::Enabled)
        return registered;
    if (wait_loaded(label))
        return HelperStatus::Enabled;
    return base::err(std::string("重新注册后 launchd 里仍然没有这个任务"));
}

base::Result<void, std::string> unregister(ServiceManagement& manager, const std::string& plist) {
    if (!manager.available())
        return {};
    const ServiceStatus now = manager.status(true, plist);
    if (now == ServiceStatus::NotRegistered || now == ServiceStatus::NotFound)
        return {};
    if (auto error = manager.unregister_service(true, plist))
        return base::err(error->description);
    return {};
}

bool job_loaded(const std::string& label) {
    auto ran = base::run_system_command(
        "launchctl", {"print", "gui/" + std::to_string(::getuid()) + "/" + label}, std::chrono::seconds(2));
    return ran && ran->status.success();
}

}  // namespace tolm::tun::privilege::agent
