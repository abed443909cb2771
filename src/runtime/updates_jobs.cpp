#include "src/runtime/updates_jobs.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/ui_event.hpp"

namespace tolm::runtime {
namespace {

constexpr std::int64_t kJobRetentionMs = 86'400'000;
// RFC 3339 has four-digit years; times outside them are shown as now.
constexpr std::int64_t kMinShownMs = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxShownMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z

nlohmann::json optional_json(const std::optional<nlohmann::json>& v) {
    return v ? *v : nlohmann::json();
}
nlohmann::json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

UpdateError UpdateError::make(const char* code, std::string message) {
    UpdateError e;
    e.code = code;
    e.message = std::move(message);
    return e;
}

UpdateError UpdateError::source(std::string message) {
    return make(update_code::SOURCE_UNAVAILABLE, std::move(message));
}

UpdateError UpdateError::not_newer(std::string_view current, std::string_view target) {
    UpdateError e =
        make(update_code::PRECONDITION_FAILED,
             "目标版本 " + std::string(target) + " 不高于当前 " + std::string(current) + "，无需升级");
    e.details =
        nlohmann::json{{"current_version", current}, {"reason", "not_newer"}, {"target_version", target}};
    return e;
}

UpdateError UpdateError::busy() {
    return make(update_code::BUSY, "已有运行库升级在进行中");
}

void RecordingUiEmitter::emit(base::UiEvent event, nlohmann::json payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, std::move(payload));
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingUiEmitter::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<nlohmann::json> RecordingUiEmitter::named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : events_) {
        if (n == name)
            out.push_back(payload);
    }
    return out;
}

void RecordingUiEmitter::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

UpgradeJobs::UpgradeJobs(std::shared_ptr<UiEmitter> emitter, const base::Clock& clock)
    : emitter_(std::move(emitter)), clock_(clock) {}

void UpgradeJobs::send(base::UiEvent event, nlohmann::json payload) {
    if (!emitter_) {
        base::log::debug(UPDATES_LOG_TARGET, "no UI emitter; dropped {}", event.name());
        return;
    }
    emitter_->emit(event, std::move(payload));
}

std::string UpgradeJobs::time_text(std::int64_t ms) const {
    if (ms < kMinShownMs || ms > kMaxShownMs)
        ms = clock_.now_ms();
    return base::format_rfc3339(ms);
}

void UpgradeJobs::record_start(const std::string& job_id, const std::string& origin,
                               const std::string& current_version, const std::string& target_version) {
    const std::int64_t now = clock_.now_ms();
    {
        std::lock_guard lock(jobs_mu_);
        std::erase_if(jobs_,
                      [now](const auto& entry) { return now - entry.second.created_at > kJobRetentionMs; });
        JobRecord record;
        record.job_id = job_id;
        record.origin = origin;
        record.created_at = now;
        record.updated_at = now;
        jobs_.insert_or_assign(job_id, std::move(record));
    }
    base::log::info(UPDATES_LOG_TARGET, "升级任务 {} 已创建 origin={} {} → {}", job_id, origin,
                    current_version, target_version);
    emit_job_progress(job_id, "queued", "queued", 0.0, std::nullopt, std::nullopt);
}

std::optional<nlohmann::json> UpgradeJobs::job(const std::string& job_id) const {
    JobRecord r;
    {
        std::lock_guard lock(jobs_mu_);
        auto it = jobs_.find(job_id);
        if (it == jobs_.end())
            return std::nullopt;
        r = it->second;
    }
    return nlohmann::json{{"created_at", time_text(r.created_at)},
                          {"error", optional_json(r.error)},
                          {"job_id", r.job_id},
                          {"kind", "core_upgrade"},
                          {"message", optional_text(r.message)},
                          {"origin", r.origin},
                          {"progress", r.progress},
                          {"result", optional_json(r.result)},
                          {"stage", r.stage},
                          {"state", r.state},
                          {"updated_at", time_text(r.updated_at)}};
}

std::string UpgradeJobs::job_origin(const std::string& job_id) const {
    std::lock_guard lock(jobs_mu_);
    auto it = jobs_.find(job_id);
    return it == jobs_.end() ? std::string("ui") : it->second.origin;
}

double UpgradeJobs::job_progress(const std::string& job_id) const {
    std::lock_guard lock(jobs_mu_);
    auto it = jobs_.find(job_id);
    return it == jobs_.end() ? 0.0 : it->second.progress;
}

