#include "tun/privilege/privilege.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/system_command.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::privilege {
namespace {

namespace fs = std::filesystem;
using launchd::ServiceStatus;

constexpr std::string_view kPrivilegeLog = "tolm_tun::privilege";
constexpr std::string_view kSmTarget = "tolm_tun::privilege::smappservice";

std::mutex repair_lock;

std::string approval_text() {
    return fmt::format("需要在「系统设置 › 登录项与扩展」里允许 {} 的后台助手",
                       identity::installed().product_name);
}

PrivilegeError unsupported_system() {
    return {"这台机器上的系统版本不支持后台助手，无法接管全部流量", "SMAppService 需要 macOS 13 或更高",
            "helper_missing"};
}

PrivilegeError unrecognised_state() {
    return {"这台机器上的系统版本不支持后台助手", std::nullopt, "helper_missing"};
}

PrivilegeError denied(std::optional<std::string> detail = std::nullopt) {
    return {approval_text(), std::move(detail), "tun_denied"};
}

bool absent(ServiceStatus s) {
    return s == ServiceStatus::NotRegistered || s == ServiceStatus::NotFound;
}

base::Result<void, PrivilegeError> after_registration(HelperStatus s) {
    if (s == HelperStatus::RequiresApproval)
        return base::err(denied());
    if (s == HelperStatus::Enabled)
        return {};
    return base::err(PrivilegeError{"后台助手安装后仍然不可用", fmt::format("注册后状态：{}", as_str(s)),
                                    "helper_install_failed"});
}

class SystemServiceManagement final : public ServiceManagement {
  public:
    bool available() override { return launchd::AppService::available(); }
    ServiceStatus status(bool agent, const std::string& plist) override {
        return service(agent, plist).status();
    }
    std::optional<launchd::ServiceError> register_service(bool agent, const std::string& plist) override {
        return service(agent, plist).register_service();
    }
    std::optional<launchd::ServiceError> unregister_service(bool agent, const std::string& plist) override {
        return service(agent, plist).unregister_service();
    }

  private:
    static launchd::AppService service(bool agent, const std::string& plist) {
        return agent ? launchd::AppService::agent(plist) : launchd::AppService::daemon(plist);
    }
};

class StatusMemory final : public ServiceManagement {
  public:
    StatusMemory(std::shared_ptr<ServiceManagement> inner, std::chrono::milliseconds keep,
                 std::function<std::chrono::steady_clock::time_point()> now)
        : inner_(std::move(inner)), keep_(keep), now_(std::move(now)) {}

    bool available() override { return inner_->available(); }
    ServiceStatus status(bool agent, const std::string& plist) override {
        if (agent)
            return inner_->status(agent, plist);
        {
            std::lock_guard lock(mu_);
            auto it = kept_.find(plist);
            if (it != kept_.end() && now_() - it->second.first < keep_)
                return it->second.second;
        }
        const auto asked = now_();
        const ServiceStatus status = inner_->status(agent, plist);
        std::lock_guard lock(mu_);
        // Only "enabled" is kept: any other status is the user's to change at any moment (the approval he
        // has just given must count for the connect he makes next). A change made meanwhile wins over a
        // reading that began before it.
        if (status == ServiceStatus::Enabled && asked >= forgotten_at_)
            kept_.insert_or_assign(plist, std::make_pair(asked, status));
        else
            kept_.erase(plist);
        return status;
    }
    std::optional<launchd::ServiceError> register_service(bool agent, const std::string& plist) override {
        auto answer = inner_->register_service(agent, plist);
        forget();
        return answer;
    }
    std::optional<launchd::ServiceError> unregister_service(bool agent, const std::string& plist) override {
        auto answer = inner_->unregister_service(agent, plist);
        forget();
        return answer;
    }

  private:
    void forget() {
        std::lock_guard lock(mu_);
        kept_.clear();
        forgotten_at_ = now_();
    }

    std::shared_ptr<ServiceManagement> inner_;
    std::chrono::milliseconds keep_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::mutex mu_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, ServiceStatus>> kept_;
    std::chrono::steady_clock::time_point forgotten_at_{};
};

std::optional<fs::path> own_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return exe;
}

}  // namespace

std::string_view as_str(HelperStatus status) {
    switch (status) {
        case HelperStatus::NotRegistered:
            return "not_registered";
        case HelperStatus::RequiresApproval:
            return "requires_approval";
        case HelperStatus::Enabled:
            return "enabled";
        case HelperStatus::NotFound:
            return "not_found";
        case HelperStatus::Unsupported:
            return "unsupported";
    }
    return "unsupported";
}

HelperStatus helper_status(ServiceStatus s) {
    switch (s) {
        case ServiceStatus::NotRegistered:
            return HelperStatus::NotRegistered;
        case ServiceStatus::RequiresApproval:
            return HelperStatus::RequiresApproval;
        case ServiceStatus::Enabled:
            return HelperStatus::Enabled;
        case ServiceStatus::NotFound:
            return HelperStatus::NotFound;
        default:
            return HelperStatus::Unsupported;
    }
}

PrivilegeError PrivilegeError::with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
}

std::shared_ptr<ServiceManagement> status_memory(std::shared_ptr<ServiceManagement> inner,
                                                 std::chrono::milliseconds keep,
                                                 std::function<std::chrono::steady_clock::time_point()> now) {
    return std::make_shared<StatusMemory>(std::move(inner), keep, std::move(now));
}

std::shared_ptr<ServiceManagement> system_service_management() {
    static auto manager = status_memory(std::make_shared<SystemServiceManagement>(), std::chrono::seconds(1));
    return manager;
}

SmAppService::SmAppService(std::shared_ptr<ServiceManagement> manager)
    : manager_(std::move(manager)), plist_(identity::installed().launchd_plist_name) {}

