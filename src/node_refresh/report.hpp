// What a node-refresh run reports: the result of each class, the run's report (what "node_refresh_all"
// answers), the "node-refresh-progress" event a class sends when it starts and when it finishes, and the
// summary log lines at the end of a run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/node_refresh/settings.hpp"

namespace tolm::node_refresh {

// The outcome of one class: "updated", "unchanged", "offline", "invalid", "error" or "skipped".
struct ClassResult {
    std::string state = "skipped";
    std::optional<std::string> reason;
    std::int64_t node_count = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    bool attempted = false;  // the class really tried its refresh; not written out

    static ClassResult error(std::string reason);
    static ClassResult invalid(std::string reason);
    static ClassResult offline(std::string reason);
    static ClassResult skipped(std::string reason);

    // {"state", "reason" (null when none), "node_count", "added", "removed"}.
    nlohmann::json to_json() const;
    friend bool operator==(const ClassResult&, const ClassResult&) = default;
};

struct ServersResult {
    ClassResult result;
    std::optional<nlohmann::json> data;  // the sync data, when the sync delivered some

    // The class's members and "data" (null when none).
    nlohmann::json to_json() const;
};

struct SubscriptionResult {
    ClassResult result;
    std::string subscription_id;

    nlohmann::json to_json() const;
};

struct SubscriptionsResult {
    ClassResult result;
    std::vector<SubscriptionResult> items;

    nlohmann::json to_json() const;
};

struct Report {
    std::string run_id;
    std::string trigger;
    std::string started_at;
    std::string finished_at;
    ServersResult servers;
    ClassResult seed;
    ClassResult community;
    SubscriptionsResult subscriptions;

    nlohmann::json to_json() const;
};

// The current time as RFC 3339 in UTC with milliseconds ("…T08:00:00.123Z"), by the scheduler's clock.
std::string iso_now();

// "contract_version", "run_id", "trigger", "source", "phase", "state" and "reason" (null without a result),
// "node_count", "added", "removed" (0 without a result) and "emitted_at" (whole seconds).
nlohmann::json progress_payload(const std::string& run_id, bool scheduled, RefreshClass c,
                                const std::string& phase, const std::optional<ClassResult>& result);
// Sends it as "node-refresh-progress" through the process's UI event emitter.
void emit_progress(const std::string& run_id, bool scheduled, RefreshClass c, const std::string& phase,
                   const std::optional<ClassResult>& result);

// A class that did not begin its refresh: state "skipped" with `reason` and `node_count`; on a manual run
// its "finished" event is sent too.
ClassResult skipped_class(bool scheduled, const std::string& run_id, RefreshClass c,
                          const std::string& reason, std::int64_t node_count);

// The report of a run that found another one in progress: every class skipped "in_flight", both times
// `started_at`.
Report in_flight_report(const std::string& run_id, bool scheduled, const std::string& started_at);

// The summary of a run that worked through its classes: one line per class (a scheduled run passes over the
// classes that did not try), one per subscription, and the closing line when any class line was written.
void log_classes(bool scheduled, const Report& report, std::uint64_t duration_ms);

}  // namespace tolm::node_refresh
