/*
 * Turns the display block of a tool call into JSON. Display::to_json drives the work: it calls
 * Fact::to_json for the facts and action_to_json for the buttons, and adds the changed state. Fact
 * kinds travel as names taken from one table indexed by the enum, and fact_key_from_name searches
 * the same table to go back. There is no mutable state, so calls may come in any order.
 */
#include "src/app_tools/display.hpp"

#include <array>

namespace tolm::app_tools::display {
namespace {

// Position is the link to FactKey: JobState has the value 12, so entry 12 must be "job.state".
// Insert a kind at the same place in both lists. A missing trailing name still compiles and leaves
// an empty string there.
constexpr std::array<std::string_view, kFactKeyCount> kFactKeyNames = {
    "core.active_version",
    "core.latest_version",
    "core.current_version",
    "core.version_change",
    "core.no_active",
    "core.installed_count",
    "runtime.connected",
    "runtime.disconnected",
    "runtime.version",
    "runtime.exit_ip",
    "runtime.logs_empty",
    "runtime.logs_recent",
    "job.state",
    "job.progress",
    "net.service_count",
    "net.default_interface",
    "net.free_node_count",
    "net.free_cache_missing",
    "config.name",
    "config.current_node",
    "config.node_count",
    "node.name",
    "node.new_port",
    "node.credential_refresh_failed",
    "probe.latency_ms",
    "probe.unreachable",
    "probe.untested",
    "import.added",
    "import.skipped",
    "mode.current",
    "connection.state",
    "effect.next_connect",
    "effect.reconnect",
    "scope.no_http3",
    "servers.empty",
    "server.row",
    "server.stage",
    "server.retryable",
    "server.record_incomplete",
    "server.advice_rebuild",
    "server.failure_code",
    "server.no_record",
    "report.location",
    "report.log_count",
    "report.category_count",
    "http.status_code",
    "http.elapsed_ms",
    "http.redirects",
    "http.server",
    "http.captcha_required",
    "http.error",
    "catalog.node_count",
    "catalog.region_count",
    "catalog.plan_count",
    "routing.mode",
    "diag.result",
    "routing.category_count",
    "routing.service_count",
    "routing.ownership",
    "routing.reconnect_failed",
    "rules.version",
    "rules.status",
    "deepseek.verify",
    "region.code",
    "region.name",
    "plan.label",
};

}  // namespace

// The key must be a declared enumerator, because the index isn't checked.
std::string_view fact_key_name(FactKey key) {
    return kFactKeyNames[static_cast<std::size_t>(key)];
}

std::span<const std::string_view> fact_key_names() {
    return kFactKeyNames;
}

// Compares byte for byte from the start, so the index of the match is the enumerator's value.
std::optional<FactKey> fact_key_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kFactKeyNames.size(); ++i) {
        if (kFactKeyNames[i] == name)
            return static_cast<FactKey>(i);
    }
    return std::nullopt;
}

nlohmann::json Fact::to_json() const {
    nlohmann::json out{{"key", fact_key_name(key)}};
    // Without params the member is left out rather than written as null.
    if (params)
        out["params"] = *params;
    return out;
}

// Brace initialisation follows the member order of Fact, params before key, the reverse of the
// arguments here.
Fact fact(FactKey key, std::optional<nlohmann::json> params) {
    return Fact{std::move(params), key};
}

// A new DisplayAction alternative needs its own overload in Visit, or std::visit won't compile.
nlohmann::json action_to_json(const DisplayAction& action) {
    struct Visit {
        nlohmann::json operator()(const RevealReportDir& a) const {
            return {{"kind", "reveal_report_dir"}, {"report_id", a.report_id}};
        }
        nlohmann::json operator()(const ComposeReportMail& a) const {
            return {{"kind", "compose_report_mail"}, {"report_id", a.report_id}};
        }
        nlohmann::json operator()(const OpenHelperGuide&) const { return {{"kind", "open_helper_guide"}}; }
    };
    return std::visit(Visit{}, action);
}

std::string_view changed_name(Changed changed) {
    switch (changed) {
        case Changed::None:
            return "none";
        case Changed::Restored:
            return "restored";
        case Changed::Unknown:
            break;
    }
    // Reached for Unknown and for values outside the enum.
    return "unknown";
}

nlohmann::json Display::to_json() const {
    nlohmann::json out{{"changed", changed_name(changed)}};
    if (!facts.empty()) {
        auto list = nlohmann::json::array();
        for (const auto& f : facts)
            list.push_back(f.to_json());
        out["facts"] = std::move(list);
    }
    if (!actions.empty()) {
        auto list = nlohmann::json::array();
        for (const auto& a : actions)
            list.push_back(action_to_json(a));
        out["actions"] = std::move(list);
    }
    return out;
}

}  // namespace tolm::app_tools::display
