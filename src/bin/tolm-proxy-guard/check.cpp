/*
 * Handles a lease that may have outlived its application and says what came of it. check_once
 * looks for the lease, tries the lock without waiting, reads the lease and the system proxy, and
 * lets decide choose a case. It reads the lease once more through recheck_lease before acting, so
 * a lease that changed meanwhile is not acted on. A readable lease is removed only after its
 * report is on disk; a damaged one is removed first. The proxy is reached through GuardBackend
 * alone, which lets the tests put a fake in its place.
 */
#include "src/bin/tolm-proxy-guard/check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/log.hpp"
#include "src/proxy_shared/macos_wire.hpp"

namespace tolm::proxy_guard {
namespace {

namespace lease = proxy_shared::lease;
namespace wire = proxy_shared::macos_wire;
using lease::RecoverySource;
using lease::RecoveryStatus;

// Folds a failed reading into "no proxy", so an empty current in a failure report can mean either
// that no proxy is set or that it could not be read.
std::optional<std::string> current_or_none(GuardBackend& backend) {
    auto now = backend.current();
    return now ? *now : std::nullopt;
}

RecoveryReport make(RecoveryStatus status, std::string endpoint, std::optional<std::string> current,
                    std::optional<std::string> error = std::nullopt) {
    return RecoveryReport::create(status, std::move(endpoint), std::move(current), std::move(error),
                                  RecoverySource::Watchdog);
}

// Restores and verifies; the report of what came of it.
RecoveryReport restore(GuardBackend& backend, const lease::ProxyLease& l) {
    AfterRestore after = backend.restore(l.payload, l.endpoint);
    // The order matters: after a failed restore or a failed reading, in_use may still hold its
    // default false, and testing it first would pass the failure off as Restored.
    if (after.restore_error) {
        return make(RecoveryStatus::Failed, l.endpoint, current_or_none(backend),
                    fmt::format("还原系统代理失败：{}", *after.restore_error));
    }
    if (after.verify_error) {
        return make(RecoveryStatus::Failed, l.endpoint, current_or_none(backend),
                    fmt::format("校验系统代理失败：{}", *after.verify_error));
    }
    // The restore itself went through, yet a service still names the lease endpoint, so this
    // counts as a failure and the lease is kept.
    if (after.in_use) {
        return make(RecoveryStatus::Failed, l.endpoint, std::move(after.current),
                    fmt::format("还原后 {} 仍被网络服务使用", l.endpoint));
    }
    return make(RecoveryStatus::Restored, l.endpoint, std::move(after.current));
}

}  // namespace

base::Result<std::optional<std::string>, std::string> MacBackend::current() {
    return wire::current();
}

AfterRestore MacBackend::restore(const nlohmann::json& payload, const std::string& endpoint) {
    wire::Withdrawal w = wire::withdraw(payload);
    AfterRestore after{std::move(w.restore_error), std::move(w.read_error), false, std::nullopt};
    // The whole list is searched, not just its front: a second service still on the endpoint
    // counts even when the first one shows another proxy.
    after.in_use = std::find(w.active.begin(), w.active.end(), endpoint) != w.active.end();
    // The system proxy's endpoint is the first endpoint in use, by service then kind.
    if (!w.active.empty())
        after.current = std::move(w.active.front());
    return after;
}

std::optional<std::string> MacBackend::original_endpoint(const nlohmann::json& payload) {
    return wire::original_endpoint(payload);
}

Decision decide(const std::optional<std::string>& current, const std::optional<std::string>& original,
                const std::string& lease_endpoint) {
    // An empty current never equals a string, so a proxy that is switched off never leads to a
    // restore. This test comes first so that it wins even when the original is the lease endpoint
    // too.
    if (current == lease_endpoint)
        return {Decision::Kind::Restore, std::nullopt};
    if (current && current == original)
        return {Decision::Kind::AlreadyRestored, std::nullopt};
    if (current)
        return {Decision::Kind::LeftAlone, current};
    // From here on no proxy is set. If none was set before the lease either, that is the original
    // state; otherwise it was switched off since, which is left alone.
    if (!original)
        return {Decision::Kind::AlreadyRestored, std::nullopt};
    return {Decision::Kind::LeftAlone, std::nullopt};
}

Recheck recheck_lease(const fs::path& lease_path, const std::string& lease_id) {
    auto again = lease::read_lease(lease_path);
    // The result has two layers: a failed reading outside, and inside it an empty value when there
    // is no lease.
    if (!again)
        return Recheck::Changed;
    if (!*again)
        return Recheck::Gone;
    return (*again)->lease_id == lease_id ? Recheck::Proceed : Recheck::Changed;
}

bool write_report(const fs::path& data_dir, const RecoveryReport& report) {
    if (auto written = lease::write_report(data_dir / lease::kReportFile, report); !written) {
        base::log::error(kCheckTarget, "看门狗写恢复报告失败（交由下次启动恢复）：{}",
                         written.error().display());
        // The caller keeps the lease on false, so the next start still finds it.
        return false;
    }
    return true;
}

CheckOutcome check_once(const fs::path& data_dir, GuardBackend& backend) {
    const fs::path lease_path = data_dir / lease::kLeaseFile;
    struct stat st {};
    // Any failure of stat counts as no lease, and it returns before the lock or the backend is
    // touched.
    if (::stat(lease_path.c_str(), &st) != 0)
        return {CheckOutcome::Kind::NoLease, std::nullopt};

    // The application holds this lock while its lease is in force; the guard never waits for it.
    auto lock = lease::FileLock::try_exclusive(data_dir / lease::kLeaseLockFile);
    // An error here means the lock could not be tried; an empty value below means somebody else
    // holds it. Both skip this check and leave the lease in place. A lock that is obtained stays
    // in scope until the function returns.
    if (!lock) {
        base::log::warn(kCheckTarget, "看门狗读取租约锁失败：{}", lock.error().display());
        return {CheckOutcome::Kind::Skipped, std::nullopt};
    }
    if (!*lock)
        return {CheckOutcome::Kind::Skipped, std::nullopt};

    auto read = lease::read_lease(lease_path);
    if (!read) {
        // A lease that cannot be parsed yields neither an endpoint nor settings to put back. It is
        // removed and reported as failed, with an empty endpoint, and the proxy is only read.
        base::log::error(kCheckTarget, "看门狗读到损坏的租约，交由下次启动恢复：{}", read.error().display());
        (void)lease::remove_if_exists(lease_path);
        auto report = make(RecoveryStatus::Failed, "", current_or_none(backend),
                           fmt::format("代理租约无法解析：{}", read.error().display()));
        proxy_guard::write_report(data_dir, report);
        return {CheckOutcome::Kind::Report, std::move(report)};
    }
    // The file can vanish between the stat above and this reading.
    if (!*read)
        return {CheckOutcome::Kind::NoLease, std::nullopt};
    const lease::ProxyLease& l = **read;

    std::optional<RecoveryReport> report;
    auto now = backend.current();
    if (!now) {
        // Without the current proxy there is nothing to decide on, so nothing is restored, and the
        // Failed status keeps the lease.
        report = make(RecoveryStatus::Failed, l.endpoint, std::nullopt,
                      fmt::format("读取系统代理失败：{}", now.error()));
    } else {
        const Decision decision = decide(*now, backend.original_endpoint(l.payload), l.endpoint);
        // A lease replaced or withdrawn since the first reading belongs to someone else now.
        switch (recheck_lease(lease_path, l.lease_id)) {
            case Recheck::Gone:
                return {CheckOutcome::Kind::NoLease, std::nullopt};
            case Recheck::Changed:
                return {CheckOutcome::Kind::Skipped, std::nullopt};
            case Recheck::Proceed:
                break;
        }
        switch (decision.kind) {
            case Decision::Kind::AlreadyRestored:
                report = make(RecoveryStatus::AlreadyRestored, l.endpoint, *now);
                break;
            case Decision::Kind::LeftAlone:
                report = make(RecoveryStatus::LeftAlone, l.endpoint, decision.current);
                break;
            case Decision::Kind::Restore:
                report = restore(backend, l);
                break;
        }
    }

    // The report must be written before the lease goes: if the write fails, the lease is the only
    // trace left for the next start. The returned outcome keeps its status either way.
    if (proxy_guard::write_report(data_dir, *report) && report->status != RecoveryStatus::Failed) {
        if (auto removed = lease::remove_if_exists(lease_path); !removed)
            base::log::warn(kCheckTarget, "看门狗删除租约失败：{}", removed.error().display());
    }
    return {CheckOutcome::Kind::Report, std::move(report)};
}

}  // namespace tolm::proxy_guard
