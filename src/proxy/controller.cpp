/*
 * Switches the system proxy to a local port and back, in an order that lets a failed step be
 * recovered from what is already on disk. An enable saves the user's settings, writes the lease
 * from that backup and only then changes the services; a disable restores, checks the result and
 * only then forgets both records. Snapshots and saved payloads are filtered against the list of
 * own endpoints before they are stored or restored. The changing operations hold changes_mu_ from
 * start to end, while the plain queries take no lock and may see a change half done.
 */
#include "src/proxy/controller.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace tolm::proxy {

namespace lease = proxy_shared::lease;

ProxyController::ProxyController(ControllerOptions options, std::unique_ptr<BackupStore> store,
                                 std::shared_ptr<PlatformProxy> platform)
    : options_(std::move(options)), store_(std::move(store)), platform_(std::move(platform)) {
    // A guard directory given explicitly wins; an empty one falls back to the controller's own.
    if (options_.data_dir && options_.guard.data_dir.empty())
        options_.guard.data_dir = *options_.data_dir;
}

std::optional<fs::path> ProxyController::file(const char* name) const {
    if (!options_.data_dir)
        return std::nullopt;
    return *options_.data_dir / name;
}

ProxyResult<void> ProxyController::enable(std::uint16_t port) {
    // An empty function is never asked, so the answer can only be true or an error and the bool is
    // dropped.
    auto enabled = enable_unless(port, {});
    if (!enabled)
        return base::err(std::move(enabled).error());
    return {};
}

