// Repairing a system proxy that an earlier run left pointing at its dead port: at start-up, after a
// termination signal, and (recover_stale) from the backup store alone. The rule: put the saved settings back
// only while the system proxy still points at the application's endpoint; if the user has changed it since,
// leave it alone and keep the saved settings in "proxy-backup-left-alone.json".
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "src/proxy/controller.hpp"

namespace tolm::proxy {
namespace {

namespace lease = proxy_shared::lease;

// Lets a lease and a backup be handled alike. The payload is borrowed, not copied: the
// RecoveryInput passed to parts_of must outlive this.
struct InputParts {
    std::string platform;
    std::string endpoint;
    const nlohmann::json* payload;
};

InputParts parts_of(const RecoveryInput& input) {
    if (const auto* l = std::get_if<ProxyLease>(&input))
        return {l->platform, l->endpoint, &l->payload};
    // A backup keeps its endpoint in parts, a lease as text; text() brings both to the one form
    // that the comparisons below use.
    const auto& b = std::get<ProxyBackup>(input);
    return {b.platform, b.applied.text(), &b.payload};
}

void log_archive_failure(const std::string& error) {
    base::log::warn(kLogTarget, "归档 LeftAlone 备份失败（继续清表）：{}", error);
}

// Sets `done` when a report was taken or could not be read, and leaves it untouched when there was
// none, so that a polling caller knows to look again.
void drop_late_report(const fs::path& report_path, bool* done) {
    auto taken = lease::take_report(report_path);
    if (!taken) {
        base::log::warn(kLogTarget, "清理迟到的代理恢复报告失败：{}", taken.error().display());
        *done = true;
    } else if (*taken) {
        base::log::warn(kLogTarget, "丢弃看门狗迟到的恢复报告：{}", lease::log_name((*taken)->status));
        *done = true;
    }
}

}  // namespace

// The text is built before the file is touched: a backup that cannot be serialized comes back as a
// state file error, and an earlier archive stays as it was.
ProxyResult<void> write_left_alone(const fs::path& data_dir, const ProxyBackup& backup) {
    std::string text;
    try {
        text = backup_text(backup);
    } catch (const std::exception& e) {
        return base::err(RuntimeError::state_file(fmt::format("序列化左置备份失败：{}", e.what())));
    }
    if (auto written = lease::write_atomic_private(data_dir / lease::kLeftAloneFile, text); !written)
        return base::err(
            RuntimeError::state_file(fmt::format("归档左置备份失败：{}", written.error().display())));
    return {};
}

// The thread is detached and owns copies of the path and the waits, so it may outlive the caller.
// The waits add up: 100 ms and then 400 ms would mean looks at about 100 and 500 ms. The first
// report taken, or the first failure, ends it.
void drain_late_reports(const fs::path& report_path, std::vector<std::chrono::milliseconds> waits) {
    std::thread([report_path, waits = std::move(waits)] {
        bool done = false;
        for (auto wait : waits) {
            std::this_thread::sleep_for(wait);
            drop_late_report(report_path, &done);
            if (done)
                return;
        }
    }).detach();
}

// A backup is archived as given. For a lease the stored backup is preferred, and one is built from
// the lease only when the store is empty. A lease whose endpoint does not parse then leaves
// nothing to archive. Failures are logged and never stop the recovery.
void ProxyController::archive_left_alone(const RecoveryInput& input, const fs::path& dir) {
    std::optional<ProxyBackup> archived;
    if (const auto* backup = std::get_if<ProxyBackup>(&input)) {
        archived = *backup;
    } else {
        const auto& l = std::get<ProxyLease>(input);
        auto stored = store_->load();
        if (!stored) {
            log_archive_failure(stored.error().display());
            return;
        }
        if (*stored) {
            archived = std::move(**stored);
        } else if (auto endpoint = Endpoint::parse(l.endpoint)) {
            archived = ProxyBackup::create(l.platform, *endpoint, l.payload);
        } else {
            return;
        }
    }
    if (auto written = write_left_alone(dir, *archived); !written)
        log_archive_failure(written.error().display());
}

// Works on a copy and changes only its payload; the endpoint and the caller's input stay as they
// were, since attempt_recovery still needs the input itself for retire.
RecoveryInput ProxyController::without_own_endpoints(const RecoveryInput& input,
                                                     const std::vector<std::string>& own) const {
    RecoveryInput clean = input;
    if (auto* l = std::get_if<ProxyLease>(&clean))
        l->payload = platform_->forget_endpoints(l->payload, own);
    else
        std::get<ProxyBackup>(clean).payload =
            platform_->forget_endpoints(std::get<ProxyBackup>(clean).payload, own);
    return clean;
}

// Compares the endpoint in force with the application's own and with the one saved. Say the
// application used port 7000 and the snapshot holds a:8080. In force on port 7000: restore. In
// force at a:8080: AlreadyRestored. In force at b:3128, or no proxy at all: LeftAlone. Platform
// failures come back as a report with status Failed; an error result means that retire failed.
ProxyResult<RecoveryReport> ProxyController::attempt_recovery(const RecoveryInput& input,
                                                              const std::optional<fs::path>& data_dir,
                                                              RecoverySource source, bool write_report_file) {
    const std::string endpoint = parts_of(input).endpoint;
    // Stays empty when the endpoint does not parse or names another host. is_own still matches
    // such an endpoint by its exact text.
    std::optional<std::uint16_t> input_port;
    if (auto e = Endpoint::parse(endpoint); e && e->server == kAppliedHost)
        input_port = e->port;
    // What the application pointed the services at itself, under any port it used, is no setting to give
    // back, and a service still on one of them is its leftover, whatever the input names.
    const std::vector<std::string> own = own_endpoints_with(nullptr, input_port);
    const auto is_own = [&](const std::string& e) {
        return e == endpoint || std::find(own.begin(), own.end(), e) != own.end();
    };
    // `in` points into `clean`, so `clean` has to live as long as the payload is used.
    const RecoveryInput clean = without_own_endpoints(input, own);
    const InputParts in = parts_of(clean);
    auto now = platform_->current();
    // Without the current endpoint no case can be chosen, so this returns before anything is
    // restored, archived or retired.
    if (!now) {
        return RecoveryReport::create(RecoveryStatus::Failed, endpoint, std::nullopt,
                                      fmt::format("读取系统代理失败：{}", now.error().display()), source);
    }
    const std::optional<std::string> current = *now;
    // Read from the cleaned snapshot, so that an endpoint of the application's own that was saved
    // by mistake does not count as the user's.
    const std::optional<std::string> original = platform_->original_endpoint(*in.payload);

    RecoveryStatus status;
    std::optional<std::string> shown;
    std::optional<std::string> error;
    if (current && is_own(*current)) {
        // Failed is the one status whose input is not retired here. The endpoint shown is read
        // again, because `current` dates from before the restore.
        auto failed = [&](std::string why, std::optional<std::string> seen) {
            status = RecoveryStatus::Failed;
            error = std::move(why);
            shown = std::move(seen);
        };
        // Declared ahead of the chain because one of its conditions assigns it. It points into
        // `active`, which stays in scope to the end of the chain.
        std::vector<std::string>::const_iterator left;
        if (auto restored = platform_->restore(*in.payload); !restored) {
            failed(fmt::format("还原系统代理失败：{}", restored.error().display()), current_now());
        } else if (auto active = platform_->active_endpoints(); !active) {
            failed(fmt::format("校验系统代理失败：{}", active.error().display()), current_now());
        } else if (left = std::find_if(active->begin(), active->end(), is_own); left != active->end()) {
            // A restore that reported success is not enough: one service still on an own endpoint
            // would keep sending its traffic to the dead port.
            failed(fmt::format("还原后 {} 仍被网络服务使用", *left), current_now());
        } else {
            // Reached only after the restore succeeded and no active endpoint is an own one.
            // Retiring sooner would give up the saved settings while they may still be needed.
            if (auto retired = retire(input); !retired)
                return base::err(std::move(retired).error());
            status = RecoveryStatus::Restored;
            shown = current_now();
        }
    } else if (!current && !original) {
        status = RecoveryStatus::AlreadyRestored;
    } else if (current && current == original) {
        status = RecoveryStatus::AlreadyRestored;
        shown = current;
    } else {
        // The user has pointed the proxy elsewhere (or switched it off) meanwhile: keep their choice.
        status = RecoveryStatus::LeftAlone;
        shown = current;
        // Archived before retire is called below, as archive_left_alone may have to load the
        // stored backup. The cleaned input is passed, not the original one.
        if (data_dir)
            archive_left_alone(clean, *data_dir);
    }
    // Restored has already been retired in its own branch, and Failed must not be.
    if (status == RecoveryStatus::AlreadyRestored || status == RecoveryStatus::LeftAlone) {
        if (auto retired = retire(input); !retired)
            return base::err(std::move(retired).error());
    }

    auto report = RecoveryReport::create(status, endpoint, std::move(shown), std::move(error), source);
    // recover_on_signal asks for the file, as its process is about to end; the next start takes it
    // from the same path. A failed write is only logged, since the caller still gets the report.
    if (write_report_file && data_dir) {
        if (auto written = lease::write_report(*data_dir / lease::kReportFile, report); !written)
            base::log::warn(kLogTarget, "写代理恢复报告失败：{}", written.error().display());
    }
    return report;
}

// Prefers the lease and falls back to the stored backup. An empty result means there was nothing
// to recover; a report may still have status Failed, while an error means the store could not be
// read or the input not retired.
ProxyResult<std::optional<RecoveryReport>> ProxyController::recover_on_signal() {
    if (!options_.data_dir)
        return std::optional<RecoveryReport>{};
    // The process ends right after this: an enable or disable still running gets a moment to finish, but
    // one that hangs must not keep the proxy from being given back.
    const auto changes = changes_mu_.lock_for(std::chrono::milliseconds(1500));
    // `changes` lives until the method returns, so a lock that was obtained covers the whole
    // recovery. After 1.5 s without it the work goes on unlocked.
    if (!changes)
        base::log::warn(kLogTarget, "信号清理时系统代理仍在改动中，不再等它");
    const fs::path lease_path = *file(lease::kLeaseFile);
    std::optional<RecoveryInput> input;
    auto read = lease::read_lease(lease_path);
    if (!read) {
        // A damaged lease is removed, so that the next read does not trip over it, and `input`
        // stays empty, which leads to the store below.
        base::log::warn(kLogTarget, "信号清理读到损坏的租约，改按备份表恢复：{}", read.error().display());
        (void)lease::remove_if_exists(lease_path);
    } else if (*read) {
        input = std::move(**read);
    }
    if (!input) {
        auto stored = store_->load();
        if (!stored)
            return base::err(std::move(stored).error());
        if (!*stored)
            return std::optional<RecoveryReport>{};
        input = std::move(**stored);
    }
    auto report = attempt_recovery(*input, options_.data_dir, RecoverySource::Signal, true);
    if (!report)
        return base::err(std::move(report).error());
    return std::optional<RecoveryReport>{std::move(*report)};
}

ProxyResult<std::optional<RecoveryReport>> ProxyController::recover_on_startup() {
    // Waits without a time limit, unlike recover_on_signal.
    const auto changes = changes_mu_.lock();
    return recover_on_startup_locked();
}

// The caller must hold changes_mu_; recover_on_startup is the variant that takes it.
ProxyResult<std::optional<RecoveryReport>> ProxyController::recover_on_startup_locked() {
    // Lease, lock and report all live in the data directory; without one only the backup store is
    // left to go by.
    if (!options_.data_dir)
        return recover_stale_report();
    const fs::path& dir = *options_.data_dir;
    const fs::path report_path = dir / lease::kReportFile;
    const fs::path lease_path = dir / lease::kLeaseFile;

    // 1. The lock: the guard holds it while it restores after a crash.
    bool lock_missing = false;
    if (auto first = ensure_lease_lock(); !first) {
        base::log::warn(kLogTarget, "启动时未拿到代理租约锁（看门狗可能仍在还原），再等一轮：{}",
                        first.error().display());
        if (auto second = ensure_lease_lock(); !second) {
            base::log::warn(kLogTarget, "仍未拿到代理租约锁，继续恢复；稍后会清掉迟到的报告：{}",
                            second.error().display());
            // Not fatal: recovery goes on without the lock, and step 6 deals with what the guard
            // may still write.
            lock_missing = true;
        }
    }

    // 2, 3. What the guard (or the last signal clean-up) did.
    std::optional<RecoveryReport> guard_report;
    if (auto taken = lease::take_report(report_path); !taken)
        base::log::warn(kLogTarget, "读取代理恢复报告失败：{}", taken.error().display());
    else
        guard_report = std::move(*taken);
    // Set once the store has been cleared on the strength of the guard's report. It only rules out
    // the fallback to the store; a lease that is still there is tried regardless.
    bool handled = false;
    if (guard_report) {
        switch (guard_report->status) {
            case RecoveryStatus::LeftAlone: {
                // The backup has to be archived before the fall through to clear() discards it. A
                // failed archive does not hold up the clearing.
                auto stored = store_->load();
                if (!stored) {
                    log_archive_failure(stored.error().display());
                } else if (*stored) {
                    if (auto written = write_left_alone(dir, **stored); !written)
                        log_archive_failure(written.error().display());
                }
                [[fallthrough]];
            }
            case RecoveryStatus::Restored:
            case RecoveryStatus::AlreadyRestored:
                if (auto cleared = store_->clear(); !cleared)
                    return base::err(std::move(cleared).error());
                handled = true;
                break;
            // The store is kept, so that step 4 can find the settings and try again locally.
            case RecoveryStatus::Failed:
                break;
        }
    }

    // An earlier version could keep the application's own endpoint as the user's setting; the ports of the
    // lease and the backup are the application's own from now on, whatever becomes of them here.
    {
        std::optional<ProxyBackup> stored;
        // A load that fails counts as no backup here; step 4 loads again and reports the error if
        // it needs the store.
        if (auto loaded = store_->load())
            stored = std::move(*loaded);
        if (stored && stored->applied.server == kAppliedHost && stored->applied.port != 0)
            remember_port(stored->applied.port);
        // A damaged lease is passed over at this point and is removed in step 4.
        if (auto held = lease::read_lease(lease_path); held && *held) {
            if (auto e = Endpoint::parse((*held)->endpoint); e && e->server == kAppliedHost && e->port != 0)
                remember_port(e->port);
        }
        // Runs after both ports were remembered and before step 4 loads the store, so that
        // from_store sees the backup as this leaves it.
        repair_stored_backup(stored, own_endpoints_with(&stored));
    }

    // 4. The lease, else the stored backup.
    std::optional<RecoveryInput> input;
    // An empty store is a success that leaves `input` empty; only a failed load is an error.
    auto from_store = [&]() -> ProxyResult<void> {
        auto stored = store_->load();
        if (!stored)
            return base::err(std::move(stored).error());
        if (*stored)
            input = std::move(**stored);
        return {};
    };
    auto read = lease::read_lease(lease_path);
    if (!read) {
        base::log::warn(kLogTarget, "读代理租约失败，改按备份表恢复：{}", read.error().display());
        (void)lease::remove_if_exists(lease_path);
        if (auto loaded = from_store(); !loaded)
            return base::err(std::move(loaded).error());
    } else if (*read) {
        // Used even when the guard reported success: if the settings are back already,
        // attempt_recovery finds AlreadyRestored and retires the lease.
        input = std::move(**read);
    } else if (!handled) {
        if (auto loaded = from_store(); !loaded)
            return base::err(std::move(loaded).error());
    }

    // 5. Recover locally; the guard's own account wins over a local "nothing left to do".
    ProxyResult<std::optional<RecoveryReport>> result = guard_report;
    if (input) {
        // No report file is asked for, as the caller gets the report directly. A file that step 6
        // finds is therefore not this call's own.
        auto local = attempt_recovery(*input, dir, RecoverySource::Startup, false);
        if (!local) {
            result = base::err(std::move(local).error());
        } else if (guard_report && guard_report->status != RecoveryStatus::Failed &&
                   local->status == RecoveryStatus::AlreadyRestored) {
            // Guard Restored and local AlreadyRestored gives Restored, which tells the user what
            // really happened. Guard Failed, or a local LeftAlone, gives the local report. With no
            // input the guard's report stands, or none.
            result = guard_report;
        } else {
            result = std::optional<RecoveryReport>{std::move(*local)};
        }
    }

    // 6. Without the lock the guard may still write its report after this start dealt with the lease.
    if (lock_missing) {
        // One look right away, then more from a detached thread, so that start-up does not sit
        // through the waits.
        bool done = false;
        drop_late_report(report_path, &done);
        drain_late_reports(report_path);
    }
    return result;
}

// Passes no data directory to attempt_recovery, so a LeftAlone backup is not archived and no
// report file is written. An empty store and AlreadyRestored both give the default outcome.
ProxyResult<StaleOutcome> ProxyController::recover_stale() {
    auto stored = store_->load();
    if (!stored)
        return base::err(std::move(stored).error());
    if (!*stored)
        return StaleOutcome{};
    auto report =
        attempt_recovery(RecoveryInput{std::move(**stored)}, std::nullopt, RecoverySource::Startup, false);
    if (!report)
        return base::err(std::move(report).error());
    switch (report->status) {
        case RecoveryStatus::AlreadyRestored:
            return StaleOutcome{};
        case RecoveryStatus::Restored:
            return StaleOutcome{StaleOutcome::Kind::Restored, report->endpoint, {}};
        case RecoveryStatus::LeftAlone:
            return StaleOutcome{StaleOutcome::Kind::LeftAlone, report->endpoint,
                                report->current.value_or("")};
        // Here a Failed report becomes an error, whereas attempt_recovery returns it as a value;
        // the fixed text covers a report without one.
        case RecoveryStatus::Failed:
            break;
    }
    return base::err(RuntimeError::proxy(report->error.value_or("系统代理恢复失败")));
}

ProxyResult<std::optional<RecoveryReport>> ProxyController::recover_stale_report() {
    auto outcome = recover_stale();
    if (!outcome)
        return base::err(std::move(outcome).error());
    switch (outcome->kind) {
        case StaleOutcome::Kind::Nothing:
            return std::optional<RecoveryReport>{};
        case StaleOutcome::Kind::LeftAlone:
            return std::optional<RecoveryReport>{
                RecoveryReport::create(RecoveryStatus::LeftAlone, outcome->endpoint, outcome->current,
                                       std::nullopt, RecoverySource::Startup)};
        case StaleOutcome::Kind::Restored:
            break;
    }
    // The outcome of a restore carries no current endpoint, so it is read afresh for the report.
    return std::optional<RecoveryReport>{RecoveryReport::create(
        RecoveryStatus::Restored, outcome->endpoint, current_now(), std::nullopt, RecoverySource::Startup)};
}

}  // namespace tolm::proxy
