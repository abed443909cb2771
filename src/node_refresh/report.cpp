#include "src/node_refresh/report.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/node_refresh/clock.hpp"

namespace tolm::node_refresh {

namespace {

using nlohmann::json;
constexpr std::string_view kReportTarget = "tolm_lib::node_refresh";

ClassResult result_of(std::string state, std::string reason, bool attempted) {
    ClassResult r;
    r.state = std::move(state);
    r.reason = std::move(reason);
    r.attempted = attempted;
    return r;
}

base::log::Level level_of(const std::string& state, bool scheduled) {
    if (state == "updated")
        return base::log::Level::Info;
    if (state == "unchanged")
        return base::log::Level::Debug;
    if (state == "skipped")
        return scheduled ? base::log::Level::Debug : base::log::Level::Info;
    return base::log::Level::Warn;
}

const std::string& reason_or_dash(const ClassResult& r) {
    static const std::string kDash = "-";
    return r.reason ? *r.reason : kDash;
}

}  // namespace

ClassResult ClassResult::error(std::string reason) {
    return result_of("error", std::move(reason), true);
}
ClassResult ClassResult::invalid(std::string reason) {
    return result_of("invalid", std::move(reason), true);
}
ClassResult ClassResult::offline(std::string reason) {
    return result_of("offline", std::move(reason), true);
}
ClassResult ClassResult::skipped(std::string reason) {
    return result_of("skipped", std::move(reason), false);
}

json ClassResult::to_json() const {
    return json{{"added", added},
                {"node_count", node_count},
                {"reason", reason ? json(*reason) : json()},
                {"removed", removed},
                {"state", state}};
}

json ServersResult::to_json() const {
    json out = result.to_json();
    out["data"] = data ? *data : json();
    return out;
}

json SubscriptionResult::to_json() const {
    json out = result.to_json();
    out["subscription_id"] = subscription_id;
    return out;
}

json SubscriptionsResult::to_json() const {
    json out = result.to_json();
    json list = json::array();
    for (const auto& item : items)
        list.push_back(item.to_json());
    out["items"] = std::move(list);
    return out;
}

json Report::to_json() const {
    return json{{"run_id", run_id},
                {"trigger", trigger},
                {"started_at", started_at},
                {"finished_at", finished_at},
                {"servers", servers.to_json()},
                {"seed", seed.to_json()},
                {"community", community.to_json()},
                {"subscriptions", subscriptions.to_json()}};
}

std::string iso_now() {
    return base::format_rfc3339_ms(clock::wall_ms());
}

json progress_payload(const std::string& run_id, bool scheduled, RefreshClass c, const std::string& phase,
                      const std::optional<ClassResult>& result) {
    json fields{{"run_id", run_id},
                {"trigger", trigger_word(scheduled)},
                {"source", source_name(c)},
                {"phase", phase},
                {"state", result ? json(result->state) : json()},
                {"reason", result && result->reason ? json(*result->reason) : json()},
                {"node_count", result ? result->node_count : 0},
                {"added", result ? result->added : 0},
                {"removed", result ? result->removed : 0}};
    return base::ui_event_payload(std::move(fields), clock::wall_ms());
}

void emit_progress(const std::string& run_id, bool scheduled, RefreshClass c, const std::string& phase,
                   const std::optional<ClassResult>& result) {
    base::emit_ui_event(base::UiEvents::kNodeRefreshProgress,
                        progress_payload(run_id, scheduled, c, phase, result));
}

ClassResult skipped_class(bool scheduled, const std::string& run_id, RefreshClass c,
                          const std::string& reason, std::int64_t node_count) {
    ClassResult r = ClassResult::skipped(reason);
    r.node_count = node_count;
    if (!scheduled)
        emit_progress(run_id, false, c, "finished", r);
    return r;
}

Report in_flight_report(const std::string& run_id, bool scheduled, const std::string& started_at) {
    Report r;
    r.run_id = run_id;
    r.trigger = trigger_word(scheduled);
    r.started_at = started_at;
    r.finished_at = started_at;
    r.servers.result = ClassResult::skipped("in_flight");
    r.seed = ClassResult::skipped("in_flight");
    r.community = ClassResult::skipped("in_flight");
    r.subscriptions.result = ClassResult::skipped("in_flight");
    return r;
}

void log_classes(bool scheduled, const Report& report, std::uint64_t duration_ms) {
    const std::string_view trigger = trigger_word(scheduled);
    const std::pair<RefreshClass, const ClassResult*> classes[] = {
        {RefreshClass::Servers, &report.servers.result},
        {RefreshClass::Seed, &report.seed},
        {RefreshClass::Community, &report.community},
        {RefreshClass::Subscriptions, &report.subscriptions.result}};
    bool any = false;
    for (const auto& [c, r] : classes) {
        if (scheduled && !r->attempted)
            continue;
        any = true;
        base::log::log_at(
            level_of(r->state, scheduled), kReportTarget,
            "节点刷新类 run_id={} trigger={} source={} state={} reason={} node_count={} added={} "
            "removed={}",
            report.run_id, trigger, source_name(c), r->state, reason_or_dash(*r), r->node_count, r->added,
            r->removed);
    }
    for (const auto& item : report.subscriptions.items)
        base::log::log_at(
            level_of(item.result.state, scheduled), kReportTarget,
            "节点刷新订阅 run_id={} trigger={} subscription_id={} state={} reason={} added={} removed={}",
            report.run_id, trigger, item.subscription_id, item.result.state, reason_or_dash(item.result),
            item.result.added, item.result.removed);
    if (any)
        base::log::info(kReportTarget,
                        "节点刷新结束 run_id={} trigger={} duration_ms={} servers={} seed={} community={} "
                        "subscriptions={}",
                        report.run_id, trigger, duration_ms, report.servers.result.state, report.seed.state,
                        report.community.state, report.subscriptions.result.state);
}

}  // namespace tolm::node_refresh
