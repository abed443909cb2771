#include "src/services/wired.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "src/control_plane/env.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "tun/netcfg/netcfg.hpp"

namespace tolm::services {

std::atomic<bool> QUITTING{false};

namespace {

runtime::updates::UpgradeOptions upgrade_options(const WiredDeps& deps, base::Runtime& tasks) {
    runtime::updates::UpgradeOptions o;
    o.installer = deps.installer;
    o.runtime = &tasks;
    return o;
}

runtime::UpdateManagerOptions update_options(const WiredDeps& deps) {
    runtime::UpdateManagerOptions o = deps.updates;
    if (!o.emitter)
        o.emitter = deps.ui;
    return o;
}

// Identifies one executable file well enough to notice that it was replaced.
std::optional<std::string> file_key(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return fmt::format("{}|{}|{}.{}", path.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// ---- Impl ----

WiredServices::Impl::Impl(const WiredDeps& deps)
    : tasks(deps.tasks != nullptr ? *deps.tasks : base::Runtime::global()),
      updates(deps.data_dir, update_options(deps)),
      pipeline(updates, upgrade_options(deps, tasks)),
      installer(deps.data_dir, deps.installer),
      secrets(deps.secrets),
      catalog(deps.catalog_base_url) {}

secrets::SecretsStore* WiredServices::Impl::secret_store() const {
    return secrets != nullptr ? secrets : secrets::installed();
}

base::Result<std::optional<std::string>, secrets::SecretError> WiredServices::Impl::secret(
    const std::string& name) const {
    secrets::SecretsStore* store = secret_store();
    if (store == nullptr)
        return base::err(secrets::SecretError::not_installed());
    return store->get(name);
}

std::optional<std::string> WiredServices::Impl::shipped_version() {
    auto path = installer.shipped_runtime_path();
    if (!path)
        return std::nullopt;
    auto key = file_key(*path);
    {
        std::lock_guard lock(bundled_mu);
        if (key && bundled_key == key)
            return bundled_version;
    }
    auto version = installer.bundled_version();
    std::lock_guard lock(bundled_mu);
    bundled_key = key;
    bundled_version = version;
    return version;
}

namespace detail {

std::string debug_opt(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace detail

// ---- ModeSwitches ----

ModeSwitchGuard::~ModeSwitchGuard() {
    if (set_ != nullptr)
        set_->end(id_);
}

std::optional<ModeSwitchGuard> ModeSwitches::try_begin(const std::string& id) {
    std::lock_guard lock(mu_);
    if (!ids_.insert(id).second)
        return std::nullopt;
    return std::optional<ModeSwitchGuard>(std::in_place, id, *this);
}

bool ModeSwitches::contains(const std::string& id) const {
    std::lock_guard lock(mu_);
    return ids_.count(id) != 0;
}

void ModeSwitches::end(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
}

// ---- WiredServices ----

std::shared_ptr<WiredServices> WiredServices::create(WiredDeps deps) {
    auto made = std::make_shared<WiredServices>(Key{}, std::move(deps));
    if (made->deps_.runtime)
        made->deps_.runtime->set_relaunch_hook(
            [weak = std::weak_ptr(made)](std::uint64_t generation,
                                         const runtime::StartPlan& plan) -> base::Result<void, std::string> {
                if (auto self = weak.lock())
                    return self->relaunch_as_stored(generation, plan);
                return {};
            });
    return made;
}

WiredServices::WiredServices(Key, WiredDeps deps) : deps_(std::move(deps)) {
    tun::TunClient fallback = tun::TunClient::unavailable();
    if (!deps_.tun.session)
        deps_.tun.session = fallback.session;
    if (!deps_.tun.helper)
        deps_.tun.helper = fallback.helper;
    if (!deps_.tun.privilege)
        deps_.tun.privilege = fallback.privilege;
    if (!deps_.tun.network)
        deps_.tun.network = fallback.network;
    NetworkProbeSettings& probes = deps_.network_probes;
    if (probes.ip_echo_url.empty() && deps_.runtime && deps_.runtime->config.direct_ip_url)
        probes.ip_echo_url = *deps_.runtime->config.direct_ip_url;
    if (probes.seed_origin.empty())
        probes.seed_origin = std::string(control_plane::env::production_origin());
    if (probes.dns_probe_host.empty())
        probes.dns_probe_host = ::tolm::tun::netcfg::kDnsProbeHost;
    impl_ = std::make_unique<Impl>(deps_);
    probe_batch_ = std::make_shared<ProbeBatchState>(deps_.probes.idle_keep);
}

WiredServices::~WiredServices() = default;

const runtime::UpdateManager& WiredServices::updates() const {
    return impl_->updates;
}

ServiceResult<WiredServices::OpsGuard> WiredServices::lock_runtime_ops() {
    auto guard = runtime_ops_.lock_for(deps_.timings.runtime_ops_wait);
    if (!guard)
        return base::err(runtime_busy_error());
    return std::move(guard).value();
}

base::Result<WiredServices::OpsGuard, nlohmann::json> WiredServices::lock_runtime_ops_skipped(
    const std::string& label) {
    auto guard = runtime_ops_.lock_for(deps_.timings.runtime_ops_wait);
    if (!guard) {
        base::log::warn(kLogTarget, "{}：等运行期操作锁超时，跳过本次", label);
        return base::err(nlohmann::json{{"status", "skipped"}, {"reason", "runtime_busy"}});
    }
    return std::move(guard).value();
}

std::uint64_t WiredServices::raise_epoch() {
    return epoch_.fetch_add(1) + 1;
}

ServiceResult<store::configs::Config> WiredServices::require_config(const std::string& profile_id) {
    auto found = [&] {
        auto conn = deps_.store->conn();
        return store::configs::get(*conn, profile_id);
    }();
    if (!found)
        return base::err(from_store(found.error()));
    if (!*found)
        return base::err(svc_error("NOT_FOUND", "配置不存在"));
    return std::move(**found);
}

std::optional<std::string> WiredServices::active_config_id() {
    auto conn = deps_.store->conn();
    auto active = store::configs::active(*conn);
    if (!active || !*active)
        return std::nullopt;
    return (*active)->id;
}

JsonResult WiredServices::vpn_connect(std::optional<std::string> profile_id) {
    return runtime_start(std::move(profile_id));
}

JsonResult WiredServices::vpn_disconnect() {
    return runtime_stop();
}

}  // namespace tolm::services
