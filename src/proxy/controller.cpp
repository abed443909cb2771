#include "src/proxy/controller.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace tolm::proxy {

namespace lease = proxy_shared::lease;

ProxyController::ProxyController(ControllerOptions options, std::unique_ptr<BackupStore> store,
                                 std::shared_ptr<PlatformProxy> platform)
    : options_(std::move(options)), store_(std::move(store)), platform_(std::move(platform)) {
    if (options_.data_dir && options_.guard.data_dir.empty())
        options_.guard.data_dir = *options_.data_dir;
}

std::optional<fs::path> ProxyController::file(const char* name) const {
    if (!options_.data_dir)
        return std::nullopt;
    return *options_.data_dir / name;
}

ProxyResult<void> ProxyController::enable(std::uint16_t port) {
    const Endpoint applied{kAppliedHost, port};
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    if (!*stored) {
        auto snapshot = platform_->capture();
        if (!snapshot)
            return base::err(std::move(snapshot).error());
        if (auto saved =
                store_->save(ProxyBackup::create(platform_->platform(), applied, std::move(*snapshot)));
            !saved) {
            return saved;
        }
    }

    if (options_.data_dir) {
        if (auto locked = ensure_lease_lock(); !locked)
            return locked;
        auto again = store_->load();
        if (!again)
            return base::err(std::move(again).error());
        if (!*again)
            return base::err(RuntimeError::proxy("代理备份在写租约前消失了"));
        ProxyBackup& backup = **again;
        if (backup.applied != applied) {
            backup.applied = applied;
            if (auto saved = store_->save(backup); !saved)
                base::log::warn(kLogTarget, "更新代理备份端点失败：{}", saved.error().display());
        }
        auto made = ProxyLease::create(backup.platform, applied.text(), backup.payload);
        if (auto written = lease::write_lease(*file(lease::kLeaseFile), made); !written) {
            base::log::warn(kLogTarget, "写代理租约失败，崩溃后只能等下次启动恢复：{}",
                            written.error().display());
        }
        if (options_.launch_guard) {
            if (auto running = ensure_running(options_.guard); !running)
                base::log::warn(kLogTarget, "注册代理看门狗失败，崩溃后只能等下次启动恢复：{}",
                                running.error());
        }
    }
    return platform_->apply(port);
}

ProxyResult<void> ProxyController::disable() {
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    if (!*stored) {
        remove_lease();
        return {};
    }
    const ProxyBackup& backup = **stored;
    auto active = platform_->withdraw(backup.payload);
    if (!active)
        return base::err(std::move(active).error());
    const std::string endpoint = backup.applied.text();
    if (std::find(active->begin(), active->end(), endpoint) != active->end())
        return base::err(RuntimeError::proxy(fmt::format("{} 仍被网络服务使用", endpoint)));
    if (auto cleared = store_->clear(); !cleared)
        return cleared;
    remove_lease();
    return {};
}

ProxyResult<std::vector<std::string>> ProxyController::endpoint_in_use(const Endpoint& endpoint) {
    const std::string text = endpoint.text();
    auto active = platform_->active_endpoints();
    if (!active)
        return base::err(std::move(active).error());
    std::vector<std::string> in_use;
    std::copy_if(active->begin(), active->end(), std::back_inserter(in_use),
                 [&](const std::string& e) { return e == text; });
    return in_use;
}

ProxyResult<std::optional<Endpoint>> ProxyController::applied_endpoint() {
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    if (!*stored)
        return std::optional<Endpoint>{};
    return std::optional<Endpoint>{(*stored)->applied};
}

std::optional<std::string> ProxyController::current_now() {
    auto now = platform_->current();
    return now ? *now : std::nullopt;
}

void ProxyController::remove_lease() {
    auto path = file(lease::kLeaseFile);
    if (!path)
        return;
    if (auto removed = lease::remove_if_exists(*path); !removed)
        base::log::warn(kLogTarget, "删除代理租约失败：{}", removed.error().display());
}

ProxyResult<void> ProxyController::ensure_lease_lock() {
    std::lock_guard guard(lease_lock_mu_);
    if (lease_lock_ || !options_.data_dir)
        return {};
    auto taken = FileLock::exclusive_with_timeout(*file(lease::kLeaseLockFile), kLeaseLockWait);
    if (!taken)
        return base::err(RuntimeError::proxy(fmt::format("获取代理租约锁失败：{}", taken.error().display())));
    if (!*taken)
        return base::err(RuntimeError::proxy("代理看门狗仍在还原上次的系统代理，请稍后重试"));
    lease_lock_ = std::move(*taken);
    return {};
}

ProxyResult<void> ProxyController::retire(const RecoveryInput& input) {
    if (auto cleared = store_->clear(); !cleared)
        return cleared;
    if (auto path = file(lease::kLeaseFile)) {
        auto removed = lease::remove_if_exists(*path);
        if (!removed && std::holds_alternative<ProxyLease>(input)) {
            return base::err(
                RuntimeError::state_file(fmt::format("删除代理租约失败：{}", removed.error().display())));
        }
    }
    return {};
}

}  // namespace tolm::proxy
