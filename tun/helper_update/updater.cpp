#include "tun/helper_update/updater.hpp"

#include <sys/stat.h>

#include <thread>

#include "base/log.hpp"
#include "tun/helper_update/identity_check.hpp"
#include "tun/identity/identity.hpp"
#include "tun/privilege/privilege.hpp"

namespace tolm::tun::helper_update {
namespace {

using namespace std::chrono_literals;
using backend::TunErrorCode;

constexpr std::string_view kUpdaterLog = "tolm_tun::helper_update";
constexpr auto kCheckEvery = std::chrono::seconds(21600);

const char* kStartFailed = "后台组件没能换新，暂时不能接管全部流量。代理模式与直连仍可用。";
const char* kNotUp = "后台组件换新后没有启动起来，暂时不能接管全部流量。代理模式与直连仍可用。";
const char* kAdminCancelled = "这次没有授权换新后台组件，可以再试一次。代理模式与直连仍可用。";

}  // namespace

std::string_view as_str(HelperState state) {
    switch (state) {
        case HelperState::Running:
            return "running";
        case HelperState::NotRunning:
            return "not_running";
        case HelperState::Stale:
            return "stale";
        case HelperState::StartFailed:
            return "start_failed";
        case HelperState::FileInvalid:
            return "file_invalid";
    }
    return "not_running";
}

HelperUpdater::HelperUpdater(std::shared_ptr<backend::TunBackend> backend)
    : HelperUpdater(std::move(backend), Seams{}) {}

HelperUpdater::HelperUpdater(std::shared_ptr<backend::TunBackend> backend, Seams seams)
    : backend_(std::move(backend)), seams_(std::move(seams)) {
    if (!seams_.admin_restart)
        seams_.admin_restart = run_admin_restart;
    if (!seams_.helper_path)
        seams_.helper_path = expected_helper_path;
    if (!seams_.file_build)
        seams_.file_build = helper_file_build;
    if (!seams_.clock)
        seams_.clock = backend::real_clock();
    in_app_bundle_ = seams_.in_app_bundle.value_or(privilege::runs_in_app_bundle());
}

std::optional<std::filesystem::path> HelperUpdater::expected_helper_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    const auto path = exe.parent_path() / std::string(identity::installed().helper_binary_name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return path;
}

HelperUpdater::Flags HelperUpdater::flags() {
    std::lock_guard lock(flags_lock_);
    return flags_;
}

HelperInfo HelperUpdater::info() {
    HelperInfo out;
    auto registration = backend_->availability();
    out.registration = registration ? *registration : privilege::HelperStatus::Unsupported;
    const auto path = seams_.helper_path();
    std::optional<std::string> expected;
    if (path) {
        auto build = seams_.file_build(*path);
        if (build)
            expected = *build;
        else
            base::log::warn(kUpdaterLog, "helper 文件校验未通过（{}）：{}", path->string(), build.error());
    }
    if (!expected) {
        out.state = HelperState::FileInvalid;
        out.needs_admin_restart = true;
        return out;
    }
    out.expected_build = *expected;
    const Flags f = flags();
    auto status = backend_->status();
    if (!status) {
        base::log::debug(kUpdaterLog, "helper status 不可用：{}", status.error().message);
        out.state = f.restart_failed ? HelperState::StartFailed : HelperState::NotRunning;
        out.needs_admin_restart = f.restart_failed || f.admin_required;
        return out;
    }
    std::optional<std::string> running;
    if (status->helper_pid)
        running = running_helper_build(*status);
    if (running && cdhash_eq(*running, *expected)) {
        out.state = HelperState::Running;
        out.running_build = running;
        return out;
    }
    if (!status->helper_pid || !running)
        base::log::warn(
            kUpdaterLog, "无法确认运行中 helper 的 cdhash（pid={}），按需要更新处理",
            status->helper_pid ? "Some(" + std::to_string(*status->helper_pid) + ")" : std::string("None"));
    out.state = HelperState::Stale;
    out.stale = true;
    out.needs_admin_restart = f.admin_required || f.restart_failed;
    out.running_build = running;
    return out;
}

void HelperUpdater::mark_admin_required() {
    std::lock_guard lock(flags_lock_);
    flags_.admin_required = true;
}

bool HelperUpdater::wait_until_running() {
    const auto until = seams_.clock->now() + 10s;
    while (seams_.clock->now() < until) {
        seams_.clock->sleep(1s);
        if (info().state == HelperState::Running)
            return true;
    }
    return false;
}

HelperRestartReport HelperUpdater::restart_with(const HelperInfo& current, bool interactive) {
    {
        std::lock_guard lock(flags_lock_);
        flags_.last_failure.reset();
    }
    const bool was_running = current.state == HelperState::Running || current.state == HelperState::Stale;
    if (current.state == HelperState::FileInvalid)
        return HelperRestartReport{false, false, true, false};
    const auto came_back = [&]() {
        const bool up = wait_until_running();
        renew_presence();
        std::lock_guard lock(flags_lock_);
        if (up) {
            flags_.restart_failed = false;
            flags_.last_failure.reset();
            flags_.admin_required = false;
        } else {
            flags_.restart_failed = true;
            flags_.last_failure = Refusal{kNotUp, "helper_start_failed"};
        }
        return HelperRestartReport{up, was_running, !up, false};
    };
    auto restarted = backend_->restart();
    if (restarted)
        return came_back();
    const auto& e = restarted.error();
    const auto wire = e.detail("wire_code");
    if (wire == "bad_request") {
        base::log::warn(kUpdaterLog, "旧 helper 不认识 restart：{}", e.message);
        if (!interactive) {
            base::log::info(kUpdaterLog, "后台组件待更新，需要管理员授权；等用户连接全部流量时再请求");
            mark_admin_required();
            return HelperRestartReport{false, false, true, false};
        }
        bool prompt = false;
        {
            std::lock_guard lock(flags_lock_);
            if (!flags_.admin_prompted) {
                flags_.admin_prompted = true;
                prompt = true;
            }
        }
        if (prompt && seams_.admin_restart())
            return came_back();
        std::lock_guard lock(flags_lock_);
        flags_.admin_required = true;
        flags_.restart_failed = true;
        flags_.last_failure = Refusal{kAdminCancelled, "helper_admin_cancelled"};
        return HelperRestartReport{false, false, true, false};
    }
    if (wire == "precondition_failed") {
        base::log::info(kUpdaterLog, "restart 被正在进行的 start 拒绝，按 busy 处理，稍后重试");
        return HelperRestartReport{false, false, false, true};
    }
    base::log::warn(kUpdaterLog, "helper restart 失败（不走管理员授权）：{}", e.message);
    std::lock_guard lock(flags_lock_);
    flags_.restart_failed = true;
    flags_.last_failure = Refusal{e.message, std::string(backend::reason_of(e.code))};
    return HelperRestartReport{false, false, true, false};
}

HelperRestartReport HelperUpdater::restart_from_user() {
    {
        std::lock_guard lock(flags_lock_);
        flags_.admin_prompted = false;
    }
    return restart_with(info(), true);
}

base::Result<void, Refusal> HelperUpdater::ensure_current_for_connect() {
    if (!in_app_bundle_)
        return base::err(
            Refusal{"当前是未打包的调试进程，系统不认这个后台助手；请用 bash scripts/dev/tun-dev.sh "
                    "启动打包后的 Tolm.app。代理模式与直连仍可用。",
                    "dev_unbundled"});
    if (auto available = backend_->ensure_available(); !available) {
        const auto& e = available.error();
        base::log::warn(kUpdaterLog, "后台组件不可用：{}（detail={}）", e.message,
                        e.details ? e.details->dump() : "None");
        return base::err(Refusal{e.message, std::string(backend::reason_of(e.code))});
    }
    const HelperInfo current = info();
    switch (current.state) {
        case HelperState::Running:
            if (!renew_presence())
                return base::err(
                    Refusal{"无法建立后台组件会话租约，暂时不能接管全部流量。代理模式与直连仍可用。",
                            "helper_lease_unavailable"});
            return {};
        case HelperState::FileInvalid:
            return base::err(
                Refusal{"后台组件文件不可用（验签未通过），请重新安装 Tolm。代理模式与直连仍可用。",
                        "helper_file_invalid"});
        default:
            break;
    }
    const HelperRestartReport report = restart_with(info(), true);
    if (report.ok)
        return {};
    if (report.busy)
        return base::err(Refusal{"后台组件正在准备，请稍后再试。代理模式与直连仍可用。", "helper_busy"});
    std::lock_guard lock(flags_lock_);
    Refusal refusal = flags_.last_failure.value_or(Refusal{kStartFailed, "helper_start_failed"});
    flags_.last_failure.reset();
    return base::err(std::move(refusal));
}

bool HelperUpdater::renew_presence() {
    std::lock_guard presence(presence_lock_);
    auto lease = backend_->acquire_lease();
    if (!lease) {
        base::log::debug(kUpdaterLog, "presence 续租暂时不可用：{}", lease.error().message);
        return false;
    }
    std::optional<backend::Lease> replaced;
    bool had = false;
    {
        std::lock_guard lock(lease_lock_);
        had = lease_.has_value();
        replaced = std::exchange(lease_, std::move(*lease));
    }
    replaced.reset();  // the old connection closes outside the slot's lock
    if (!had)
        base::log::info(kUpdaterLog, "presence 租约已建立");
    return true;
}

void HelperUpdater::ensure_presence() {
    std::lock_guard presence(presence_lock_);
    {
        std::lock_guard lock(lease_lock_);
        if (lease_)
            return;
    }
    auto lease = backend_->acquire_lease();
    if (!lease) {
        base::log::debug(kUpdaterLog, "presence 租约暂时不可用：{}", lease.error().message);
        return;
    }
    std::lock_guard lock(lease_lock_);
    lease_ = std::move(*lease);
    base::log::info(kUpdaterLog, "presence 租约已建立");
}

bool HelperUpdater::has_presence() {
    std::lock_guard lock(lease_lock_);
    return lease_.has_value();
}

void HelperUpdater::check_and_upgrade() {
    renew_presence();
    if (info().state != HelperState::Stale)
        return;
    auto status = backend_->status();
    if (!status) {
        base::log::warn(kUpdaterLog, "无法确认 TUN 运行状态，跳过本轮 helper 换新");
        return;
    }
    if (status->running) {
        base::log::info(kUpdaterLog, "helper 需要升级，TUN 正在运行；等断开 5 秒后执行");
        std::optional<std::chrono::steady_clock::time_point> idle_since;
        while (true) {
            seams_.clock->sleep(5s);
            auto polled = backend_->status();
            bool busy = true;
            if (!polled)
                base::log::debug(kUpdaterLog, "等待断开时无法确认 TUN 状态，按仍在运行处理");
            else
                busy = polled->running;
            if (busy) {
                idle_since.reset();
                continue;
            }
            if (!idle_since) {
                idle_since = seams_.clock->now();
                continue;
            }
            if (seams_.clock->now() - *idle_since > 4s)
                break;
        }
        if (info().state == HelperState::Running)
            return;
    }
    const HelperRestartReport r = restart_with(info(), false);
    base::log::info(kUpdaterLog, "helper 自助升级 ok={} restarted={} needs_admin={} busy={}", r.ok,
                    r.restarted, r.needs_admin, r.busy);
}

void HelperUpdater::spawn_background(std::shared_ptr<HelperUpdater> self) {
    std::thread([self] {
        for (int i = 0; i < 3 && !self->has_presence(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(500ms);
            self->ensure_presence();
        }
        while (true) {
            self->check_and_upgrade();
            std::this_thread::sleep_for(kCheckEvery);
        }
    }).detach();
}

}  // namespace tolm::tun::helper_update