HelperStatus SmAppService::status() {
    if (!manager_->available())
        return HelperStatus::Unsupported;
    return helper_status(manager_->status(false, plist_));
}

base::Result<void, PrivilegeError> SmAppService::ensure_registered() {
    if (!manager_->available())
        return base::err(unsupported_system());
    const ServiceStatus now = manager_->status(false, plist_);
    if (now == ServiceStatus::Enabled)
        return {};
    if (now == ServiceStatus::RequiresApproval)
        return base::err(denied());
    if (!absent(now))
        return base::err(unrecognised_state());
    if (auto error = manager_->register_service(false, plist_)) {
        const HelperStatus again = status();
        if (again == HelperStatus::Enabled)
            return {};
        if (again == HelperStatus::RequiresApproval)
            return base::err(denied(error->description));
        return base::err(PrivilegeError{"安装后台助手失败", error->description, "helper_install_failed"});
    }
    return after_registration(status());
}

base::Result<void, PrivilegeError> SmAppService::unregister() {
    if (!manager_->available() || absent(manager_->status(false, plist_)))
        return {};
    auto error = manager_->unregister_service(false, plist_);
    if (!error)
        return {};
    if (absent(manager_->status(false, plist_)))
        return {};
    if (error->domain == "SMAppServiceErrorDomain" &&
        (error->description.find("not found") != std::string::npos ||
         error->description.find("JobNotFound") != std::string::npos))
        return {};
    return base::err(PrivilegeError{"移除后台助手失败",
                                    fmt::format("{}:{}: {}", error->domain, error->code, error->description),
                                    "helper_install_failed"});
}

base::Result<void, PrivilegeError> SmAppService::repair_registration() {
    std::lock_guard lock(repair_lock);
    if (!manager_->available())
        return base::err(unsupported_system());
    // After a failed registration the status read afresh decides: enabled after all, waiting for approval,
    // or a real failure.
    const auto registration_failed = [&](const launchd::ServiceError& error,
                                         const char* message) -> base::Result<void, PrivilegeError> {
        const HelperStatus again = status();
        if (again == HelperStatus::Enabled)
            return {};
        if (again == HelperStatus::RequiresApproval)
            return base::err(denied(error.description));
        return base::err(PrivilegeError{message, error.description, "helper_install_failed"});
    };
    const ServiceStatus now = manager_->status(false, plist_);
    if (now == ServiceStatus::RequiresApproval)
        return base::err(denied());
    if (absent(now)) {
        if (auto error = manager_->register_service(false, plist_))
            return registration_failed(*error, "安装后台助手失败");
        return after_registration(status());
    }
    if (now != ServiceStatus::Enabled)
        return base::err(unrecognised_state());
    auto error = manager_->register_service(false, plist_);
    if (!error)
        return after_registration(status());
    if (auto removed = manager_->unregister_service(false, plist_))
        base::log::debug(kSmTarget, "修复注册时注销报错（继续尝试注册）：{}", removed->description);
    if (auto again = manager_->register_service(false, plist_))
        return registration_failed(*again, "修复后台助手注册失败");
    return after_registration(status());
}

std::shared_ptr<Registration> select() {
    return std::make_shared<SmAppService>(system_service_management());
}

HelperStatus SmAppService::prepare() {
    HelperStatus now = status();
    if (now != HelperStatus::NotRegistered && now != HelperStatus::NotFound)
        return now;
    std::optional<std::string> failure;
    if (!manager_->available())
        failure = "SMAppService 需要 macOS 13 或更高";
    else if (auto error = manager_->register_service(false, plist_))
        failure = error->description;
    if (failure)
        base::log::warn(kPrivilegeLog, "提前注册后台助手失败：{}", *failure);
    return status();
}

HelperStatus prepare() {
    return SmAppService(system_service_management()).prepare();
}

base::Result<void, PrivilegeError> unregister_helper() {
    return SmAppService(system_service_management()).unregister();
}

void open_login_items() {
    if (!system_service_management()->available())
        return;
    const std::string target = "system/" + std::string(identity::mach_service());
    std::string launchctl = "launchctl";
    for (const auto& dir : base::system_command_path()) {
        const fs::path candidate = fs::path(dir) / "launchctl";
        if (::access(candidate.c_str(), X_OK) == 0) {
            launchctl = candidate.string();
            break;
        }
    }
    // The prompt waits for the person: its answer comes back on its own thread and is only logged.
    std::thread([launchctl, target] {
        auto ran =
            base::run_system_command("pkexec", {launchctl, "approve", target}, std::chrono::minutes(10));
        if (!ran || !ran->status.success())
            base::log::info(kPrivilegeLog, "后台助手没有得到批准：{}",
                            ran ? ran->stderr_bytes : ran.error().message());
    }).detach();
}

std::optional<std::string> app_location_hint(const fs::path& executable) {
    if (executable.string().rfind("/opt/", 0) == 0)
        return std::nullopt;
    return std::string("把 Tolm 拖到「应用程序」文件夹后，接管全部流量才能用");
}

std::optional<std::string> app_location_hint() {
    auto exe = own_executable();
    if (!exe)
        return std::nullopt;
    return app_location_hint(*exe);
}

bool runs_in_app_bundle(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    fs::path bundle = macos;
    if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents")
        bundle = macos.parent_path().parent_path();
    std::string text = bundle.string();
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text.size() > 3 && text.size() >= 4 && text.compare(text.size() - 4, 4, ".app") == 0;
}

bool runs_in_app_bundle() {
    auto exe = own_executable();
    return exe && runs_in_app_bundle(*exe);
}

}  // namespace tolm::tun::privilege
