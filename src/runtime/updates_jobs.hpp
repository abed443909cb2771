// Proxy-core upgrade jobs: the error every update operation returns, the in-memory job table with the one
// active-job slot, and the three UI events through which a job reports itself ("job-progress",
// "core-upgrade-progress", "core-upgrade-finished"). The table is not persisted; a restart forgets every job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"

namespace tolm::runtime {

inline constexpr const char* UPDATES_LOG_TARGET = "tolm_lib::runtime::updates";

// Wire codes of UpdateError.
namespace update_code {
inline constexpr const char* SOURCE_UNAVAILABLE = "SOURCE_UNAVAILABLE";
inline constexpr const char* NETWORK_UNREACHABLE = "NETWORK_UNREACHABLE";
inline constexpr const char* PRECONDITION_FAILED = "PRECONDITION_FAILED";
inline constexpr const char* BUSY = "BUSY";
inline constexpr const char* CANCELLED = "CANCELLED";
inline constexpr const char* HASH_MISMATCH = "HASH_MISMATCH";
inline constexpr const char* SIGNATURE_INVALID = "SIGNATURE_INVALID";
inline constexpr const char* INTERNAL = "INTERNAL";
inline constexpr const char* DISK_FULL = "DISK_FULL";
inline constexpr const char* NOT_FOUND = "NOT_FOUND";
}  // namespace update_code

// The error of the update manager: a wire code, a message for the user (Chinese) and optional structured
// facts for the UI. It has no text form of its own; the connection services build their error from the
// fields.
struct UpdateError {
    const char* code = update_code::INTERNAL;  // one of update_code
    std::string message;
    std::optional<nlohmann::json> details;

    static UpdateError make(const char* code, std::string message);
    // "SOURCE_UNAVAILABLE" with the message.
    static UpdateError source(std::string message);
    // "PRECONDITION_FAILED": the target does not order above the current version.
    static UpdateError not_newer(std::string_view current, std::string_view target);
    // "BUSY": another upgrade holds the active-job slot.
    static UpdateError busy();
};

template <class T>
using UpdateResult = base::Result<T, UpdateError>;

// Where UI events go: the desktop shell's event channel in the application, a recorder in tests. Sending
// never fails towards the caller and never waits for the front end.
class UiEmitter {
  public:
    virtual ~UiEmitter() = default;
    virtual void emit(base::UiEvent event, nlohmann::json payload) = 0;
};

// Keeps every event in order; safe to share between threads.
class RecordingUiEmitter final : public UiEmitter {
  public:
    void emit(base::UiEvent event, nlohmann::json payload) override;
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    // The events of one name, in order.
    std::vector<nlohmann::json> named(std::string_view name) const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

struct JobRecord {
    std::string job_id;
    const char* state = "queued";  // "queued", "running", "succeeded", "failed", "cancelled"
    std::string stage = "queued";  // "queued", a phase, then "done", "failed" or "cancelled"
    double progress = 0.0;         // fraction of the download done
    std::optional<std::string> message;
    std::optional<nlohmann::json> result;  // {"version": ...} after success
    std::optional<nlohmann::json> error;   // {"code", "details", "message", "retryable"} after failure
    std::string origin;                    // "ui" or "agent"
    std::int64_t created_at = 0;           // ms since the epoch
    std::int64_t updated_at = 0;
};

// The upgrade that currently runs. The running task polls the flag; `cancel` sets it.
struct ActiveJob {
    std::string id;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

// The job table and the active-job slot of the update manager, shared by all its copies. Each has its own
// lock, held only for a lookup or an in-place update, never across an event send, and never both at once.
class UpgradeJobs {
  public:
    // `emitter` null: events are dropped. `clock` must outlive the table.
    explicit UpgradeJobs(std::shared_ptr<UiEmitter> emitter,
                         const base::Clock& clock = base::SystemClock::instance());
    UpgradeJobs(const UpgradeJobs&) = delete;
    UpgradeJobs& operator=(const UpgradeJobs&) = delete;

    // Registers a job as queued (replacing one with the same id), dropping records created more than 24 hours
    // ago, and sends "job-progress". The versions only go to the log line.
    void record_start(const std::string& job_id, const std::string& origin,
                      const std::string& current_version, const std::string& target_version);

    // The job as the UI sees it, or nothing for an unknown id.
    std::optional<nlohmann::json> job(const std::string& job_id) const;
    // "ui" for an unknown id.
    std::string job_origin(const std::string& job_id) const;
    // 0.0 for an unknown id.
    double job_progress(const std::string& job_id) const;

    std::optional<std::string> active_job_id() const;
    bool busy() const;
    // Sets the cancel flag when `job_id` is the active job; neither touches the record nor sends an event.
    bool cancel(const std::string& job_id);

    // Fills the empty active-job slot (giving the job a cancel flag if it has none); false (slot untouched)
    // when a job already holds it.
    bool try_claim_active(ActiveJob job);
    // Empties the slot, whatever it holds.
    void clear_active();

    // Marks the job running in `phase`, advances its progress when the total is known and not zero, and sends
    // "core-upgrade-progress" and "job-progress". An unknown id only sends the events.
    void emit_progress(const std::string& job_id, const std::string& phase, std::uint64_t received,
                       std::optional<std::uint64_t> total);
    // Sends "job-progress"; reads only the job's origin.
    void emit_job_progress(const std::string& job_id, const std::string& state, const std::string& stage,
                           double progress, const std::optional<std::string>& message,
                           const std::optional<nlohmann::json>& error);
    // Sends "core-upgrade-finished", closes the record as succeeded, cancelled (code "CANCELLED") or failed,
    // then sends "job-progress".
    void finish(const UpdateResult<void>& outcome, const std::string& job_id,
                const std::string& target_version);

  private:
    void send(base::UiEvent event, nlohmann::json payload);
    std::string time_text(std::int64_t ms) const;

    std::shared_ptr<UiEmitter> emitter_;
    const base::Clock& clock_;
    mutable std::mutex jobs_mu_;
    std::unordered_map<std::string, JobRecord> jobs_;
    mutable std::mutex active_mu_;
    std::optional<ActiveJob> active_;
};

}  // namespace tolm::runtime