std::optional<std::string> UpgradeJobs::active_job_id() const {
    std::lock_guard lock(active_mu_);
    if (!active_)
        return std::nullopt;
    return active_->id;
}

bool UpgradeJobs::busy() const {
    std::lock_guard lock(active_mu_);
    return active_.has_value();
}

bool UpgradeJobs::cancel(const std::string& job_id) {
    std::lock_guard lock(active_mu_);
    if (!active_ || active_->id != job_id)
        return false;
    active_->cancel_flag->exchange(true, std::memory_order_seq_cst);
    return true;
}

bool UpgradeJobs::try_claim_active(ActiveJob job) {
    std::lock_guard lock(active_mu_);
    if (active_)
        return false;
    if (!job.cancel_flag)
        job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    active_ = std::move(job);
    return true;
}

void UpgradeJobs::clear_active() {
    std::lock_guard lock(active_mu_);
    active_.reset();
}

void UpgradeJobs::emit_progress(const std::string& job_id, const std::string& phase, std::uint64_t received,
                                std::optional<std::uint64_t> total) {
    {
        std::lock_guard lock(jobs_mu_);
        auto it = jobs_.find(job_id);
        if (it != jobs_.end()) {
            JobRecord& r = it->second;
            r.state = "running";
            r.stage = phase;
            if (total && *total != 0) {
                r.progress = std::min(1.0, static_cast<double>(received) / static_cast<double>(*total));
            }
            r.updated_at = clock_.now_ms();
        }
    }
    send(base::UiEvents::kCoreUpgradeProgress,
         base::ui_event_payload(nlohmann::json{{"job_id", job_id},
                                               {"origin", job_origin(job_id)},
                                               {"phase", phase},
                                               {"received", received},
                                               {"total", total ? nlohmann::json(*total) : nlohmann::json()}},
                                clock_.now_ms()));
    emit_job_progress(job_id, "running", phase, job_progress(job_id), std::nullopt, std::nullopt);
}

void UpgradeJobs::emit_job_progress(const std::string& job_id, const std::string& state,
                                    const std::string& stage, double progress,
                                    const std::optional<std::string>& message,
                                    const std::optional<nlohmann::json>& error) {
    send(base::UiEvents::kJobProgress,
         base::ui_event_payload(nlohmann::json{{"error", optional_json(error)},
                                               {"job_id", job_id},
                                               {"kind", "core_upgrade"},
                                               {"message", optional_text(message)},
                                               {"origin", job_origin(job_id)},
                                               {"progress", progress},
                                               {"stage", stage},
                                               {"state", state}},
                                clock_.now_ms()));
}

void UpgradeJobs::finish(const UpdateResult<void>& outcome, const std::string& job_id,
                         const std::string& target_version) {
    const std::string origin = job_origin(job_id);
    const std::int64_t now = clock_.now_ms();
    const bool ok = outcome.ok();
    const bool cancelled = !ok && std::string_view(outcome.error().code) == update_code::CANCELLED;

    nlohmann::json finished{{"job_id", job_id}, {"ok", ok}, {"origin", origin}};
    if (ok) {
        finished["version"] = target_version;
    } else {
        finished["code"] = outcome.error().code;
        if (!cancelled)
            finished["message"] = outcome.error().message;
    }
    send(base::UiEvents::kCoreUpgradeFinished, base::ui_event_payload(std::move(finished), now));

    const char* state = ok ? "succeeded" : cancelled ? "cancelled" : "failed";
    const char* stage = ok ? "done" : cancelled ? "cancelled" : "failed";
    std::optional<std::string> message;
    std::optional<nlohmann::json> error;
    if (cancelled) {
        message = "已取消";
    } else if (!ok) {
        const UpdateError& e = outcome.error();
        message = e.message;
        error = nlohmann::json{{"code", e.code},
                               {"details", optional_json(e.details)},
                               {"message", e.message},
                               {"retryable", false}};
    }
    {
        std::lock_guard lock(jobs_mu_);
        auto it = jobs_.find(job_id);
        if (it != jobs_.end()) {
            JobRecord& r = it->second;
            r.state = state;
            r.stage = stage;
            if (ok)
                r.progress = 1.0;
            r.message = message;
            r.result = ok ? std::optional<nlohmann::json>(nlohmann::json{{"version", target_version}})
                          : std::nullopt;
            r.error = error;
            r.updated_at = clock_.now_ms();
        }
    }
    emit_job_progress(job_id, state, stage, job_progress(job_id), message, error);
}

}  // namespace tolm::runtime
