// The block the chat window renders under an assistant tool call: at most a few facts (each a fixed kind
// with the tool's own parameters), action buttons, and what the call changed on the system.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tolm::app_tools::display {

// The fact kinds, in the order of their wire names (fact_key_name).
enum class FactKey : unsigned char {
    CoreActiveVersion,
    CoreLatestVersion,
    CoreCurrentVersion,
    CoreVersionChange,
    CoreNoActive,
    CoreInstalledCount,
    RuntimeConnected,
    RuntimeDisconnected,
    RuntimeVersion,
    RuntimeExitIp,
    RuntimeLogsEmpty,
    RuntimeLogsRecent,
    JobState,
    JobProgress,
    NetServiceCount,
    NetDefaultInterface,
    NetFreeNodeCount,
    NetFreeCacheMissing,
    ConfigName,
    ConfigCurrentNode,
    ConfigNodeCount,
    NodeName,
    NodeNewPort,
    NodeCredentialRefreshFailed,
    ProbeLatencyMs,
    ProbeUnreachable,
    ProbeUntested,
    ImportAdded,
    ImportSkipped,
    ModeCurrent,
    ConnectionState,
    EffectNextConnect,
    EffectReconnect,
    ScopeNoHttp3,
    ServersEmpty,
    ServerRow,
    ServerStage,
    ServerRetryable,
    ServerRecordIncomplete,
    ServerAdviceRebuild,
    ServerFailureCode,
    ServerNoRecord,
    ReportLocation,
    ReportLogCount,
    ReportCategoryCount,
    HttpStatusCode,
    HttpElapsedMs,
    HttpRedirects,
    HttpServer,
    HttpCaptchaRequired,
    HttpError,
    CatalogNodeCount,
    CatalogRegionCount,
    CatalogPlanCount,
    RoutingMode,
    DiagResult,
    RoutingCategoryCount,
    RoutingServiceCount,
    RoutingOwnership,
    RoutingReconnectFailed,
    RulesVersion,
    RulesStatus,
    DeepseekVerify,
    RegionCode,
    RegionName,
    PlanLabel,
};
inline constexpr std::size_t kFactKeyCount = 66;
// "core.active_version" ... "plan.label".
std::string_view fact_key_name(FactKey key);
// Every fact key's wire name, in FactKey order.
std::span<const std::string_view> fact_key_names();
std::optional<FactKey> fact_key_from_name(std::string_view name);

struct Fact {
    std::optional<nlohmann::json> params;
    FactKey key;

    nlohmann::json to_json() const;
};

Fact fact(FactKey key, std::optional<nlohmann::json> params = std::nullopt);

struct RevealReportDir {
    std::string report_id;
    bool operator==(const RevealReportDir&) const = default;
};
struct ComposeReportMail {
    std::string report_id;
    bool operator==(const ComposeReportMail&) const = default;
};
struct OpenHelperGuide {
    bool operator==(const OpenHelperGuide&) const = default;
};
using DisplayAction = std::variant<RevealReportDir, ComposeReportMail, OpenHelperGuide>;
nlohmann::json action_to_json(const DisplayAction& action);

enum class Changed { None = 0, Restored = 1, Unknown = 2 };
// "none", "restored", "unknown".
std::string_view changed_name(Changed changed);

struct Display {
    std::vector<Fact> facts;
    std::vector<DisplayAction> actions;
    Changed changed = Changed::Unknown;

    // {"actions" (when any), "changed", "facts" (when any)}.
    nlohmann::json to_json() const;
};

}  // namespace tolm::app_tools::display