ProxyResult<bool> ProxyController::enable_unless(std::uint16_t port,
                                                 const std::function<bool()>& superseded) {
    const auto changes = changes_mu_.lock();
    if (superseded && superseded())
        return false;
    const Endpoint applied{kAppliedHost, port};
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    const std::vector<std::string> own = own_endpoints_with(&*stored, port);
    // Only an enable that finds no backup takes a snapshot. After enable(7890), an enable(7891)
    // finds the services on 7890, so a new snapshot would lose the user's settings.
    if (!*stored) {
        auto snapshot = platform_->capture();
        if (!snapshot)
            return base::err(std::move(snapshot).error());
        // A leftover of the application's own (a run that ended before it gave the proxy back) is no setting
        // of the user's: kept, it would point every service at a dead port after the disconnect.
        if (auto saved = store_->save(ProxyBackup::create(platform_->platform(), applied,
                                                          platform_->forget_endpoints(*snapshot, own)));
            !saved) {
            return base::err(std::move(saved).error());
        }
    } else {
        repair_stored_backup(*stored, own);
    }
    // Recorded before the services change, so a run that ends right after the apply still leaves
    // its port known.
    remember_port(port);

    if (options_.data_dir) {
        // The lock comes before the lease and the apply: if it cannot be had, the backup stays
        // saved but no service has been touched.
        if (auto locked = ensure_lease_lock(); !locked)
            return base::err(std::move(locked).error());
        // The lock may have taken seconds to get, so the backup is read afresh. The lease is built
        // from it, and without one the enable stops here.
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
    // The last step. On an error some services may already be changed, but backup and lease
    // remain, so a disable can still restore them.
    if (auto set = platform_->apply(port); !set)
        return base::err(std::move(set).error());
    return true;
}

ProxyResult<void> ProxyController::disable() {
    const auto changes = changes_mu_.lock();
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    // Without a backup there is nothing to restore: the services are left alone and only a stray
    // lease goes.
    if (!*stored) {
        remove_lease();
        return {};
    }
    const ProxyBackup& backup = **stored;
    // Filtered again although enable filters too, because the stored payload may still hold an own
    // endpoint, for example after a failed repair save.
    const nlohmann::json payload = platform_->forget_endpoints(backup.payload, own_endpoints_with(&*stored));
    auto active = platform_->withdraw(payload);
    if (!active)
        return base::err(std::move(active).error());
    const std::string endpoint = backup.applied.text();
    // Returning before the clear keeps backup and lease, so the disable can be tried again once
    // the service is off the endpoint.
    if (std::find(active->begin(), active->end(), endpoint) != active->end())
        return base::err(RuntimeError::proxy(fmt::format("{} 仍被网络服务使用", endpoint)));
    if (auto cleared = store_->clear(); !cleared)
        return cleared;
    remove_lease();
    return {};
}

std::vector<std::string> ProxyController::own_endpoints() {
    return own_endpoints_with(nullptr);
}

// A null `stored` means the backup has not been read yet; a pointer to an empty optional means it
// was read and there is none. The order is remembered ports, backup, lease, then `also`, with
// duplicates and port 0 dropped.
std::vector<std::string> ProxyController::own_endpoints_with(const std::optional<ProxyBackup>* stored,
                                                             std::optional<std::uint16_t> also) {
    std::vector<std::string> own;
    const auto add = [&own](const std::string& text) {
        if (std::find(own.begin(), own.end(), text) == own.end())
            own.push_back(text);
    };
    const auto add_port = [&add](std::uint16_t port) {
        if (port != 0)
            add(Endpoint{kAppliedHost, port}.text());
    };
    if (auto ports = store_->applied_ports())
        for (std::uint16_t port : *ports)
            add_port(port);
    // Declared outside the block because `stored` may point to it for the rest of the function.
    std::optional<ProxyBackup> read;
    if (stored == nullptr) {
        if (auto loaded = store_->load())
            read = std::move(*loaded);
        stored = &read;
    }
    if (*stored && (*stored)->applied.server == kAppliedHost)
        add_port((*stored)->applied.port);
    if (auto path = file(lease::kLeaseFile)) {
        if (auto held = lease::read_lease(*path); held && *held) {
            if (auto endpoint = Endpoint::parse((*held)->endpoint);
                endpoint && endpoint->server == kAppliedHost)
                add_port(endpoint->port);
        }
    }
    if (also)
        add_port(*also);
    return own;
}

void ProxyController::repair_stored_backup(std::optional<ProxyBackup>& stored,
                                           const std::vector<std::string>& own) {
    if (!stored)
        return;
    nlohmann::json payload = platform_->forget_endpoints(stored->payload, own);
    // An unchanged payload is not written again.
    if (payload == stored->payload)
        return;
    base::log::warn(kLogTarget, "保存的系统代理设置里有 Tolm 自己的端点，按未设代理改存");
    stored->payload = std::move(payload);
    if (auto saved = store_->save(*stored); !saved)
        base::log::warn(kLogTarget, "改存代理备份失败：{}", saved.error().display());
}

void ProxyController::remember_port(std::uint16_t port) {
    if (auto remembered = store_->remember_applied_port(port); !remembered)
        base::log::warn(kLogTarget, "记录用过的代理端口失败：{}", remembered.error().display());
}

ProxyResult<std::vector<std::string>> ProxyController::clear_leftovers() {
    const auto changes = changes_mu_.lock();
    const std::vector<std::string> own = own_endpoints_with(nullptr);
    // The own endpoints among `active`, each once.
    const auto owned = [&own](const std::vector<std::string>& active) {
        std::vector<std::string> found;
        for (const auto& e : own) {
            if (std::find(active.begin(), active.end(), e) != active.end())
                found.push_back(e);
        }
        return found;
    };
    auto active = platform_->active_endpoints();
    if (!active)
        return base::err(std::move(active).error());
    std::vector<std::string> found = owned(*active);
    if (found.empty())
        return found;
    auto snapshot = platform_->capture();
    if (!snapshot)
        return base::err(std::move(snapshot).error());
    auto after = platform_->withdraw(platform_->forget_endpoints(*snapshot, own));
    if (!after)
        return base::err(std::move(after).error());
    if (auto left = owned(*after); !left.empty())
        return base::err(RuntimeError::proxy(fmt::format("{} 仍被网络服务使用", left.front())));
    base::log::warn(kLogTarget, "清掉了指向 Tolm 自己端点的残留系统代理：{}", fmt::join(found, "、"));
    return found;
}

ProxyResult<std::vector<std::string>> ProxyController::endpoint_in_use(const Endpoint& endpoint) {
    const std::string text = endpoint.text();
    auto active = platform_->active_endpoints();
    if (!active)
        return base::err(std::move(active).error());
    std::vector<std::string> in_use;
    // Repeats are kept: three services with three kinds each on the endpoint give nine entries.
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
    // A failed read and a system without a proxy look the same to the caller.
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
    // Has its own mutex because this method is public and can be called without changes_mu_.
    std::lock_guard guard(lease_lock_mu_);
    if (lease_lock_ || !options_.data_dir)
        return {};
    auto taken = FileLock::exclusive_with_timeout(*file(lease::kLeaseLockFile), kLeaseLockWait);
    if (!taken)
        return base::err(RuntimeError::proxy(fmt::format("获取代理租约锁失败：{}", taken.error().display())));
    // An empty result without an error means the wait ran out while another holder kept the lock.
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
        // When the recovery worked from the lease, a failed deletion is an error, since the same
        // input would still be on disk. For a backup, already cleared above, it is ignored.
        if (!removed && std::holds_alternative<ProxyLease>(input)) {
            return base::err(
                RuntimeError::state_file(fmt::format("删除代理租约失败：{}", removed.error().display())));
        }
    }
    return {};
}

}  // namespace tolm::proxy
